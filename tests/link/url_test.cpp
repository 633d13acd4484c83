/*
 * Checks how ParseUrl splits https and wss URLs into host, port and target, which inputs it
 * refuses, and how ToWebSocketUrl rewrites the scheme.
 */
#include "link/url.hpp"

#include <gtest/gtest.h>

namespace kestrel::link {
namespace {

TEST(Url, Splits) {
  // A missing port becomes 443 and a missing path "/". The brackets of an IPv6 host are dropped,
  // while a doubled slash in the path stays.
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* target;
  } cases[] = {
      {"https://example.com", "example.com", "443", "/"},
      {"https://127.0.0.1:8443/base/", "127.0.0.1", "8443", "/base/"},
      {"wss://h:1/relay/agent/data", "h", "1", "/relay/agent/data"},
      {"https://[::1]:9/x", "::1", "9", "/x"},
      {"https://h//api", "h", "443", "//api"},
  };
  for (const auto& c : cases) {
    auto u = ParseUrl(c.in);
    ASSERT_TRUE(u) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->target, c.target) << c.in;
  }
  EXPECT_FALSE(ParseUrl("http://h/"));
  EXPECT_FALSE(ParseUrl("https://:80/"));
  EXPECT_FALSE(ParseUrl("https://h:8x/"));
}

TEST(Url, WebSocketSchemeReplacesFirstHttpsOnly) {
  EXPECT_EQ(ToWebSocketUrl("https://h/https://x"), "wss://h/https://x");
}

}  // namespace
}  // namespace kestrel::link
