// Certificate fingerprints and PEM text on OpenSSL.
#include "devcloud/certificates.hpp"

#include <openssl/pem.h>

#include "link/hex.hpp"
#include "link/openssl.hpp"

namespace kestrel::devcloud {

std::string fingerprint(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &n) != 1) return {};
  return link::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), n));
}

link::Result<std::string> fingerprintPem(std::string_view pem) {
  auto bio = link::ossl::memoryBio(pem);
  link::ossl::Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return link::ossl::lastError("parse certificate");
  return fingerprint(cert.get());
}

std::string toPem(X509* cert) {
  link::ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), cert)) return {};
  return link::ossl::bioText(bio.get());
}

}  // namespace kestrel::devcloud
