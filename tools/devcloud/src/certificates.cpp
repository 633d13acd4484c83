// Certificate fingerprints and PEM text on OpenSSL.
#include "devcloud/certificates.hpp"

#include <openssl/pem.h>

#include "link/openssl.hpp"

namespace kestrel::devcloud {

std::string fingerprint(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &n) != 1) return {};
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(digits[digest[i] >> 4]);
    out.push_back(digits[digest[i] & 0x0f]);
  }
  return out;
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
