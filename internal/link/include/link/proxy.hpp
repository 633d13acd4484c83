// An HTTP proxy between the agent and the cloud: the proxy URL of the
// provisioning file, and the CONNECT exchange that turns a TCP connection
// to the proxy into a tunnel to the cloud. TLS then runs inside the tunnel
// end to end with the cloud; the proxy sees only the cloud's name and port.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "link/error.hpp"

namespace kestrel::link {

// The most the proxy's answer to CONNECT may take, status line and headers
// together: the same bound as an answer to an upgrade request.
inline constexpr std::size_t maxProxyAnswer = 65536;

struct Proxy {
  std::string host;  // a name, or an IP address without the brackets of IPv6
  std::string port;
  bool hasUser = false;
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded; never in a log line or an error

  // host:port, bracketed for IPv6, without credentials: how errors name it.
  std::string Name() const;
};

// Parses exactly "http://", an optional "user[:password]@" (percent-encoded),
// a host (a name, an IPv4 address or a bracketed IPv6 address), ":" and a
// port from 1 to 65535, then nothing or "/". Anything else, and a decoded
// user holding ":", is the error "invalid proxy URL".
Result<Proxy> ParseProxyURL(std::string_view url);

// The CONNECT request for host and port through proxy, with
// Proxy-Authorization when the URL has a user.
std::string ConnectRequest(const Proxy& proxy, std::string_view host, std::string_view port);

// Asks the proxy at the other end of socket for a tunnel to host and port,
// and reads its answer up to the blank line that ends it, never a byte
// further: what follows a 2xx belongs to the tunnel. A 2xx answer
// (HTTP/1.0 or 1.1) is success; any other status is "proxy returned N". An
// answer longer than maxProxyAnswer fails. Bounded in time only by the
// caller, who cancels the awaiting thread.
boost::asio::awaitable<Error> ProxyConnect(boost::asio::ip::tcp::socket& socket, const Proxy& proxy,
                                           std::string host, std::string port);

}  // namespace kestrel::link
