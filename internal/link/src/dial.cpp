// TCP dialing with a time limit, cancellation and the agent's socket options.
// The connect races the end of the dial; the loser is cancelled, and its
// cancellation is a value (see race).
#include "link/dial.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include "link/task.hpp"

namespace beast = boost::beast;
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

// Connects to the first of endpoints that answers.
net::awaitable<Result<tcp::socket>> connectAny(Endpoints endpoints) {
  tcp::socket socket(co_await net::this_coro::executor);
  auto [cerr, ep] =
      co_await net::async_connect(socket, endpoints, net::as_tuple(net::use_awaitable));
  if (cerr) co_return Error::fromCode(cerr);
  co_return std::move(socket);
}

// The connect of a dial, run as the loser-to-be of a race: it checks after
// each step whether the race was already decided, since a step begun after
// the cancellation would not be cancelled.
net::awaitable<Result<tcp::socket>> connect(std::shared_ptr<const Resolver> resolver,
                                            std::string host, std::string port,
                                            std::optional<tcp::endpoint> first) {
  if (first) {
    // Named: g++ 12 cannot keep a braced list alive across a co_await.
    Endpoints known{*first};
    auto reached = co_await connectAny(std::move(known));
    if (reached) co_return reached;
    const bool over = co_await Cancelled();
    if (over) co_return reached;
  }
  auto endpoints = co_await Resolve(std::move(resolver), std::move(host), std::move(port));
  if (!endpoints) co_return endpoints.error();
  const bool over = co_await Cancelled();
  if (over) co_return Error::fromCode(net::error::operation_aborted);
  co_return co_await connectAny(std::move(*endpoints));
}

// A failure on the way to the proxy, naming it; the proxy's own answers
// ("proxy returned 407") say who answered already.
Error named(const Proxy& proxy, Error cause) {
  return Error::wrap("proxy " + proxy.Name(), std::move(cause));
}

// The connect, then through a proxy the tunnel to the cloud at host and port.
net::awaitable<Result<tcp::socket>> connectThrough(std::shared_ptr<const Resolver> resolver,
                                                   std::string host, std::string port,
                                                   std::optional<tcp::endpoint> first,
                                                   std::optional<Proxy> proxy) {
  if (!proxy)
    co_return co_await connect(std::move(resolver), std::move(host), std::move(port), first);
  auto socket = co_await connect(std::move(resolver), proxy->host, proxy->port, first);
  if (!socket) co_return named(*proxy, socket.error());
  const bool over = co_await Cancelled();
  if (over) co_return Error::fromCode(net::error::operation_aborted);
  if (auto e = co_await ProxyConnect(*socket, *proxy, std::move(host), std::move(port)))
    co_return e;
  co_return socket;
}

// Ends when the dial's time runs out or ctx ends, with the dial's error. The
// sleep is awaited outside the condition: awaited inside it, g++ 12 destroyed
// the context it was given twice.
net::awaitable<Error> endOfDial(ContextPtr ctx, std::chrono::steady_clock::duration timeout) {
  const bool ranOut = co_await SleepFor(std::move(ctx), timeout);
  co_return Error::fromCode(ranOut ? make_error_code(beast::error::timeout)
                                   : make_error_code(net::error::operation_aborted));
}

net::awaitable<Result<tcp::socket>> dial(ContextPtr ctx, std::string host, std::string port,
                                         std::chrono::steady_clock::duration timeout, Peer peer,
                                         std::shared_ptr<const Resolver> resolver,
                                         std::optional<tcp::endpoint> first,
                                         std::optional<Proxy> proxy = std::nullopt) {
  if (ctx->done()) co_return Error::fromCode(net::error::operation_aborted);
  auto ended = co_await Race(
      connectThrough(std::move(resolver), std::move(host), std::move(port), first, proxy),
      endOfDial(ctx, timeout));
  if (ended.index() == 1) {
    auto over = std::get<1>(std::move(ended));
    co_return proxy ? named(*proxy, std::move(over)) : over;
  }
  auto result = std::get<0>(std::move(ended));
  if (!result) co_return result.error();
  // Connected in the turn the context ended: the dial is over all the same.
  if (ctx->done()) co_return Error::fromCode(net::error::operation_aborted);
  if (auto e = TuneSocket(*result, peer)) co_return e;
  co_return std::move(result).value();
}

}  // namespace

Error TuneSocket(tcp::socket& socket, Peer peer) {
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

Error SetUserTimeout(tcp::socket& socket, std::chrono::milliseconds timeout) {
  return setInt(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(timeout.count()));
}

net::awaitable<Result<tcp::socket>> DialTCP(ContextPtr ctx, std::string host, std::string port,
                                            std::chrono::steady_clock::duration timeout, Peer peer,
                                            std::shared_ptr<const Resolver> resolver) {
  return dial(std::move(ctx), std::move(host), std::move(port), timeout, peer, std::move(resolver),
              std::nullopt);
}

std::pair<std::string, std::string> DialledAt(const CloudRoute& route, std::string host,
                                              std::string port) {
  if (route.proxy) return {route.proxy->host, route.proxy->port};
  return {std::move(host), std::move(port)};
}

net::awaitable<Result<tcp::socket>> DialCloud(ContextPtr ctx, CloudRoute route, std::string host,
                                              std::string port,
                                              std::chrono::steady_clock::duration timeout) {
  std::optional<tcp::endpoint> first;
  auto dialled = DialledAt(route, host, port);
  if (route.reached && route.reached->host == dialled.first &&
      route.reached->port == dialled.second) {
    first = route.reached->address;
  }
  return dial(std::move(ctx), std::move(host), std::move(port), timeout, Peer::cloud,
              std::move(route.resolver), first, std::move(route.proxy));
}

}  // namespace kestrel::link
