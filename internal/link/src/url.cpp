// URL splitting for the cloud's https and wss endpoints.
#include "link/url.hpp"

namespace kestrel::link {

// Cuts the text from the left: scheme, then authority, then target, each a view into url that is
// copied into the result only at the end.
Result<Url> ParseUrl(std::string_view url) {
  Url out;
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return Error::plain("invalid URL: missing scheme");
  out.scheme = std::string(url.substr(0, sep));
  if (out.scheme != "https" && out.scheme != "wss") {
    return Error::plain("invalid URL: unsupported scheme " + out.scheme);
  }
  std::string_view rest = url.substr(sep + 3);
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view target =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // User information is dropped, up to the last '@'.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address has colons of its own, so its port is looked for only after the bracket:
  // "[::1]:8443" gives host "::1" and port "8443".
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Error::plain("invalid URL: bad IPv6 host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error::plain("invalid URL: bad port");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Error::plain("invalid URL: missing host");
  for (char c : port) {
    if (c < '0' || c > '9') return Error::plain("invalid URL: bad port");
  }
  out.host = std::string(host);
  out.port = port.empty() ? "443" : std::string(port);
  // A fragment is never sent to a server. It goes before the default is applied, so "#x" alone
  // becomes "/".
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  out.target = target.empty() ? "/" : std::string(target);
  if (out.target.front() == '?') out.target.insert(out.target.begin(), '/');
  return out;
}

std::string HostHeader(const Url& url) {
  // The brackets stripped by ParseUrl come back here; a colon in the host marks an IPv6 address.
  std::string host = url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]";
  if (url.port != "443") host += ":" + url.port;
  return host;
}

std::string ToWebSocketUrl(std::string_view url) {
  std::string out(url);
  if (auto at = out.find("https://"); at != std::string::npos) out.replace(at, 8, "wss://");
  return out;
}

}  // namespace kestrel::link
