// The proxy URL and the CONNECT exchange. The answer is taken from the
// socket by peeking first and then consuming only up to its blank line, so
// no byte the cloud sends through the tunnel is lost to the agent's TLS.
#include "link/proxy.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <optional>

#include "link/base64.hpp"
#include "link/hex.hpp"
#include "link/task.hpp"

namespace kestrel::link {
namespace {

namespace net = boost::asio;
using net::ip::tcp;

Error invalidProxy() { return Error::plain("invalid proxy URL"); }

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A user or password as written in a URL: unreserved characters,
// sub-delimiters, percent escapes and, in a password, ":".
std::optional<std::string> decodeUserInfo(std::string_view raw, bool colonAllowed) {
  constexpr std::string_view plain = "-._~!$&'()*+,;=";
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '%') {
      if (i + 2 >= raw.size()) return std::nullopt;
      const int hi = HexDigit(raw[i + 1]);
      const int lo = HexDigit(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (isAlnum(c) || plain.find(c) != std::string_view::npos ||
               (colonAllowed && c == ':')) {
      out += c;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// A host name, or an IPv4 address when it is all digits and dots.
bool validName(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') {
    return false;
  }
  bool numeric = true;
  for (char c : host) {
    if (!isAlnum(c) && c != '-' && c != '.' && c != '_') return false;
    if (!(c >= '0' && c <= '9') && c != '.') numeric = false;
  }
  if (!numeric) return true;
  boost::system::error_code ec;
  net::ip::make_address_v4(std::string(host), ec);
  return !ec;
}

bool validIPv6(std::string_view host) {
  if (host.empty() || host.find('%') != std::string_view::npos) return false;
  boost::system::error_code ec;
  net::ip::make_address_v6(std::string(host), ec);
  return !ec;
}

bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

std::string authority(std::string_view host, std::string_view port) {
  std::string out =
      host.find(':') == std::string_view::npos ? std::string(host) : "[" + std::string(host) + "]";
  out += ':';
  out += port;
  return out;
}

// Bytes a request line or header may carry as they are.
bool printable(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return false;
  }
  return !s.empty();
}

// The status of "HTTP/1.0 NNN" or "HTTP/1.1 NNN" followed by a space or the
// line's end; none for any other status line.
std::optional<unsigned> statusOf(std::string_view line) {
  if (!line.starts_with("HTTP/1.0 ") && !line.starts_with("HTTP/1.1 ")) return std::nullopt;
  if (line.size() < 12) return std::nullopt;
  unsigned status = 0;
  for (char c : line.substr(9, 3)) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + static_cast<unsigned>(c - '0');
  }
  if (line.size() > 12 && line[12] != ' ' && line[12] != '\r') return std::nullopt;
  return status;
}

// Where the head ends: the blank line after the status line and headers,
// with or without carriage returns.
struct HeadEnd {
  bool atLineStart = false;
  bool ended = false;

  void feed(char c) {
    if (c == '\n') {
      ended = atLineStart;
      atLineStart = true;
    } else if (c != '\r') {
      atLineStart = false;
    }
  }
};

// The failure of the last socket call, as Asio would report it.
boost::system::error_code lastSocketError() { return {errno, boost::system::system_category()}; }

Error answerFailed(const Proxy& proxy, const boost::system::error_code& ec) {
  return Error::wrap("proxy " + proxy.Name(), Error::fromCode(ec));
}

net::awaitable<Error> readAnswer(tcp::socket& socket, const Proxy& proxy) {
  // Only the status line is kept; the headers after it are counted and dropped.
  std::string statusLine;
  bool lineEnded = false;
  std::size_t taken = 0;
  HeadEnd end;
  std::array<char, 4096> scratch;
  // Each round takes a byte or more or ends, but for a rare wake-up with
  // nothing to read; the bound is never reached by a working socket.
  for (std::size_t round = 0; round <= maxProxyAnswer; ++round) {
    // A wait begun after the dial was given up would not be cancelled.
    const bool over = co_await Cancelled();
    if (over) co_return Error::fromCode(net::error::operation_aborted);
    auto [wec] =
        co_await socket.async_wait(tcp::socket::wait_read, net::as_tuple(net::use_awaitable));
    if (wec) co_return answerFailed(proxy, wec);
    const std::size_t room = std::min(scratch.size(), maxProxyAnswer - taken);
    const ssize_t peeked =
        ::recv(socket.native_handle(), scratch.data(), room, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (peeked < 0) co_return answerFailed(proxy, lastSocketError());
    if (peeked == 0) co_return answerFailed(proxy, net::error::eof);
    std::size_t take = 0;
    while (take < static_cast<std::size_t>(peeked) && !end.ended) end.feed(scratch[take++]);
    // The peeked bytes are waiting, so this takes them all at once.
    const ssize_t got = ::recv(socket.native_handle(), scratch.data(), take, MSG_DONTWAIT);
    if (got < 0) co_return answerFailed(proxy, lastSocketError());
    if (static_cast<std::size_t>(got) != take) co_return Error::plain("proxy answer cut short");
    taken += take;

    if (!lineEnded) {
      const std::string_view piece(scratch.data(), take);
      const auto eol = piece.find('\n');
      statusLine.append(piece.substr(0, eol));
      if (eol != std::string_view::npos) {
        lineEnded = true;
        auto status = statusOf(statusLine);
        if (!status) co_return Error::plain("invalid proxy answer");
        // Anything but a tunnel ends here; the rest of the answer is not needed.
        if (*status < 200 || *status > 299) {
          co_return Error::plain("proxy returned " + std::to_string(*status));
        }
      }
    }
    if (end.ended) co_return Error{};
    if (taken >= maxProxyAnswer) co_return Error::plain("proxy answer too long");
  }
  co_return Error::plain("proxy answer too long");
}

}  // namespace

std::string Proxy::Name() const { return authority(host, port); }

Result<Proxy> ParseProxyURL(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return invalidProxy();
  std::string_view rest = url.substr(scheme.size());
  const auto slash = rest.find('/');
  if (slash != std::string_view::npos && slash != rest.size() - 1) return invalidProxy();
  std::string_view hostPort = rest.substr(0, slash);

  Proxy out;
  if (auto at = hostPort.find('@'); at != std::string_view::npos) {
    std::string_view info = hostPort.substr(0, at);
    hostPort.remove_prefix(at + 1);
    const auto colon = info.find(':');
    auto user = decodeUserInfo(info.substr(0, colon), false);
    if (!user || user->empty() || user->find(':') != std::string::npos) return invalidProxy();
    std::optional<std::string> password = std::string();
    if (colon != std::string_view::npos) password = decodeUserInfo(info.substr(colon + 1), true);
    if (!password) return invalidProxy();
    out.hasUser = true;
    out.user = std::move(*user);
    out.password = std::move(*password);
  }

  std::string_view host;
  std::string_view port;
  if (hostPort.starts_with('[')) {
    const auto close = hostPort.find(']');
    if (close == std::string_view::npos) return invalidProxy();
    host = hostPort.substr(1, close - 1);
    std::string_view after = hostPort.substr(close + 1);
    if (!after.starts_with(':') || !validIPv6(host)) return invalidProxy();
    port = after.substr(1);
  } else {
    const auto colon = hostPort.rfind(':');
    if (colon == std::string_view::npos) return invalidProxy();
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
    if (!validName(host)) return invalidProxy();
  }
  if (!validPort(port)) return invalidProxy();
  out.host = std::string(host);
  out.port = std::string(port);
  return out;
}

std::string ConnectRequest(const Proxy& proxy, std::string_view host, std::string_view port) {
  const std::string target = authority(host, port);
  std::string out = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy.hasUser) {
    out += "Proxy-Authorization: Basic " + EncodeBase64(proxy.user + ":" + proxy.password) + "\r\n";
  }
  out += "\r\n";
  return out;
}

net::awaitable<Error> ProxyConnect(tcp::socket& socket, const Proxy& proxy, std::string host,
                                   std::string port) {
  // Both go into the request line as they are.
  if (!printable(host) || !printable(port)) co_return Error::plain("invalid cloud address");
  const std::string request = ConnectRequest(proxy, host, port);
  auto [ec, n] =
      co_await net::async_write(socket, net::buffer(request), net::as_tuple(net::use_awaitable));
  if (ec) co_return answerFailed(proxy, ec);
  co_return co_await readAnswer(socket, proxy);
}

}  // namespace kestrel::link
