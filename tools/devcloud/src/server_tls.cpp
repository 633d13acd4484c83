// Server certificate, client CA list, session tickets and the cipher order.
#include "server_tls.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "link/openssl.hpp"
#include "session_store.hpp"

namespace kestrel::devcloud {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {
// Sessions kept for resumption, about one per device: a few KiB each.
constexpr long sessionStoreSize = 4096;
}  // namespace

link::Error configureServerTls(ssl::context& tls, const Pki& pki) {
  boost::system::error_code ec;
  tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                  ec);
  if (ec) return link::Error::fromCode(ec, "TLS options");
  tls.use_certificate_chain(net::buffer(pki.serverCertPem), ec);
  if (ec) return link::Error::fromCode(ec, "server certificate");
  tls.use_private_key(net::buffer(pki.serverKeyPem), ssl::context::pem, ec);
  if (ec) return link::Error::fromCode(ec, "server key");
  tls.add_certificate_authority(net::buffer(pki.caCertPem), ec);
  if (ec) return link::Error::fromCode(ec, "CA certificate");
  SSL_CTX* ctx = tls.native_handle();
  {
    auto bio = link::ossl::MemoryBio(pki.caCertPem);
    link::ossl::Cert caCert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!caCert || SSL_CTX_add_client_CA(ctx, caCert.get()) != 1) {
      return link::ossl::LastError("client CA list");
    }
  }
  // Tickets let a device resume its session on every data channel it opens
  // after its control channel, which saves both ends the certificate work of
  // a full handshake. A resumed session keeps the client certificate it was
  // made with, and every connection is still mapped to its device (and
  // refused when the device is no longer enrolled) by that certificate.
  // The tickets name sessions kept here rather than carry them: a ticket
  // that carries its session costs the server a parse of the client
  // certificate each time one is made and each time one is used, most of a
  // resumed handshake's work. One ticket per connection (the device offers
  // only the newest, so the store keeps only that one: session_store.hpp);
  // the store is bounded, the oldest session going first, and a session
  // lives for OpenSSL's default of two hours.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(ctx, sessionStoreSize);
  if (auto e = keepOneSessionPerDevice(ctx)) return e;
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  if (SSL_CTX_set_num_tickets(ctx, 1) != 1) return link::ossl::LastError("session tickets");
  static const unsigned char sessionContext[] = "kestrel-devcloud";
  SSL_CTX_set_session_id_context(ctx, sessionContext, sizeof sessionContext - 1);
  // AES-128-GCM first: the cheapest suite for the device on every CPU with
  // AES instructions; the client's list still decides what is possible.
  if (SSL_CTX_set_ciphersuites(
          ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256") != 1) {
    return link::ossl::LastError("TLS 1.3 cipher suites");
  }
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Ask for a client certificate but let the handshake finish without one,
  // or with one that does not verify: the HTTP layer answers an unverified
  // device with 403 and a log line.
  tls.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return link::Error::fromCode(ec, "TLS verify mode");
  tls.set_verify_callback([](bool, ssl::verify_context&) { return true; }, ec);
  if (ec) return link::Error::fromCode(ec, "TLS verify callback");
  return {};
}

}  // namespace kestrel::devcloud
