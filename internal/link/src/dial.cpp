// TCP dialing with a time limit, cancellation and the agent's socket options.
#include "link/dial.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "link/task.hpp"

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

net::awaitable<Result<tcp::socket>> resolveAndConnect(std::shared_ptr<const Resolver> resolver,
                                                      std::string host, std::string port) {
  auto ex = co_await net::this_coro::executor;
  auto endpoints = co_await resolve(std::move(resolver), std::move(host), std::move(port));
  if (!endpoints) co_return endpoints.error();
  tcp::socket socket(ex);
  auto [cerr, ep] =
      co_await net::async_connect(socket, *endpoints, net::as_tuple(net::use_awaitable));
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

Error setUserTimeout(tcp::socket& socket, std::chrono::milliseconds timeout) {
  return setInt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(timeout.count()));
}

net::awaitable<Result<tcp::socket>> dialTCP(ContextPtr ctx, std::string host, std::string port,
                                            std::chrono::steady_clock::duration timeout, Peer peer,
                                            std::shared_ptr<const Resolver> resolver) {
  if (ctx->done()) co_return Error::fromCode(net::error::operation_aborted);
  auto ended =
      co_await race(race(resolveAndConnect(std::move(resolver), std::move(host), std::move(port)),
                         expire(timeout)),
                    waitDone(ctx));
  if (ended.index() == 1) co_return Error::fromCode(net::error::operation_aborted);
  auto outcome = std::get<0>(std::move(ended));
  if (outcome.index() == 1) co_return Error::fromCode(net::error::timed_out);
  auto result = std::get<0>(std::move(outcome));
  if (!result) co_return result.error();
  if (auto e = tuneSocket(*result, peer)) co_return e;
  co_return std::move(result).value();
}

}  // namespace kestrel::link
