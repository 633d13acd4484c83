// Certificate fingerprints and PEM text on OpenSSL.
#include "devcloud/certificates.hpp"

#include <openssl/pem.h>

#include "link/hex.hpp"
#include "link/openssl.hpp"

namespace kestrel::devcloud {

// Turns certificates into two text forms: a SHA-256 fingerprint in hex, and PEM. FingerprintPem
// parses PEM text first and then takes the same path as Fingerprint.
std::string Fingerprint(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert, EVP_sha256(), digest, &n) != 1) return {};
  // Only the n bytes OpenSSL wrote are encoded, 32 for SHA-256, not the whole EVP_MAX_MD_SIZE
  // buffer.
  return link::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), n));
}

link::Result<std::string> FingerprintPem(std::string_view pem) {
  auto bio = link::ossl::MemoryBio(pem);
  link::ossl::Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return link::ossl::LastError("parse certificate");
  return Fingerprint(cert.get());
}

std::string ToPem(X509* cert) {
  link::ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), cert)) return {};
  return link::ossl::BioText(bio.get());
}

}  // namespace kestrel::devcloud
