// TCP dialing with a time limit, cancellation and the agent's socket options.
#include "link/dial.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace net = boost::asio;
using net::ip::tcp;

namespace kestrel::link {
namespace {

Error setInt(tcp::socket& s, int level, int name, int value) {
  if (::setsockopt(s.native_handle(), level, name, &value, sizeof value) != 0) {
    return Error::fromCode(std::error_code(errno, std::generic_category()), "setsockopt");
  }
  return {};
}

net::awaitable<Result<tcp::socket>> resolveAndConnect(std::string host, std::string port) {
  auto ex = co_await net::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rerr, endpoints] =
      co_await resolver.async_resolve(host, port, net::as_tuple(net::use_awaitable));
  if (rerr) co_return Error::fromCode(rerr);
  tcp::socket socket(ex);
  auto [cerr, ep] =
      co_await net::async_connect(socket, endpoints, net::as_tuple(net::use_awaitable));
  if (cerr) co_return Error::fromCode(cerr);
  co_return std::move(socket);
}

net::awaitable<void> expire(std::chrono::steady_clock::duration d) {
  net::steady_timer timer(co_await net::this_coro::executor, d);
  co_await timer.async_wait(net::as_tuple(net::use_awaitable));
}

}  // namespace

Error tuneSocket(tcp::socket& socket, Peer peer) {
  if (auto e = setInt(socket, IPPROTO_TCP, TCP_NODELAY, 1)) return e;
  if (peer == Peer::cloud) {
    if (auto e = setInt(socket, SOL_SOCKET, SO_KEEPALIVE, 1)) return e;
    if (auto e = setInt(socket, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(keepAliveIdle.count())))
      return e;
    if (auto e =
            setInt(socket, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(keepAliveInterval.count())))
      return e;
  }
  return {};
}

net::awaitable<Result<tcp::socket>> dialTCP(ContextPtr ctx, std::string host, std::string port,
                                            std::chrono::steady_clock::duration timeout,
                                            Peer peer) {
  using namespace net::experimental::awaitable_operators;
  if (ctx->done()) co_return Error::fromCode(net::error::operation_aborted);
  auto outcome = co_await (resolveAndConnect(std::move(host), std::move(port)) || expire(timeout) ||
                           waitDone(ctx));
  if (outcome.index() == 1) co_return Error::fromCode(net::error::timed_out);
  if (outcome.index() == 2) co_return Error::fromCode(net::error::operation_aborted);
  auto result = std::get<0>(std::move(outcome));
  if (!result) co_return result.error();
  if (auto e = tuneSocket(*result, peer)) co_return e;
  co_return std::move(result).value();
}

}  // namespace kestrel::link
