// The one way the agent opens a TCP connection: to local targets, enrollment,
// and the control and data channels. Every socket gets TCP_NODELAY, so no
// relayed chunk waits for a delayed acknowledgement; connections to the cloud
// also get keep-alive (15 s idle, 15 s interval), so a peer that vanished
// silently is reported by the network stack.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "link/context.hpp"
#include "link/error.hpp"
#include "link/proxy.hpp"
#include "link/resolve.hpp"

namespace kestrel::link {

enum class Peer { local, cloud };

inline constexpr std::chrono::seconds keepAliveIdle{15};
inline constexpr std::chrono::seconds keepAliveInterval{15};

// Resolves host (a numeric host without a resolver, see resolve) and
// connects to the first address that answers, giving up after timeout or as
// soon as ctx ends, whatever the lookup is doing. A dial that ends by its
// time or its context returns Beast's timeout or operation_aborted, whatever else
// arrived in the same turn.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> DialTCP(
    ContextPtr ctx, std::string host, std::string port, std::chrono::steady_clock::duration timeout,
    Peer peer, std::shared_ptr<const Resolver> resolver = nullptr);

// Where a session reached the cloud: the address its control connection is
// connected to, for the host and port it dialled (the proxy's, through one).
struct CloudAddress {
  std::string host;
  std::string port;
  boost::asio::ip::tcp::endpoint address;
};

// How the agent reaches the cloud. Every connection to the cloud
// (enrollment, the control and data channels) is dialled by DialCloud with
// one of these.
struct CloudRoute {
  // Where the cloud's name is looked up.
  std::shared_ptr<const Resolver> resolver = SystemResolver();
  // Set for a session's data channels: a dial to the same host and port
  // connects here first and looks the name up only when that fails.
  std::optional<CloudAddress> reached = std::nullopt;
  // Set when the cloud is reached through an HTTP proxy: the dial connects
  // to the proxy (whose name alone is looked up here) and asks it for a
  // tunnel to the cloud's host and port.
  std::optional<Proxy> proxy = std::nullopt;
};

// The host and port a dial to the cloud at host and port connects to by route.
std::pair<std::string, std::string> DialledAt(const CloudRoute& route, std::string host,
                                              std::string port);

// Dials the cloud at host and port by route, as dialTCP with Peer::cloud;
// through a proxy, the socket is the tunnel, ready for TLS with the cloud,
// and timeout covers the CONNECT exchange too. Errors of a dial through a
// proxy name it, without its credentials.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> DialCloud(
    ContextPtr ctx, CloudRoute route, std::string host, std::string port,
    std::chrono::steady_clock::duration timeout);

// Sets the options above on a connected socket.
Error TuneSocket(boost::asio::ip::tcp::socket& socket, Peer peer);

// How long sent data may stay unacknowledged before the kernel drops the
// connection (TCP_USER_TIMEOUT). Keep-alive probes only go out while
// nothing is in flight; this also covers a peer that vanished while data
// was being sent.
Error SetUserTimeout(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds timeout);

}  // namespace kestrel::link
