// The reference cloud's certificate authority, made with OpenSSL at run
// time: a CA, server certificates for 127.0.0.1 and localhost with RSA or
// ECDSA keys, client certificates, and signing of a device's certificate
// request. The tests use it for their own peers too.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "link/error.hpp"

namespace kestrel::devcloud {

enum class KeyKind { rsa2048, rsa1024, rsa512, ecP256 };

// A certificate (PEM, leaf first) with its private key (PEM, PKCS #8).
struct CertifiedKey {
  std::string certPem;
  std::string keyPem;
};

// Validity relative to now; negative offsets lie in the past.
struct Validity {
  std::chrono::seconds notBefore{-3600};
  std::chrono::seconds notAfter{std::chrono::hours(24 * 365)};
};

// A new private key as PKCS #8 PEM.
link::Result<std::string> GenerateKeyPem(KeyKind kind);

class CertificateAuthority {
 public:
  // A self-signed CA with an RSA key.
  static link::Result<CertificateAuthority> create(std::string commonName = "kestrel test CA");
  // Loads a CA made earlier (its certificate and key PEM).
  static link::Result<CertificateAuthority> load(std::string certPem, std::string keyPem);

  const std::string& certPem() const noexcept { return ca_.certPem; }
  const std::string& keyPem() const noexcept { return ca_.keyPem; }

  // A server certificate naming the given DNS names and IP addresses.
  link::Result<CertifiedKey> issueServer(KeyKind kind, std::vector<std::string> dnsNames,
                                         std::vector<std::string> ipAddresses,
                                         Validity validity = {}) const;
  // A server certificate for 127.0.0.1 and localhost.
  link::Result<CertifiedKey> issueLocalServer(KeyKind kind = KeyKind::rsa2048) const;
  // A client certificate for a new key of the given kind.
  link::Result<CertifiedKey> issueClient(KeyKind kind, std::string commonName,
                                         Validity validity = {}) const;
  // Signs a PEM certificate request; the certificate keeps the request's subject and key.
  link::Result<std::string> signRequest(std::string_view csrPem, Validity validity = {}) const;
  // A certificate for an existing private key (PEM), e.g. to pair with a device key.
  link::Result<std::string> certifyKey(std::string_view keyPem, std::string commonName,
                                       Validity validity = {}) const;

 private:
  CertifiedKey ca_;
};

// RSASSA-PKCS1-v1_5 with SHA-256 over data, in standard Base64 with padding.
link::Result<std::string> SignBase64(std::string_view keyPem, std::string_view data);

// The subject commonName of a PEM certificate, for checks on who a peer is.
link::Result<std::string> CertificateCommonName(std::string_view certPem);

}  // namespace kestrel::devcloud
