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

// Shared by the dial and the two things that may cut it short (its time
// limit and its context), which close the socket under the pending step.
struct DialAbort {
  std::shared_ptr<WebSocket> socket;
  bool finished = false;
  bool timedOut = false;
};

// The status of an answer that begins "HTTP/1.x NNN"; 0 when it does not.
unsigned statusOf(std::string_view begun) {
  if (begun.size() < 12 || !begun.starts_with("HTTP/1.") || begun[8] != ' ') return 0;
  unsigned status = 0;
  for (char c : begun.substr(9, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + static_cast<unsigned>(c - '0');
  }
  return status;
}

WebSocketDial failed(Error e) {
  WebSocketDial out;
  out.error = std::move(e);
  return out;
}

}  // namespace

net::ip::tcp::socket& TcpSocket(WebSocket& socket) noexcept {
  return socket.next_layer().next_layer();
}

error_code AbortSocket(WebSocket& socket) { return socket.next_layer().close(); }

namespace {

// One try: TCP, TLS (offering the configuration's session when resume is
// set) and the upgrade, all before deadline. sessionRefused tells that the
// TLS handshake failed with a session offered.
net::awaitable<WebSocketDial> attempt(ContextPtr ctx, const Dialer& dialer, const Url& url,
                                      const Headers& headers,
                                      std::chrono::steady_clock::time_point deadline, bool resume,
                                      bool& sessionRefused) {
  const auto left = deadline - std::chrono::steady_clock::now();
  auto tcp = co_await DialCloud(ctx, dialer.route, url.host, url.port, left);
  if (!tcp) co_return failed(tcp.error());
  auto tls = NewTlsStream(std::move(*tcp), dialer.tls);
  if (!tls) co_return failed(tls.error());
  auto ws = std::make_shared<WebSocket>(std::move(*tls));
  SSL* ssl = ws->next_layer().native_handle();
  if (auto e = PrepareClientStream(ssl, url.host)) co_return failed(std::move(e));
  const bool offered = resume && ResumeSession(ssl);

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
    ws->next_layer().limitReading(maxUpgradeResponse);
    auto [upgradeErr] = co_await ws->async_handshake(res, HostHeader(url), url.target,
                                                     net::as_tuple(net::use_awaitable));
    ec = upgradeErr;
    out.status = res.result_int();
    if (out.status == 0) out.status = statusOf(ws->next_layer().readPrefix());
    ws->next_layer().unlimitReading();
  }
  abort->finished = true;
  limit.cancel();

  if (abort->timedOut) {
    out.error = Error::fromCode(beast::error::timeout);
  } else if (ctx->done()) {
    out.error = Error::fromCode(net::error::operation_aborted);
  } else if (ec) {
    out.error = Error::fromCode(ec);
    sessionRefused = offered && tlsErr;
  }
  if (out.error) {
    AbortSocket(*ws);
    co_return out;
  }
  out.socket = std::move(ws);
  co_return out;
}

}  // namespace

net::awaitable<WebSocketDial> DialWebSocket(ContextPtr ctx, Dialer dialer, std::string url,
                                            Headers headers) {
  auto parsed = ParseUrl(url);
  if (!parsed) co_return failed(parsed.error());
  if (!dialer.tls) co_return failed(Error::plain("no TLS configuration"));
  const auto deadline = std::chrono::steady_clock::now() + dialer.handshakeTimeout;
  bool sessionRefused = false;
  auto out = co_await attempt(ctx, dialer, *parsed, headers, deadline, true, sessionRefused);
  if (!sessionRefused) co_return out;
  // Once more with a full handshake, in what is left of the time.
  ForgetSessions(dialer.tls->native_handle());
  co_return co_await attempt(ctx, dialer, *parsed, headers, deadline, false, sessionRefused);
}

}  // namespace kestrel::link
