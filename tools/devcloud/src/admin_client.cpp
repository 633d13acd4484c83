// The command line's client for the admin endpoint.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "devcloud/admin.hpp"

namespace kestrel::devcloud {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using net::ip::tcp;

namespace {

net::awaitable<link::Result<AdminReply>> exchange(std::uint16_t port, std::string token,
                                                  std::string method, std::string target,
                                                  std::string body) {
  auto ex = co_await net::this_coro::executor;
  beast::tcp_stream stream(ex);
  // Set once and not renewed, so connecting, writing and reading share 15 seconds in total.
  stream.expires_after(std::chrono::seconds(15));
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), port);
  auto [cec] = co_await stream.async_connect(ep, net::as_tuple(net::use_awaitable));
  if (cec) co_return link::Error::fromCode(cec, "connect to the admin endpoint");
  // Beast throws for a method name it does not know; that exception reaches the caller through
  // done.get().
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::authorization, "Bearer " + token);
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  // Derives Content-Length from the body, so it must come after the body is assigned.
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(stream, req, net::as_tuple(net::use_awaitable));
  if (wec) co_return link::Error::fromCode(wec, "admin request");
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  auto [rec, rn] =
      co_await http::async_read(stream, buffer, res, net::as_tuple(net::use_awaitable));
  if (rec) co_return link::Error::fromCode(rec, "admin response");
  co_return AdminReply{static_cast<int>(res.result_int()), std::move(res.body())};
}

net::awaitable<void> exchangeInto(std::shared_ptr<std::optional<link::Result<AdminReply>>> out,
                                  std::uint16_t port, std::string token, std::string method,
                                  std::string target, std::string body) {
  out->emplace(co_await exchange(port, std::move(token), std::move(method), std::move(target),
                                 std::move(body)));
}

}  // namespace

link::Result<AdminReply> SendAdminRequest(std::uint16_t port, const std::string& token,
                                          const std::string& method, const std::string& target,
                                          const std::string& body) {
  net::io_context io;
  auto out = std::make_shared<std::optional<link::Result<AdminReply>>>();
  auto done =
      net::co_spawn(io, exchangeInto(out, port, token, method, target, body), net::use_future);
  // Returns when no work is left, so the get() below does not block; it is there to rethrow what
  // escaped the coroutine.
  io.run();
  done.get();
  if (!*out) return link::Error::plain("admin request did not finish");
  return std::move(**out);
}

}  // namespace kestrel::devcloud
