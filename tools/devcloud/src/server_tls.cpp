// Server certificate, client CA list, no session resumption.
#include "server_tls.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "link/openssl.hpp"

namespace kestrel::devcloud {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;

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
    auto bio = link::ossl::memoryBio(pki.caCertPem);
    link::ossl::Cert caCert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!caCert || SSL_CTX_add_client_CA(ctx, caCert.get()) != 1) {
      return link::ossl::lastError("client CA list");
    }
  }
  // Every connection makes a full handshake, so every client certificate is
  // verified afresh and never taken over from a resumed session.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 0);
  static const unsigned char sessionContext[] = "kestrel-devcloud";
  SSL_CTX_set_session_id_context(ctx, sessionContext, sizeof sessionContext - 1);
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
