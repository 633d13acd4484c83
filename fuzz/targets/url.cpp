// The cloud URL of the provisioning file, split for a dial: whatever parses
// names a host, a numeric port and a target path, and the Host header and the
// wss form built from it are well formed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/url.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrel;
  using fuzz::check;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = link::ParseUrl(text);

  std::string ws = link::ToWebSocketUrl(text);
  check(ws.size() == text.size() || ws.size() + 2 == text.size(), "wss form replaces one scheme");

  if (!url) return 0;
  check(url->scheme == "https" || url->scheme == "wss", "only the two schemes parse");
  check(!url->host.empty(), "a parsed URL has a host");
  check(!url->port.empty() && url->port.find_first_not_of("0123456789") == std::string::npos,
        "the port is digits");
  check(!url->target.empty() && url->target.front() == '/', "the target is a path");
  check(url->target.find('#') == std::string::npos, "the fragment is never sent");
  check(url->host.find_first_of("/?#@") == std::string::npos, "the host holds no delimiter");

  std::string host = link::HostHeader(*url);
  check(host.find(url->host) != std::string::npos, "the Host header names the host");
  return 0;
}
