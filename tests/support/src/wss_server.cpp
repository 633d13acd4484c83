// The test WebSocket server: what it records of each upgrade request, its
// refusals, and the handles on its connections, over the peers' shared core.
#include "testsupport/wss_server.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>

#include "peer_host.hpp"

namespace kestrel::testsupport {

// The options are set before the server starts and read without the lock afterwards; serve adds to
// handshakes while test threads copy them.
struct WssServer::Core : peer::Host {
  WssServerOptions options;
  // Under mu.
  std::vector<Handshake> handshakes;
};

struct WssConnection::State : peer::Channel {
  using Channel::Channel;
  // Filled in by serve before the channel is handed on, which is why handshake() reads it without
  // a lock.
  Handshake handshake;
};

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using net::ip::tcp;
using peer::Outgoing;
using Core = WssServer::Core;
using State = WssConnection::State;

// Empty when the client sent no certificate or its subject has no common name. The certificate is
// borrowed from ssl (get0), so it must not be freed here. Searching from -1 finds the first common
// name.
std::string clientCommonName(SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return {};
  X509_NAME* name = X509_get_subject_name(cert);
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

net::awaitable<void> serve(Core* core, tcp::socket socket) {
  auto token = net::as_tuple(net::use_awaitable);
  peer::PeerWebSocket ws(beast::tcp_stream(std::move(socket)), core->tls);
  auto req = co_await peer::readRequest(ws);
  if (!req) co_return;
  Handshake hs;
  hs.target = std::string(req->target());
  hs.headers = peer::headersOf(*req);
  // The request came over TLS, so the TLS handshake is over and the client's certificate, if any,
  // is known.
  hs.clientCommonName = clientCommonName(ws.next_layer().native_handle());
  {
    std::lock_guard lock(core->mu);
    // Recorded before the refusal and the upgrade, so refused requests are listed too. This is a
    // copy because hs is moved into the connection's state below.
    core->handshakes.push_back(hs);
  }

  // 0 means no refusal; any other value is sent as the HTTP status and the request never becomes a
  // WebSocket connection.
  if (core->options.refuseStatus != 0) {
    http::response<http::string_body> res;
    res.version(req->version());
    res.result(core->options.refuseStatus);
    res.set(http::field::content_type, "text/plain");
    res.body() = "refused";
    res.keep_alive(false);
    // Must follow the body: it sets Content-Length from it, 7 for "refused".
    res.prepare_payload();
    co_await http::async_write(ws.next_layer(), res, token);
    co_return;
  }

  // Takes the request already read; without it async_accept would wait for a second one.
  auto [acceptErr] = co_await ws.async_accept(*req, token);
  if (acceptErr) co_return;
  ws.auto_fragment(false);  // one frame per message; sendFrame makes fragments on purpose
  auto st = std::make_shared<State>(core->shared_from_this());
  st->handshake = std::move(hs);
  // Named, not {}: g++ 12 destroys a temporary made inside a co_await expression twice.
  std::function<void()> nothingMore;
  co_await peer::serveChannel(std::move(st), ws, std::move(nothingMore));
}

// fin matters to frames and code to close; the other kinds leave both at their defaults.
bool enqueue(const std::shared_ptr<State>& st, Outgoing::Kind kind, std::string payload,
             WaitLimit limit, bool fin = true, std::uint16_t code = 0) {
  return peer::enqueue(st, Outgoing{kind, std::move(payload), fin, code, nullptr}, limit);
}

}  // namespace

std::optional<std::string> Handshake::header(std::string_view name) const {
  // Copies the value, so the result outlives this Handshake; an absent header gives nullopt, an
  // empty one an empty string.
  if (const std::string* value = peer::findHeader(headers, name)) return *value;
  return std::nullopt;
}

const Handshake& WssConnection::handshake() const noexcept { return state_->handshake; }

bool WssConnection::sendBinary(std::string payload, WaitLimit limit) {
  return enqueue(state_, Outgoing::Kind::binary, std::move(payload), limit);
}

bool WssConnection::sendText(std::string payload, WaitLimit limit) {
  return enqueue(state_, Outgoing::Kind::text, std::move(payload), limit);
}

// With fin false the message stays open: "ab" with false, then "c" with true, reaches the peer as
// one message "abc".
bool WssConnection::sendFrame(std::string payload, bool fin, WaitLimit limit) {
  return enqueue(state_, Outgoing::Kind::frame, std::move(payload), limit, fin);
}

bool WssConnection::ping(WaitLimit limit) {
  return enqueue(state_, Outgoing::Kind::ping, {}, limit);
}

bool WssConnection::close(std::uint16_t code, WaitLimit limit) {
  return enqueue(state_, Outgoing::Kind::close, {}, limit, true, code);
}

std::optional<WsMessage> WssConnection::receive(WaitLimit limit) {
  return peer::receive(*state_, limit);
}

bool WssConnection::waitEnded(WaitLimit limit) { return peer::waitEnded(*state_, limit); }

std::optional<std::uint16_t> WssConnection::receivedCloseCode(WaitLimit limit) {
  // The result is dropped on purpose: after a timeout the code stored so far is still returned,
  // read under the lock because the session may be running.
  peer::waitEnded(*state_, limit);
  std::lock_guard lock(state_->host->mu);
  return state_->closeCode;
}

void WssConnection::pauseReading() {
  peer::onSession(state_, [](peer::Session& s) { s.paused = true; });
}

void WssConnection::resumeReading() {
  peer::onSession(state_, [](peer::Session& s) {
    // Cleared before the cancel, so that whatever the cancel wakes finds paused already false.
    s.paused = false;
    s.resume.cancel();
  });
}

void WssConnection::abort() {
  peer::onSession(state_, [](peer::Session& s) {
    error_code ignored;
    // Closes the TCP socket beneath TLS and WebSocket, so the peer gets neither a close frame nor
    // a TLS shutdown.
    beast::get_lowest_layer(s.ws).socket().close(ignored);
  });
}

// All TLS settings are made before core->start, since each connection takes its settings from the
// context when it is created. An error on the way returns before anything listens.
link::Result<std::unique_ptr<WssServer>> WssServer::start(WssServerOptions options) {
  auto core = std::make_shared<Core>();
  core->options = std::move(options);
  const WssServerOptions& o = core->options;
  if (auto err = core->useCertificate(o.certificate, "server")) return err;
  if (!o.clientCAPem.empty()) {
    error_code ec;
    core->tls.add_certificate_authority(net::buffer(o.clientCAPem), ec);
    if (ec) return link::Error::fromCode(ec, "client CA");
    // verify_peer alone would still let in a client that sends no certificate; the second flag
    // makes that handshake fail.
    core->tls.set_verify_mode(net::ssl::verify_peer | net::ssl::verify_fail_if_no_peer_cert);
  }
  // Resumption of a session with a client certificate needs a context name.
  if (o.sessionContext) {
    static const unsigned char name[] = "kestrel-test-wss";
    // sizeof counts the terminating NUL, so the name is 17 - 1 = 16 bytes long.
    SSL_CTX_set_session_id_context(core->tls.native_handle(), name, sizeof name - 1);
  }
  auto port =
      core->start([raw = core.get()](tcp::socket socket) { return serve(raw, std::move(socket)); });
  if (!port) return port.error();
  return std::unique_ptr<WssServer>(new WssServer(std::move(core), *port));
}

WssServer::WssServer(std::shared_ptr<Core> core, std::uint16_t port)
    : core_(std::move(core)), port_(port) {}

WssServer::~WssServer() { core_->stop(); }

std::string WssServer::cloudUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::optional<WssConnection> WssServer::accept(WaitLimit limit) {
  auto channel = core_->take(limit);
  if (!channel) return std::nullopt;
  // The cast holds because serve creates each channel as a State.
  return WssConnection(std::static_pointer_cast<State>(std::move(channel)));
}

std::vector<Handshake> WssServer::handshakes() const {
  std::lock_guard lock(core_->mu);
  return core_->handshakes;
}

std::size_t WssServer::connectionsAccepted() const {
  std::lock_guard lock(core_->mu);
  return core_->tcpAccepted;
}

}  // namespace kestrel::testsupport
