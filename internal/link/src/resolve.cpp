// Abandonable name lookups. The lookup thread and the waiting task share a
// mailbox; the thread hands over its result under the mailbox's lock and
// wakes the task through an eventfd that the mailbox owns, so a thread that
// finishes after the task (or the whole io_context) has gone touches nothing
// but the mailbox it keeps alive.
#include "link/resolve.hpp"

#include <netdb.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "link/files.hpp"
#include "link/task.hpp"

namespace net = boost::asio;
using net::ip::tcp;

namespace kestrel::link {
namespace {

class GetaddrinfoResolver final : public Resolver {
 public:
  void lookup(const std::string& host, const std::string& port,
              std::function<void(Result<Endpoints>)> done) const override {
    try {
      std::thread([host, port, done = std::move(done)] { done(lookupNow(host, port)); }).detach();
    } catch (const std::system_error& e) {
      done(Error::fromCode(e.code(), "start name lookup"));
    }
  }

 private:
  static Result<Endpoints> lookupNow(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
      return Error::plain("lookup " + host + ": " +
                          (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    Endpoints out;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      tcp::endpoint ep;
      if (a->ai_addrlen > ep.capacity()) continue;
      std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
      ep.resize(a->ai_addrlen);
      out.push_back(ep);
    }
    if (out.empty()) return Error::plain("lookup " + host + ": no address");
    return out;
  }
};

struct Mailbox {
  explicit Mailbox(UniqueFd fd) : wake(std::move(fd)) {}
  std::mutex mutex;
  std::optional<Result<Endpoints>> result;
  UniqueFd wake;  // an eventfd, written once the result is in
};

std::optional<unsigned short> parsePort(const std::string& port) {
  unsigned short value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  return value;
}

}  // namespace

std::shared_ptr<const Resolver> systemResolver() {
  return std::make_shared<const GetaddrinfoResolver>();
}

net::awaitable<Result<Endpoints>> resolve(std::shared_ptr<const Resolver> resolver,
                                          std::string host, std::string port) {
  boost::system::error_code ec;
  auto address = net::ip::make_address(host, ec);
  if (!ec) {
    auto number = parsePort(port);
    if (!number) co_return Error::plain("invalid port " + port);
    co_return Endpoints{tcp::endpoint(address, *number)};
  }
  if (!resolver) co_return Error::plain("no resolver for " + host);

  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) co_return Error::fromCode(std::error_code(errno, std::generic_category()), "eventfd");
  auto box = std::make_shared<Mailbox>(std::move(fd));
  // The task waits on a copy of the descriptor, so closing its copy never
  // frees the number the lookup thread still writes to.
  UniqueFd watched(::dup(box->wake.get()));
  if (!watched) co_return Error::fromCode(std::error_code(errno, std::generic_category()), "dup");
  net::posix::stream_descriptor ready(co_await net::this_coro::executor, watched.release());

  resolver->lookup(host, port, [box](Result<Endpoints> found) {
    std::lock_guard lock(box->mutex);
    if (box->result) return;
    box->result = std::move(found);
    const std::uint64_t one = 1;
    (void)::write(box->wake.get(), &one, sizeof one);
  });

  auto [waitError] = co_await ready.async_wait(net::posix::descriptor_base::wait_read,
                                               net::as_tuple(net::use_awaitable));
  // A wait that ended with an error, or in a cancelled thread, ends the
  // lookup for this waiter whatever has arrived meanwhile.
  if (waitError) co_return Error::fromCode(waitError);
  const bool cancelled = co_await Cancelled();
  if (cancelled) co_return Error::fromCode(net::error::operation_aborted);
  std::lock_guard lock(box->mutex);
  if (box->result) co_return std::move(*box->result);
  co_return Error::fromCode(net::error::operation_aborted);
}

}  // namespace kestrel::link
