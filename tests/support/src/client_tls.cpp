// Test TLS client settings, made by the agent's own TLS function from PEM
// files written for the occasion, so tests dial exactly as the agent does.
#include "testsupport/client_tls.hpp"

#include "link/tls.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrel::testsupport {

namespace net = boost::asio;

link::Result<std::shared_ptr<net::ssl::context>> ClientTLS(std::string_view caPem,
                                                           const devcloud::CertifiedKey* client) {
  TempDir dir;
  WriteText(dir.file("ca.pem"), std::string(caPem));
  if (client == nullptr) return link::TLS(dir.file("ca.pem"), "", "");
  WriteText(dir.file("device.pem"), client->certPem);
  WriteText(dir.file("device.key"), client->keyPem);
  return link::TLS(dir.file("ca.pem"), dir.file("device.pem"), dir.file("device.key"));
}

}  // namespace kestrel::testsupport
