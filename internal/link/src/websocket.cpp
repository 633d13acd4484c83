// The WebSocket dial: TCP, TLS and the HTTP upgrade under one time limit and
// a cancellation context.
#include "link/websocket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include <stop_token>

#include "link/dial.hpp"
#include "link/openssl.hpp"
#include "link/tls.hpp"
#include "link/url.hpp"

namespace kestrel::link {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

// The socket together with the TLS settings its SSL object was made from,
// so the settings live exactly as long as the connection.
struct HeldSocket {
  HeldSocket(net::ip::tcp::socket tcp, std::shared_ptr<net::ssl::context> settings)
      : tls(std::move(settings)), ws(beast::tcp_stream(std::move(tcp)), *tls) {}
  std::shared_ptr<net::ssl::context> tls;
  WebSocket ws;
};

// Shared by the dial and the two things that may cut it short (its time
// limit and its context), which close the socket under the pending step.
struct DialAbort {
  std::shared_ptr<WebSocket> socket;
  bool finished = false;
  bool timedOut = false;
};

WebSocketDial failed(Error e) {
  WebSocketDial out;
  out.error = std::move(e);
  return out;
}

}  // namespace

net::ip::tcp::socket& TcpSocket(WebSocket& socket) noexcept {
  return beast::get_lowest_layer(socket).socket();
}

error_code AbortSocket(WebSocket& socket) {
  error_code ec;
  beast::get_lowest_layer(socket).socket().close(ec);
  return ec;
}

net::awaitable<WebSocketDial> DialWebSocket(ContextPtr ctx, Dialer dialer, std::string url,
                                            Headers headers) {
  auto parsed = parseUrl(url);
  if (!parsed) co_return failed(parsed.error());
  if (!dialer.tls) co_return failed(Error::plain("no TLS configuration"));
  const auto deadline = std::chrono::steady_clock::now() + dialer.handshakeTimeout;

  auto tcp = co_await dialTCP(ctx, parsed->host, parsed->port, dialer.handshakeTimeout, Peer::cloud,
                              dialer.resolver);
  if (!tcp) co_return failed(tcp.error());
  auto held = std::make_shared<HeldSocket>(std::move(*tcp), dialer.tls);
  std::shared_ptr<WebSocket> ws(held, &held->ws);
  if (auto e = PrepareClientStream(ws->next_layer().native_handle(), parsed->host))
    co_return failed(std::move(e));

  auto ex = co_await net::this_coro::executor;
  auto abort = std::make_shared<DialAbort>();
  abort->socket = ws;
  net::steady_timer limit(ex, deadline);
  limit.async_wait([abort](error_code ec) {
    if (ec || abort->finished) return;
    abort->timedOut = true;
    AbortSocket(*abort->socket);
  });
  // The stop callback may run on the cancelling thread: it only posts.
  std::stop_callback onCancel(ctx->token(), [abort, ex] {
    net::post(ex, [abort] {
      if (!abort->finished) AbortSocket(*abort->socket);
    });
  });

  WebSocketDial out;
  auto [tlsErr] = co_await ws->next_layer().async_handshake(net::ssl::stream_base::client,
                                                            net::as_tuple(net::use_awaitable));
  error_code ec = tlsErr;
  if (!ec) {
    ws->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers) req.insert(name, value);
    }));
    websocket::response_type res;
    res.result(0u);  // stays 0 unless a whole response arrives
    auto [upgradeErr] = co_await ws->async_handshake(res, hostHeader(*parsed), parsed->target,
                                                     net::as_tuple(net::use_awaitable));
    ec = upgradeErr;
    out.status = res.result_int();
  }
  abort->finished = true;
  limit.cancel();

  if (abort->timedOut) {
    out.error = Error::fromCode(beast::error::timeout);
  } else if (ctx->done()) {
    out.error = Error::fromCode(net::error::operation_aborted);
  } else if (ec) {
    out.error = Error::fromCode(ec);
  }
  if (out.error) {
    AbortSocket(*ws);
    co_return out;
  }
  out.socket = std::move(ws);
  co_return out;
}

}  // namespace kestrel::link
