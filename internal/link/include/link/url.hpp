// Splitting the agent's https and wss URLs into what a dial needs.
#pragma once

#include <string>
#include <string_view>

#include "link/error.hpp"

namespace kestrel::link {

struct Url {
  std::string scheme;  // "https" or "wss", lower case as given
  std::string host;    // without the brackets of an IPv6 literal; the TLS server name
  std::string port;    // explicit port, or "443"
  std::string target;  // path and query as given, "/" when empty
};

// Parses scheme://host[:port][/path...]. Only the "https" and "wss" schemes are accepted.
Result<Url> ParseUrl(std::string_view url);

// The HTTP Host header for url: the host (bracketed when an IPv6 literal)
// and the port unless it is 443.
std::string HostHeader(const Url& url);

// The first "https://" of url replaced by "wss://", once.
std::string ToWebSocketUrl(std::string_view url);

}  // namespace kestrel::link
