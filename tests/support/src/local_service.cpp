// The stand-in local service: an accept loop and, per connection, an echo or
// nothing at all, on the service's own thread.
#include "testsupport/local_service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kestrel::testsupport {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

// Accepts loopback connections on its own thread and either echoes their bytes or keeps them open
// unread, as the mode says. The constructor binds the port and queues the accept loop before the
// thread starts; the test's thread then follows progress through a counter under the mutex. The
// coroutines borrow the core by raw pointer or own just their socket, so the destructor stops and
// joins the thread before it takes anything apart.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

net::awaitable<void> echo(tcp::socket socket) {
  char buffer[16384];
  for (;;) {
    auto [rec, n] =
        co_await socket.async_read_some(net::buffer(buffer), net::as_tuple(net::use_awaitable));
    // Bytes are echoed before the read's error is looked at, so data delivered together with an
    // error is not lost.
    if (n > 0) {
      auto [wec, m] = co_await net::async_write(socket, net::buffer(buffer, n),
                                                net::as_tuple(net::use_awaitable));
      if (wec) co_return;
    }
    if (rec) co_return;
  }
}

}  // namespace

struct LocalService::Core {
  Mode mode = Mode::echo;
  // Optional, so that the destructor can end it at a chosen point, after the sockets built on it.
  std::optional<net::io_context> io;
  std::optional<tcp::acceptor> acceptor;
  std::vector<tcp::socket> held;  // the never-read connections, on the service's thread
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::size_t accepted = 0;
};

namespace {

net::awaitable<void> AcceptLoop(LocalService::Core* core) {
  for (;;) {
    auto [ec, socket] = co_await core->acceptor->async_accept(net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    {
      std::lock_guard lock(core->mu);
      ++core->accepted;
      core->cv.notify_all();
    }
    if (core->mode == LocalService::Mode::echo) {
      net::co_spawn(*core->io, echo(std::move(socket)), rethrow);
    } else {
      // Storing the socket keeps the connection open; dropping it would close it, and the client
      // would see an end instead of silence.
      core->held.push_back(std::move(socket));
    }
  }
}

}  // namespace

LocalService::LocalService(Mode mode) : core_(std::make_shared<Core>()) {
  core_->mode = mode;
  core_->io.emplace(1);
  core_->acceptor.emplace(*core_->io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  net::co_spawn(*core_->io, AcceptLoop(core_.get()), rethrow);
  core_->thread = std::thread([io = &*core_->io] { io->run(); });
}

LocalService::~LocalService() {
  core_->io->stop();
  core_->thread.join();
  // Waits for the join because the accept loop appends here, and comes before io.reset() because
  // the sockets use that context.
  core_->held.clear();
  core_->acceptor.reset();
  core_->io.reset();
}

std::uint16_t LocalService::port() const noexcept {
  return core_->acceptor->local_endpoint().port();
}

bool LocalService::waitAccepted(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(core_->mu);
  return core_->cv.wait_for(lock, limit, [&] { return core_->accepted >= n; });
}

std::size_t LocalService::accepted() const {
  std::lock_guard lock(core_->mu);
  return core_->accepted;
}

}  // namespace kestrel::testsupport
