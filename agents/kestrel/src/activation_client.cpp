// The enrollment POST on Beast. One tcp_stream deadline covers the TLS
// handshake, the request and the response; the dial takes what is left of
// the same limit. The body is read through a buffer_body parser into a
// fixed buffer, because a body limit on Beast's parser rejects a longer body
// instead of cutting it.
#include "kestrel/activation_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <optional>

#include "link/dial.hpp"
#include "link/task.hpp"
#include "link/tls.hpp"
#include "link/url.hpp"

namespace kestrel {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Stream = beast::ssl_stream<beast::tcp_stream>;

constexpr int maxInterimAnswers = 16;

net::awaitable<link::Result<activationReply>> exchange(std::shared_ptr<Stream> stream,
                                                       http::request<http::string_body> request) {
  auto [hec] = co_await stream->async_handshake(net::ssl::stream_base::client,
                                                net::as_tuple(net::use_awaitable));
  if (hec) co_return link::Error::fromCode(hec, "TLS handshake");
  auto [wec, wn] = co_await http::async_write(*stream, request, net::as_tuple(net::use_awaitable));
  if (wec) co_return link::Error::fromCode(wec, "send activation request");

  // Everything the parser holds at once (status line, headers, a chunk's
  // size line) must fit here: a peer that never ends a line fails the
  // attempt instead of growing the agent's memory.
  beast::flat_buffer buffer(maxActivationHead);
  std::optional<http::response_parser<http::buffer_body>> head;
  // Interim answers (100 Continue, 103 Early Hints) may come before the final
  // one, and HTTP asks every client to pass over them; past the bound, the
  // last is taken as final and fails as an answer without a body.
  for (int interim = 0; interim <= maxInterimAnswers; ++interim) {
    head.emplace();
    head->header_limit(maxActivationHead);
    head->body_limit(boost::none);  // only the first maxActivationBody bytes are ever read
    auto [rec, rn] =
        co_await http::async_read_header(*stream, buffer, *head, net::as_tuple(net::use_awaitable));
    if (rec) co_return link::Error::fromCode(rec, "read activation response");
    const unsigned status = head->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }
  auto& parser = *head;

  activationReply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  if (reply.status >= 300) co_return reply;

  reply.body.resize(maxActivationBody);
  std::size_t have = 0;
  // Each round stores at least one byte or ends the body, so the bound is never reached.
  for (std::size_t round = 0;
       round <= maxActivationBody && !parser.is_done() && have < maxActivationBody; ++round) {
    auto& window = parser.get().body();
    window.data = reply.body.data() + have;
    window.size = maxActivationBody - have;
    auto [ec, n] =
        co_await http::async_read(*stream, buffer, parser, net::as_tuple(net::use_awaitable));
    have = maxActivationBody - window.size;
    if (ec && ec != http::error::need_buffer) {
      co_return link::Error::fromCode(ec, "read activation response");
    }
  }
  reply.body.resize(have);
  co_return reply;
}

// Closes the connection as soon as ctx ends, so a pending step fails at once.
net::awaitable<void> CloseWhenDone(link::ContextPtr ctx, std::shared_ptr<Stream> stream) {
  co_await link::WaitDone(ctx);
  if (ctx->done()) {
    beast::error_code ignored;
    beast::get_lowest_layer(*stream).socket().close(ignored);
  }
}

}  // namespace

net::awaitable<link::Result<activationReply>> postActivation(
    link::ContextPtr ctx, std::shared_ptr<net::ssl::context> tls, std::string url, std::string body,
    std::chrono::steady_clock::duration limit, std::shared_ptr<const link::Resolver> resolver,
    std::optional<link::Proxy> proxy) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto target = link::ParseUrl(url);
  if (!target) co_return target.error();

  http::request<http::string_body> request(http::verb::post, target->target, 11);
  request.set(http::field::host, link::HostHeader(*target));
  request.set(http::field::content_type, "application/json");
  request.body() = std::move(body);
  request.prepare_payload();

  // Named: g++ 12 destroys a temporary made inside a co_await expression twice.
  link::CloudRoute route{std::move(resolver), std::nullopt, std::move(proxy)};
  auto socket = co_await link::DialCloud(ctx, std::move(route), target->host, target->port, limit);
  if (!socket) co_return socket.error();
  auto stream = std::make_shared<Stream>(beast::tcp_stream(std::move(socket).value()), *tls);
  beast::get_lowest_layer(*stream).expires_at(deadline);
  if (auto e = link::PrepareClientStream(stream->native_handle(), target->host)) co_return e;

  auto outcome =
      co_await link::Race(exchange(stream, std::move(request)), CloseWhenDone(ctx, stream));
  beast::error_code ignored;
  beast::get_lowest_layer(*stream).socket().close(ignored);
  if (outcome.index() == 1) co_return link::Error::fromCode(net::error::operation_aborted);
  co_return std::get<0>(std::move(outcome));
}

}  // namespace kestrel
