// A connection's HTTP answers and its peer's certificate.
#include "connection.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>

#include <chrono>

#include "devcloud/certificates.hpp"

namespace kestrel::devcloud {

namespace net = boost::asio;
namespace http = boost::beast::http;
using net::ip::tcp;

namespace {

// Wraps a TLS stream as a connection with one deadline, writes HTTP answers on it and reads the
// peer's certificate. When the deadline fires it calls close, which aborts the socket. respond
// arms it for 30 seconds and leaves it armed, so the next expireAfter, expireNever or close
// decides what follows.
constexpr auto responseTimeout = std::chrono::seconds(30);

}  // namespace

// The error_code overload keeps a peer that has already gone from throwing here, and so out of
// Connection's constructor.
std::string remoteText(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "unknown peer";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// remote must be declared before ws, since it reads the stream that ws then takes over; deadline_
// must follow ws, whose executor it uses.
Connection::Connection(link::TlsStream stream, link::ContextPtr context)
    : remote(remoteText(stream.next_layer())),
      ws(std::move(stream)),
      ctx(std::move(context)),
      // The deadline dies with the connection, so its action may hold this.
      deadline_(link::Deadline::make(ws.get_executor(), [this] { close(); })) {
  deadline_->pending(true);
}

void Connection::close() {
  deadline_->disarm();
  link::AbortSocket(ws);
}

void Connection::expireAfter(std::chrono::steady_clock::duration d) { deadline_->arm(d); }

void Connection::expireNever() { deadline_->disarm(); }

net::awaitable<bool> Connection::respond(int status, std::string body, bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::server, "kestrel-devcloud");
  res.set(http::field::content_type,
          body.empty() || body.front() != '{' ? "text/plain; charset=utf-8" : "application/json");
  res.keep_alive(keepAlive);
  res.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is in place.
  res.prepare_payload();
  expireAfter(responseTimeout);
  auto [ec, n] =
      co_await http::async_write(ws.next_layer(), res, net::as_tuple(net::use_awaitable));
  // True only when the write succeeded and the caller asked to keep the connection.
  co_return !ec && keepAlive;
}

PeerCertificate Connection::peerCertificate() {
  PeerCertificate out;
  SSL* ssl = ws.next_layer().native_handle();
  X509* cert = SSL_get0_peer_certificate(ssl);
  // Checked first because the verify result is also X509_V_OK when the peer sent no certificate.
  // The pointer is borrowed from the TLS session and must not be freed.
  if (cert == nullptr) {
    out.problem = "no client certificate";
    return out;
  }
  // The PEM is filled in even if verification then fails; the fingerprint is set only for a
  // verified certificate.
  out.pem = ToPem(cert);
  long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    out.problem =
        std::string("client certificate not verified: ") + X509_verify_cert_error_string(verified);
    return out;
  }
  out.fingerprint = Fingerprint(cert);
  return out;
}

}  // namespace kestrel::devcloud
