// The proxy URL form and the CONNECT exchange against a scripted proxy on
// loopback.
#include "link/proxy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>

#include "link/base64.hpp"
#include "link/task.hpp"

namespace kestrel::link {
namespace {

namespace net = boost::asio;
using net::ip::tcp;
using namespace std::chrono_literals;

TEST(ProxyURL, TakesOnlyTheHttpFormWithHostAndPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* user;  // null: no user
    const char* password;
  } accepted[] = {
      {"http://proxy.example:3128", "proxy.example", "3128", nullptr, ""},
      {"http://proxy.example:3128/", "proxy.example", "3128", nullptr, ""},
      {"http://10.0.0.1:8080", "10.0.0.1", "8080", nullptr, ""},
      {"http://[fd00::1]:8080/", "fd00::1", "8080", nullptr, ""},
      {"http://u:p@h:1", "h", "1", "u", "p"},
      {"http://u@h:65535", "h", "65535", "u", ""},
      {"http://us%65r:p%40ss:w%3A@h:1", "h", "1", "user", "p@ss:w:"},
      {"http://u:a:b@h:1", "h", "1", "u", "a:b"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.in);
    auto p = ParseProxyURL(c.in);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(p->hasUser, c.user != nullptr);
    EXPECT_EQ(p->user, c.user != nullptr ? c.user : "");
    EXPECT_EQ(p->password, c.password);
  }
  const char* refused[] = {
      "https://h:1",         "HTTP://h:1",          "http://h",
      "http://h:",           "http://h:0",          "http://h:65536",
      "http://h:80x",        "http://h:1/path",     "http://h:1//",
      "http://h:1?x",        "http://h:1#x",        "http://:1",
      "http://fd00::1:8080", "http://[fd00::1]",    "http://[fe80::1%25eth0]:1",
      "http://[nonsense]:1", "http://10.0.0.256:1", "http://h h:1",
      "http://u%3Ax:p@h:1",  // a decoded user holding ":"
      "http://u%4:p@h:1",    "http://u:p%zz@h:1",   "http://@h:1",
      "http://u:p@q@h:1",    " http://h:1",         "http://h:1 ",
  };
  for (const char* in : refused) {
    auto p = ParseProxyURL(in);
    ASSERT_FALSE(p.ok()) << in;
    EXPECT_EQ(p.error().message(), "invalid proxy URL");
  }
}

TEST(ProxyURL, RequestCarriesTheCloudAndTheCredentials) {
  auto plain = ParseProxyURL("http://[::1]:3128");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->Name(), "[::1]:3128");
  EXPECT_EQ(ConnectRequest(*plain, "cloud.example", "443"),
            "CONNECT cloud.example:443 HTTP/1.1\r\nHost: cloud.example:443\r\n\r\n");
  EXPECT_EQ(ConnectRequest(*plain, "fd00::2", "8443"),
            "CONNECT [fd00::2]:8443 HTTP/1.1\r\nHost: [fd00::2]:8443\r\n\r\n");
  auto user = ParseProxyURL("http://us%65r:p%40ss@h:1");
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->Name(), "h:1");
  EXPECT_EQ(ConnectRequest(*user, "c", "443"),
            "CONNECT c:443 HTTP/1.1\r\nHost: c:443\r\nProxy-Authorization: Basic " +
                EncodeBase64("user:p@ss") + "\r\n\r\n");
}

// A proxy that reads the request head, answers with answer (a byte at a
// time, a millisecond apart, when trickle is set), records what it read, and
// then closes or holds the connection until the client goes.
net::awaitable<void> scriptedProxy(tcp::acceptor* acceptor, std::string answer, bool close,
                                   bool trickle, std::string* request) {
  auto [aec, socket] = co_await acceptor->async_accept(net::as_tuple(net::use_awaitable));
  if (aec) co_return;
  net::streambuf head;
  auto [rec, n] =
      co_await net::async_read_until(socket, head, "\r\n\r\n", net::as_tuple(net::use_awaitable));
  if (rec) co_return;
  request->assign(static_cast<const char*>(head.data().data()), n);
  net::steady_timer pace(socket.get_executor());
  for (std::size_t at = 0; at < answer.size();) {
    const std::size_t n = trickle ? 1 : answer.size();
    co_await net::async_write(socket, net::buffer(answer.data() + at, n),
                              net::as_tuple(net::use_awaitable));
    at += n;
    pace.expires_after(1ms);
    if (trickle) co_await pace.async_wait(net::as_tuple(net::use_awaitable));
  }
  if (close) co_return;
  char byte;
  co_await net::async_read(socket, net::buffer(&byte, 1), net::as_tuple(net::use_awaitable));
}

struct Outcome {
  Error error;
  std::string request;
  std::string after;  // what the client read from the tunnel after the answer
};

// Runs ProxyConnect to a proxy answering answer, then reads what follows.
Outcome exchange(const std::string& url, std::string answer, std::size_t afterBytes = 0,
                 bool trickle = false) {
  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  auto proxy = ParseProxyURL(url + ":" + std::to_string(acceptor.local_endpoint().port()));
  EXPECT_TRUE(proxy.ok());
  Outcome out;
  Spawn(io.get_executor(),
        scriptedProxy(&acceptor, std::move(answer), afterBytes == 0, trickle, &out.request));
  auto done = net::co_spawn(
      io,
      [](Proxy proxy, tcp::endpoint at, std::size_t afterBytes,
         Outcome* out) -> net::awaitable<void> {
        tcp::socket socket(co_await net::this_coro::executor);
        co_await socket.async_connect(at, net::use_awaitable);
        out->error = co_await ProxyConnect(socket, proxy, "cloud.example", "8443");
        out->after.resize(afterBytes);
        if (afterBytes > 0)
          co_await net::async_read(socket, net::buffer(out->after), net::use_awaitable);
      }(*proxy, acceptor.local_endpoint(), afterBytes, &out),
      net::use_future);
  io.run_for(10s);
  EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
  return out;
}

TEST(ProxyConnect, TunnelBeginsRightAfterTheAnswer) {
  const struct {
    const char* name;
    std::string answer;
    bool trickle;
  } cases[] = {
      {"HTTP/1.1 200", "HTTP/1.1 200 Connection established\r\n\r\nTLS!", false},
      {"HTTP/1.0 with headers", "HTTP/1.0 200 OK\r\nProxy-Agent: x\r\nVia: y\r\n\r\nTLS!", false},
      {"bare line feeds", "HTTP/1.1 204 No Content\nA: b\n\nTLS!", false},
      {"a byte at a time", "HTTP/1.1 200 OK\r\nVia: y\r\n\r\nTLS!", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = exchange("http://u:secret@127.0.0.1", c.answer, 4, c.trickle);
    EXPECT_FALSE(out.error) << out.error.message();
    EXPECT_EQ(out.after, "TLS!");
    EXPECT_EQ(out.request,
              "CONNECT cloud.example:8443 HTTP/1.1\r\nHost: cloud.example:8443\r\n"
              "Proxy-Authorization: Basic " +
                  EncodeBase64("u:secret") + "\r\n\r\n");
  }
}

TEST(ProxyConnect, AnyOtherAnswerFailsWithoutTheCredentials) {
  const struct {
    const char* name;
    std::string answer;
    std::string error;
  } cases[] = {
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "proxy returned 407"},
      {"403 known from its status line", "HTTP/1.0 403 Forbidden\r\nX: y", "proxy returned 403"},
      {"502 status alone", "HTTP/1.1 502\r\n\r\n", "proxy returned 502"},
      {"interim", "HTTP/1.1 100 Continue\r\n\r\n", "proxy returned 100"},
      {"not HTTP/1.x", "HTTP/2 200\r\n\r\n", "invalid proxy answer"},
      {"status of two digits", "HTTP/1.1 20 OK\r\n\r\n", "invalid proxy answer"},
      {"no answer", "", "proxy 127.0.0.1:"},
      {"cut short", "HTTP/1.1 200 OK\r\n", "proxy 127.0.0.1:"},
      {"headers past the bound", "HTTP/1.1 200 OK\r\n" + std::string(maxProxyAnswer, 'x'),
       "proxy answer too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = exchange("http://u:secret@127.0.0.1", c.answer);
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error.message().starts_with(c.error)) << out.error.message();
    EXPECT_EQ(out.error.message().find("secret"), std::string::npos);
    EXPECT_EQ(out.error.message().find("u:"), std::string::npos);
  }
}

TEST(ProxyConnect, RefusesACloudAddressThatWouldSplitTheRequest) {
  net::io_context io;
  tcp::socket socket(io);
  auto proxy = ParseProxyURL("http://h:1");
  ASSERT_TRUE(proxy.ok());
  auto done = net::co_spawn(io, ProxyConnect(socket, *proxy, "c\r\nX: y", "443"), net::use_future);
  io.run_for(5s);
  auto e = done.get();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "invalid cloud address");
}

}  // namespace
}  // namespace kestrel::link
