// Opening listeners and accepting on them with back-off.
#include "devcloud/accept_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>

#include "devcloud/task_group.hpp"

namespace kestrel::devcloud {

namespace net = boost::asio;
using net::ip::tcp;

link::Result<std::shared_ptr<tcp::acceptor>> OpenListener(net::io_context& io,
                                                          const ListenOptions& options) {
  auto a = std::make_shared<tcp::acceptor>(net::make_strand(io));
  const auto loopback = net::ip::make_address_v4("127.0.0.1");
  boost::system::error_code ec;
  a->open(tcp::v4(), ec);
  if (!ec) a->set_option(net::socket_base::reuse_address(true), ec);
  // Set before listen(), because accepted sockets inherit the size and TCP settles its window
  // scaling during the handshake.
  if (!ec && options.receiveBufferBytes > 0) {
    a->set_option(net::socket_base::receive_buffer_size(options.receiveBufferBytes), ec);
  }
  if (ec) return link::Error::fromCode(ec, "listen");
  a->bind(tcp::endpoint(loopback, options.port), ec);
  // Port 0 lets the system choose, so callers must read the real port from local_endpoint() and
  // not from the options.
  if (ec && options.port != 0 && options.anyPortIfTaken) a->bind(tcp::endpoint(loopback, 0), ec);
  if (ec) return link::Error::fromCode(ec, "listen on 127.0.0.1:" + std::to_string(options.port));
  a->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return link::Error::fromCode(ec, "listen");
  return a;
}

// True when the error concerns one queued connection and not the listener. AcceptLoop then accepts
// again at once, without a log line or pause; other errors, such as running out of descriptors,
// get the back-off.
bool ConnectionError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    // What accept(2) reports for a connection that failed while queued.
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case EOPNOTSUPP: return true;
  }
  return false;
}

// Logs only the first failure of a streak and doubles the pause up to the maximum: a first pause
// of 10 ms and a maximum of 50 ms give 10, 20, 40, 50, 50. A successful accept resets both.
net::awaitable<void> AcceptLoop(link::ContextPtr ctx, std::string name, AcceptOne accept,
                                std::function<void(tcp::socket)> serve, LogLine log,
                                AcceptBackoff backoff) {
  auto pause = backoff.first;
  bool failing = false;
  while (!ctx->done()) {
    auto [ec, socket] = co_await accept();
    // Checked again after the wait, so that the error caused by closing the acceptor at shutdown
    // is not logged as a failure.
    if (ctx->done()) break;
    if (!ec) {
      failing = false;
      pause = backoff.first;
      serve(std::move(socket));
      continue;
    }
    if (ConnectionError(ec)) continue;
    if (!failing) {
      log("Accepting on " + name + " failed: " + ec.message() + "; retrying after pauses");
      failing = true;
    }
    if (!co_await backoff.wait(ctx, pause)) break;
    pause = std::min(pause * 2, backoff.max);
  }
}

net::awaitable<void> ServeListener(link::ContextPtr ctx, std::shared_ptr<tcp::acceptor> acceptor,
                                   net::io_context::executor_type io,
                                   std::function<void(tcp::socket)> serve, LogLine log) {
  using namespace net::experimental::awaitable_operators;
  boost::system::error_code ec;
  const std::string name = "127.0.0.1:" + std::to_string(acceptor->local_endpoint(ec).port());
  AcceptOne accept = [acceptor, io] {
    // Each socket gets its own strand, so one connection's handlers never overlap even when
    // several threads run the io_context.
    return acceptor->async_accept(net::any_io_executor(net::make_strand(io)),
                                  net::as_tuple(net::use_awaitable));
  };
  // The tasks are made outside the co_await expression: g++ 12 destroys a
  // temporary closure made inside one twice.
  auto loop = AcceptLoop(ctx, name, std::move(accept), std::move(serve), std::move(log));
  auto closer = CloseWhenDone(ctx, [acceptor] {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  });
  co_await (std::move(loop) && std::move(closer));
}

}  // namespace kestrel::devcloud
