// The cloud's one TLS port: accepting connections, the TLS handshake that
// asks for (but does not require) a client certificate, the HTTP requests,
// the enrollment endpoint, and the hand-over of WebSocket upgrades to the
// control and data channel handlers.
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "cloud_impl.hpp"
#include "devcloud/certificates.hpp"
#include "link/dial.hpp"
#include "link/openssl.hpp"
#include "link/records.hpp"

namespace kestrel::devcloud {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using net::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto handshakeTimeout = 10s;
constexpr auto requestTimeout = 30s;
// A request body above this fails the read in converse, which ends the connection without an
// answer.
constexpr std::uint64_t requestBodyLimit = 64 * 1024;

// Uses the overload with an error code because the peer may already be gone, in which case the
// other one would throw.
std::string endpointText(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "unknown peer";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Without a question mark find returns npos and the whole target is kept; "/agent/data?x=1" gives
// "/agent/data". The result is a view into the target, so converse copies it before it moves the
// request on.
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

// The address is read before the socket is moved into ws, which relies on remote being declared
// ahead of ws. Kept as text, it can still be logged after the socket has closed.
Connection::Connection(tcp::socket socket, ssl::context& tls)
    : remote(endpointText(socket)), ws(std::move(socket), tls) {}

// Closes the TCP socket directly, with no WebSocket or TLS farewell; operations still pending on
// it complete with an error.
void Connection::close() { beast::get_lowest_layer(ws).close(); }

// Turns a cancelled context into a close. It belongs on the executor of the object it closes,
// since sockets and acceptors may not be used from two threads at once.
net::awaitable<void> closeWhenDone(link::ContextPtr ctx, std::function<void()> close) {
  co_await link::waitDone(ctx);
  close();
}

link::Error Cloud::Impl::setupTls() {
  boost::system::error_code ec;
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                  ec);
  if (ec) return link::Error::fromCode(ec, "TLS options");
  tls.use_certificate_chain(net::buffer(pki.serverCertPem), ec);
  if (ec) return link::Error::fromCode(ec, "server certificate");
  tls.use_private_key(net::buffer(pki.serverKeyPem), ssl::context::pem, ec);
  if (ec) return link::Error::fromCode(ec, "server key");
  // This makes the CA one that client certificates are verified against; the client CA list below
  // only tells clients which issuer to pick a certificate from.
  tls.add_certificate_authority(net::buffer(pki.caCertPem), ec);
  if (ec) return link::Error::fromCode(ec, "CA certificate");
  SSL_CTX* ctx = tls.native_handle();
  {
    auto bio = link::ossl::memoryBio(pki.caCertPem);
    link::ossl::Cert caCert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!caCert || SSL_CTX_add_client_CA(ctx, caCert.get()) != 1) {
      return link::ossl::lastError("client CA list");
    }
  }
  // Every connection makes a full handshake, so every client certificate is
  // verified afresh and never taken over from a resumed session.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // The option turns off tickets for TLS 1.2; TLS 1.3 would still send some, so their number is
  // set to zero as well.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 0);
  static const unsigned char sessionContext[] = "kestrel-devcloud";
  // The size leaves out the terminating zero, giving 16 bytes; OpenSSL allows up to 32.
  SSL_CTX_set_session_id_context(ctx, sessionContext, sizeof sessionContext - 1);
  // Ask for a client certificate but let the handshake finish without one,
  // or with one that does not verify: enrollment shares this port, and the
  // HTTP layer answers an unverified device with 403 and a log line.
  tls.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return link::Error::fromCode(ec, "TLS verify mode");
  // Returning true lets the handshake go on, but the verification error stays recorded in the
  // session, where identify reads it. That check is therefore what decides whether a certificate
  // counts.
  tls.set_verify_callback([](bool, ssl::verify_context&) { return true; }, ec);
  if (ec) return link::Error::fromCode(ec, "TLS verify callback");
  return {};
}

// Opens the port on the loopback address only and starts the accept loop. A failure at any step is
// returned before anything is spawned.
link::Error Cloud::Impl::listen() {
  auto a = std::make_shared<tcp::acceptor>(net::make_strand(io));
  boost::system::error_code ec;
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), options.port);
  if (a->open(ep.protocol(), ec); ec) return link::Error::fromCode(ec, "listen");
  if (a->set_option(net::socket_base::reuse_address(true), ec); ec) {
    return link::Error::fromCode(ec, "listen");
  }
  if (options.receiveBufferBytes > 0) {
    // Set on the listening socket before it listens, so that accepted connections start out with
    // this size.
    a->set_option(net::socket_base::receive_buffer_size(options.receiveBufferBytes), ec);
    if (ec) return link::Error::fromCode(ec, "listen");
  }
  if (a->bind(ep, ec); ec) {
    return link::Error::fromCode(ec, "listen on 127.0.0.1:" + std::to_string(options.port));
  }
  if (a->listen(net::socket_base::max_listen_connections, ec); ec) {
    return link::Error::fromCode(ec, "listen");
  }
  // With options.port at 0 the system picks a free port, so the real one is read back here.
  port = a->local_endpoint().port();
  auto ctx = link::Context::childOf(root);
  auto ex = a->get_executor();
  spawn(ex, acceptConnections(a, ctx));
  // Runs on the acceptor's strand, so the close cannot overlap with the start of another accept.
  // Both tasks share ownership of the acceptor.
  spawn(ex, closeWhenDone(ctx, [a] {
          boost::system::error_code ignored;
          a->close(ignored);
        }));
  return {};
}

net::awaitable<void> Cloud::Impl::acceptConnections(std::shared_ptr<tcp::acceptor> a,
                                                    link::ContextPtr ctx) {
  while (!ctx->done()) {
    // Each connection gets a strand of its own: its coroutines never run at the same time, while
    // separate connections can run in parallel.
    auto [ec, socket] = co_await a->async_accept(net::any_io_executor(net::make_strand(io)),
                                                 net::as_tuple(net::use_awaitable));
    if (ec) {
      // After a shutdown the accept fails because the acceptor was closed, so this is no error to
      // log.
      if (ctx->done()) break;
      log("Accept failed: " + ec.message());
      // Out of descriptors, say: give the other connections time to end.
      co_await link::sleepFor(ctx, 100ms);
      continue;
    }
    link::tuneSocket(socket, link::Peer::local);
    auto c = std::make_shared<Connection>(std::move(socket), tls);
    spawn(c->ws.get_executor(), serveConnection(c));
  }
  ctx->cancel();
}

net::awaitable<void> Cloud::Impl::serveConnection(std::shared_ptr<Connection> c) {
  using namespace net::experimental::awaitable_operators;
  // Must be set before the tasks are made, because closeWhenDone receives its context at the call.
  c->ctx = link::Context::childOf(root);
  // The tasks are made outside the co_await expression: g++ 12 destroys a
  // temporary closure made inside one twice.
  auto work = converse(c);
  auto watcher = closeWhenDone(c->ctx, [c] { c->close(); });
  // Returns only when the conversation is over and the socket closed. The watcher waits for the
  // context, so converse has to cancel it on every normal way out.
  co_await (std::move(work) && std::move(watcher));
}

// Returns true when the connection can take another request: the write succeeded and keepAlive was
// asked for. The content type follows from the body, where a leading brace means JSON.
net::awaitable<bool> Cloud::Impl::respond(std::shared_ptr<Connection> c, int status,
                                          std::string body, bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::server, "kestrel-devcloud");
  res.set(http::field::content_type,
          body.empty() || body.front() != '{' ? "text/plain; charset=utf-8" : "application/json");
  res.keep_alive(keepAlive);
  res.body() = std::move(body);
  res.prepare_payload();
  // Gives the write its own 30 seconds instead of what the read left over.
  beast::get_lowest_layer(c->ws).expires_after(requestTimeout);
  auto [ec, n] =
      co_await http::async_write(c->ws.next_layer(), res, net::as_tuple(net::use_awaitable));
  co_return !ec && keepAlive;
}

// Fills in either deviceId or refusal, so callers test refusal first. The certificate text is set
// whenever a certificate was presented, even a refused one.
PeerIdentity Cloud::Impl::identify(Connection& c) const {
  PeerIdentity who;
  SSL* ssl = c.ws.next_layer().native_handle();
  X509* cert = SSL_get0_peer_certificate(ssl);
  // This has to come before the verify result, which OpenSSL reports as OK when the peer sent no
  // certificate at all.
  if (cert == nullptr) {
    who.refusal = "no client certificate";
    return who;
  }
  who.certPem = toPem(cert);
  long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    who.refusal =
        std::string("client certificate not verified: ") + X509_verify_cert_error_string(verified);
    return who;
  }
  const std::string print = fingerprint(cert);
  std::lock_guard lock(mutex);
  if (const auto* d = registry.byFingerprint(print)) {
    who.deviceId = d->DeviceID;
    return who;
  }
  // Reached only when the fingerprint lookup found no device; the scan just gives the refusal a
  // more exact reason.
  for (const auto& d : registry.state().Devices) {
    if (d.Fingerprint == print && d.State == deviceDecommissioned) {
      who.refusal = "device " + d.DeviceID + " was decommissioned";
      return who;
    }
  }
  who.refusal = "the client certificate belongs to no enrolled device";
  return who;
}

// The caller holds mutex. Each scripted status is used once, in order, and 0 means serve as usual:
// a queue of 503 and 403 gives 503, then 403, then 0.
int Cloud::Impl::takeRefusal(std::deque<int>& refusals) {
  if (refusals.empty()) return 0;
  int status = refusals.front();
  refusals.pop_front();
  return status;
}

net::awaitable<void> Cloud::Impl::converse(std::shared_ptr<Connection> c) {
  auto& lowest = beast::get_lowest_layer(c->ws);
  lowest.expires_after(handshakeTimeout);
  auto [hec] = co_await c->ws.next_layer().async_handshake(ssl::stream_base::server,
                                                           net::as_tuple(net::use_awaitable));
  if (hec) {
    if (!c->ctx->done()) log("TLS handshake with " + c->remote + " failed: " + hec.message());
    // Without this the watcher in serveConnection would wait on, and the connection would be kept
    // open.
    c->ctx->cancel();
    co_return;
  }
  // Declared outside the loop because a read may already bring in bytes of the next request, which
  // the next round must find here.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each round makes a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(requestBodyLimit);
    lowest.expires_after(requestTimeout);
    auto [rec, n] = co_await http::async_read(c->ws.next_layer(), buffer, parser,
                                              net::as_tuple(net::use_awaitable));
    // Covers the client hanging up, a passed deadline, malformed HTTP and an oversized body alike;
    // none of them gets an answer.
    if (rec) break;
    HttpRequest req = parser.release();
    const std::string path(pathOf(req.target()));
    if (path == "/agent/control") {
      co_await serveControl(c, std::move(req));
      // Once the handler returns, the connection has either been a WebSocket or been answered as
      // not to be kept alive, so no further request is read.
      break;
    }
    if (path == "/agent/data") {
      co_await serveData(c, std::move(req));
      break;
    }
    if (path != "/api/v1/device-activations") {
      if (!co_await respond(c, 404, "not found\n", req.keep_alive())) break;
      continue;
    }
    if (req.method() != http::verb::post) {
      if (!co_await respond(c, 405, "POST required\n", req.keep_alive())) break;
      continue;
    }
    ActivationOutcome outcome;
    auto request = link::decodeFile<ActivationRequest>(req.body());
    if (!request) {
      outcome.status = 400;
      outcome.logLine = "Activation refused: unreadable request from " + c->remote + ": " +
                        request.error().message();
    } else {
      // Activation and saving share one lock, so no other change to the registry comes between
      // them, and the state is saved before the device gets its answer. The lock ends before the
      // next co_await.
      std::lock_guard lock(mutex);
      outcome = registry.activate(*request, *ca);
      if (outcome.changed) saveState();
    }
    log(outcome.logLine);
    // The device learns only the kind of failure from the body; the details go to the log line.
    std::string body = outcome.status == 200   ? link::encodeJSON(outcome.identity)
                       : outcome.status == 403 ? "activation refused\n"
                                               : "activation failed\n";
    if (!co_await respond(c, outcome.status, std::move(body), req.keep_alive())) break;
  }
  c->ctx->cancel();
}

}  // namespace kestrel::devcloud
