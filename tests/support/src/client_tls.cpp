// Test TLS client settings.
#include "testsupport/client_tls.hpp"

#include <openssl/ssl.h>

namespace kestrel::testsupport {

namespace net = boost::asio;

link::Result<std::shared_ptr<net::ssl::context>> clientTLS(std::string_view caPem,
                                                           const devcloud::CertifiedKey* client) {
  auto tls = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
  if (SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION) != 1) {
    return link::Error::plain("set minimum TLS version");
  }
  boost::system::error_code ec;
  tls->set_verify_mode(net::ssl::verify_peer);
  tls->add_certificate_authority(net::buffer(caPem.data(), caPem.size()), ec);
  if (ec) return link::Error::fromCode(ec, "CA");
  if (client != nullptr) {
    tls->use_certificate_chain(net::buffer(client->certPem), ec);
    if (ec) return link::Error::fromCode(ec, "client certificate");
    tls->use_private_key(net::buffer(client->keyPem), net::ssl::context::pem, ec);
    if (ec) return link::Error::fromCode(ec, "client key");
  }
  return tls;
}

}  // namespace kestrel::testsupport
