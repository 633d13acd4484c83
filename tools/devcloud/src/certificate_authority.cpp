// The throw-away PKI on OpenSSL 3.
#include "devcloud/certificate_authority.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "link/base64.hpp"
#include "link/openssl.hpp"

namespace kestrel::devcloud {

using link::Error;
using link::Result;
namespace ossl = link::ossl;

namespace {

// Generates keys, issues X.509 certificates and signs data, with keys and certificates crossing
// the interface as PEM text. CertificateAuthority keeps just its own PEM pair: create() makes a
// self-signed one, load() takes an existing one, and each issuing method parses it anew, so no
// OpenSSL object is shared between calls. Every certificate is built by makeCert, which fills in
// serial, validity, names, key and extensions before it signs. SignBase64 and
// CertificateCommonName work without a CA.
Result<ossl::Pkey> newKey(KeyKind kind) {
  EVP_PKEY* k = nullptr;
  switch (kind) {
    // The bit count is a variadic argument that OpenSSL reads as size_t, so a plain int would have
    // the wrong type.
    case KeyKind::rsa2048: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}); break;
    case KeyKind::rsa1024: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}); break;
    case KeyKind::rsa512: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{512}); break;
    case KeyKind::ecP256: k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); break;
  }
  if (k == nullptr) return ossl::LastError("generate key");
  return ossl::Pkey(k);
}

// No cipher is passed, so the PEM holds the private key unencrypted.
Result<std::string> encodeKey(EVP_PKEY* k) {
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr)) {
    return ossl::LastError("encode key");
  }
  return ossl::BioText(bio.get());
}

Result<std::string> encodeCert(X509* c) {
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), c)) return ossl::LastError("encode certificate");
  return ossl::BioText(bio.get());
}

// Expects an unencrypted private key; with no callback given, OpenSSL would ask for a passphrase
// on the terminal.
Result<ossl::Pkey> parseKey(std::string_view pem) {
  auto bio = ossl::MemoryBio(pem);
  ossl::Pkey k(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!k) return ossl::LastError("parse key");
  return k;
}

Result<ossl::Cert> parseCert(std::string_view pem) {
  auto bio = ossl::MemoryBio(pem);
  ossl::Cert c(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!c) return ossl::LastError("parse certificate");
  return c;
}

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context names
// issuer and subject so that computed values work: "hash" is derived from the subject's public
// key.
Error addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return ossl::LastError("certificate extension");
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the original is freed whether or not adding succeeded.
  X509_EXTENSION_free(ext);
  if (!ok) return ossl::LastError("certificate extension");
  return {};
}

// A certificate for pubkey, signed by signer; self-signed when issuer is null.
Result<ossl::Cert> makeCert(EVP_PKEY* pubkey, X509_NAME* subject, X509* issuer, EVP_PKEY* signer,
                            const Validity& validity,
                            const std::vector<std::pair<int, std::string>>& extensions) {
  ossl::Cert cert(X509_new());
  if (!cert) return ossl::LastError("new certificate");
  X509_set_version(cert.get(), X509_VERSION_3);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // DER integers are signed, so the top bit is cleared to keep the serial positive within 16
  // bytes: a first byte of 0x9c becomes 0x1c.
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, ossl::Deleter<BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  // Both limits are offsets in seconds from the current time; a negative one lies in the past.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(validity.notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validity.notAfter.count()));
  X509_set_subject_name(cert.get(), subject);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
  X509_set_pubkey(cert.get(), pubkey);
  // Must follow the setting of the public key, from which the subject key identifier is computed.
  // A self-signed certificate serves as its own issuer here.
  for (const auto& [nid, value] : extensions) {
    if (auto e = addExtension(cert.get(), issuer ? issuer : cert.get(), nid, value)) return e;
  }
  // The signature covers everything set above, so signing comes last; a later change would
  // invalidate it.
  if (X509_sign(cert.get(), signer, EVP_sha256()) <= 0) return ossl::LastError("sign certificate");
  return cert;
}

// An empty text gives a name without entries, not an entry with an empty value.
ossl::Name commonNameOnly(const std::string& cn) {
  ossl::Name name(X509_NAME_new());
  if (!cn.empty()) {
    X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.data()),
                               static_cast<int>(cn.size()), -1, 0);
  }
  return name;
}

}  // namespace

Result<std::string> GenerateKeyPem(KeyKind kind) {
  auto k = newKey(kind);
  if (!k) return k.error();
  return encodeKey(k->get());
}

Result<CertificateAuthority> CertificateAuthority::create(std::string commonName) {
  auto key = newKey(KeyKind::rsa2048);
  if (!key) return key.error();
  auto name = commonNameOnly(commonName);
  // Starting an hour back lets a peer whose clock is up to an hour slow accept the certificate.
  // The end lies 3650 days, or 315,360,000 seconds, ahead.
  Validity validity{std::chrono::seconds(-3600), std::chrono::hours(24 * 3650)};
  // A null issuer together with the CA's own key as signer makes it self-signed. Verifiers need
  // CA:TRUE and keyCertSign to accept certificates issued under it.
  auto cert = makeCert(key->get(), name.get(), nullptr, key->get(), validity,
                       {{NID_basic_constraints, "critical,CA:TRUE"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_subject_key_identifier, "hash"}});
  if (!cert) return cert.error();
  CertificateAuthority ca;
  auto c = encodeCert(cert->get());
  auto k = encodeKey(key->get());
  if (!c) return c.error();
  if (!k) return k.error();
  ca.ca_ = CertifiedKey{std::move(*c), std::move(*k)};
  return ca;
}

Result<CertificateAuthority> CertificateAuthority::load(std::string certPem, std::string keyPem) {
  // Both texts are parsed only to report unreadable input now and not at the first certificate;
  // the PEM itself is what is kept.
  if (auto c = parseCert(certPem); !c) return c.error();
  if (auto k = parseKey(keyPem); !k) return k.error();
  CertificateAuthority ca;
  ca.ca_ = CertifiedKey{std::move(certPem), std::move(keyPem)};
  return ca;
}

Result<CertifiedKey> CertificateAuthority::issueServer(KeyKind kind,
                                                       std::vector<std::string> dnsNames,
                                                       std::vector<std::string> ipAddresses,
                                                       Validity validity) const {
  auto key = newKey(kind);
  if (!key) return key.error();
  auto caCert = parseCert(ca_.certPem);
  auto caKey = parseKey(ca_.keyPem);
  if (!caCert) return caCert.error();
  if (!caKey) return caKey.error();
  // Appended piece by piece: g++ 12 at -O2 misreads the bound of a
  // "text" + std::string temporary here as larger than any object
  // (-Wstringop-overflow).
  std::string san;
  auto addName = [&san](std::string_view kind, const std::string& value) {
    if (!san.empty()) san += ',';
    san.append(kind).append(value);
  };
  for (const auto& d : dnsNames) addName("DNS:", d);
  for (const auto& ip : ipAddresses) addName("IP:", ip);
  std::vector<std::pair<int, std::string>> ext = {{NID_basic_constraints, "critical,CA:FALSE"},
                                                  {NID_ext_key_usage, "serverAuth"}};
  if (!san.empty()) ext.emplace_back(NID_subject_alt_name, san);
  // With addresses only, the common name falls back to "server"; the names to be matched are in
  // the alternative names.
  auto name = commonNameOnly(dnsNames.empty() ? "server" : dnsNames.front());
  auto cert = makeCert(key->get(), name.get(), caCert->get(), caKey->get(), validity, ext);
  if (!cert) return cert.error();
  auto c = encodeCert(cert->get());
  auto k = encodeKey(key->get());
  if (!c) return c.error();
  if (!k) return k.error();
  return CertifiedKey{std::move(*c), std::move(*k)};
}

Result<CertifiedKey> CertificateAuthority::issueLocalServer(KeyKind kind) const {
  return issueServer(kind, {"localhost"}, {"127.0.0.1"});
}

// Makes a fresh key and passes it through certifyKey, so such certificates have the same form as
// those for a key supplied by the caller.
Result<CertifiedKey> CertificateAuthority::issueClient(KeyKind kind, std::string commonName,
                                                       Validity validity) const {
  auto k = GenerateKeyPem(kind);
  if (!k) return k.error();
  auto c = certifyKey(*k, std::move(commonName), validity);
  if (!c) return c.error();
  return CertifiedKey{std::move(*c), std::move(*k)};
}

// Takes a private key but puts only its public half into the certificate. The clientAuth usage
// marks it for the client side of TLS.
Result<std::string> CertificateAuthority::certifyKey(std::string_view keyPemText,
                                                     std::string commonName,
                                                     Validity validity) const {
  auto key = parseKey(keyPemText);
  if (!key) return key.error();
  auto caCert = parseCert(ca_.certPem);
  auto caKey = parseKey(ca_.keyPem);
  if (!caCert) return caCert.error();
  if (!caKey) return caKey.error();
  auto name = commonNameOnly(commonName);
  auto cert =
      makeCert(key->get(), name.get(), caCert->get(), caKey->get(), validity,
               {{NID_basic_constraints, "critical,CA:FALSE"}, {NID_ext_key_usage, "clientAuth"}});
  if (!cert) return cert.error();
  return encodeCert(cert->get());
}

// The subject is copied from the request unchanged, so a caller who cares about the name must
// check it. Extensions asked for in the request are ignored; the fixed ones below keep the result
// from being a CA.
Result<std::string> CertificateAuthority::signRequest(std::string_view csrPem,
                                                      Validity validity) const {
  auto bio = ossl::MemoryBio(csrPem);
  ossl::Req req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  if (!req) return ossl::LastError("parse request");
  ossl::Pkey pub(X509_REQ_get_pubkey(req.get()));
  if (!pub) return ossl::LastError("request key");
  // Shows that the requester holds the private key. Comparing with 1 catches both a wrong
  // signature (0) and an internal error (negative).
  if (X509_REQ_verify(req.get(), pub.get()) != 1) return ossl::LastError("request signature");
  auto caCert = parseCert(ca_.certPem);
  auto caKey = parseKey(ca_.keyPem);
  if (!caCert) return caCert.error();
  if (!caKey) return caKey.error();
  auto cert = makeCert(
      pub.get(), X509_REQ_get_subject_name(req.get()), caCert->get(), caKey->get(), validity,
      {{NID_basic_constraints, "critical,CA:FALSE"}, {NID_ext_key_usage, "clientAuth"}});
  if (!cert) return cert.error();
  return encodeCert(cert->get());
}

Result<std::string> SignBase64(std::string_view keyPemText, std::string_view data) {
  auto key = parseKey(keyPemText);
  if (!key) return key.error();
  ossl::MdCtx md(EVP_MD_CTX_new());
  if (EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key->get(), nullptr) !=
      1) {
    return ossl::LastError("sign");
  }
  std::size_t len = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // With no buffer this call only reports the largest possible size; the second call signs and
  // sets len to the real one.
  if (EVP_DigestSign(md.get(), nullptr, &len, bytes, data.size()) != 1) {
    return ossl::LastError("sign");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes,
                     data.size()) != 1) {
    return ossl::LastError("sign");
  }
  // An ECDSA signature varies in length: for P-256 the buffer is 72 bytes and the result often 70
  // or 71, so unused zero bytes would otherwise be encoded too. RSA fills its buffer exactly.
  sig.resize(len);
  return link::EncodeBase64(sig);
}

Result<std::string> CertificateCommonName(std::string_view pem) {
  auto cert = parseCert(pem);
  if (!cert) return cert.error();
  X509_NAME* name = X509_get_subject_name(cert->get());
  // Searching after index -1 begins at the first entry. When there are several common names the
  // first is used; when there is none the result is an empty string, not an error.
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return std::string();
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  // Copied by length, because an ASN.1 string may contain zero bytes; its encoding is not
  // converted.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

}  // namespace kestrel::devcloud
