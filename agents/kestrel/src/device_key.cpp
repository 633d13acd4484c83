// Device key generation and decoding, and the signing request, on OpenSSL 3.
#include "kestrel/device_key.hpp"

#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>

#include "link/pem.hpp"

namespace kestrel {
namespace {

namespace ossl = link::ossl;

// Makes a P-256 device key as PEM text, turns such text back into an OpenSSL key, and builds a PEM
// signing request signed with a key. Generation and decoding share one form, SEC 1 DER inside PEM,
// so what generateDeviceKey writes passes the opening check in decodeDeviceKey. Encoded output
// that OpenSSL allocates goes to an OwnedBytes, which frees it once the PEM text is built.
struct FreeBytes {
  void operator()(unsigned char* p) const noexcept { OPENSSL_free(p); }
};
using OwnedBytes = std::unique_ptr<unsigned char, FreeBytes>;

// Characters a PrintableString may hold.
bool printable(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// SEC 1's ECPrivateKey opens with version 1 and the scalar as an octet
// string, PKCS #8 with version 0 and an algorithm identifier. OpenSSL's
// "type-specific" decoder takes both, so the opening is checked first.
bool opensLikeSec1(std::string_view der) {
  if (der.size() < 2 || static_cast<unsigned char>(der[0]) != 0x30) return false;
  auto lengthByte = static_cast<unsigned char>(der[1]);
  // In the long form the low seven bits count the length bytes that follow: 0x77 gives a header of
  // 2, 0x81 one of 3.
  std::size_t header = 2 + ((lengthByte & 0x80) != 0 ? (lengthByte & 0x7f) : 0);
  // The size test comes first because substr throws when its start lies past the end.
  return der.size() >= header + 4 &&
         der.substr(header, 4) == std::string_view("\x02\x01\x01\x04", 4);
}

}  // namespace

link::Result<std::string> generateDeviceKey() {
  ossl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return ossl::LastError("generate device key");
  // "type-specific" is SEC 1 for EC: named curve and uncompressed public point.
  std::unique_ptr<OSSL_ENCODER_CTX, ossl::Deleter<OSSL_ENCODER_CTX_free>> ectx(
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr));
  unsigned char* der = nullptr;
  std::size_t len = 0;
  if (!ectx || OSSL_ENCODER_to_data(ectx.get(), &der, &len) != 1) {
    return ossl::LastError("encode device key");
  }
  OwnedBytes owned(der);
  return link::EncodePem("EC PRIVATE KEY", std::string_view(reinterpret_cast<char*>(der), len));
}

link::Result<ossl::Pkey> decodeDeviceKey(std::string_view content) {
  auto blocks = link::DecodePemBlocks(content);
  // Text without a PEM block gives a stopped error, unlike the plain ones below. Only the first
  // block is used, and its label is not checked.
  if (blocks.empty()) return link::Error::stopped("invalid device key");
  const std::string& der = blocks.front().Bytes;
  if (!opensLikeSec1(der)) return link::Error::plain("device key is not a SEC 1 EC private key");
  EVP_PKEY* key = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, ossl::Deleter<OSSL_DECODER_CTX_free>> dctx(
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "EC", EVP_PKEY_KEYPAIR, nullptr,
                                    nullptr));
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t len = der.size();
  if (!dctx || OSSL_DECODER_from_data(dctx.get(), &p, &len) != 1) {
    // The caller gets a fixed text, so OpenSSL's queued errors are dropped here, or a later
    // failure on this thread could report them.
    ERR_clear_error();
    return link::Error::plain("device key is not a SEC 1 EC private key");
  }
  return ossl::Pkey(key);
}

link::Result<std::string> createSigningRequest(EVP_PKEY* key, const std::string& serialNumber) {
  ossl::Req req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) {
    return ossl::LastError("signing request");
  }
  if (!serialNumber.empty()) {
    // "AB-12" goes in as a PrintableString, "AB_12" as UTF-8 because the underscore is outside
    // that set. An empty serial leaves the subject empty.
    int type = printable(serialNumber) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
    if (X509_NAME_add_entry_by_NID(X509_REQ_get_subject_name(req.get()), NID_commonName, type,
                                   reinterpret_cast<const unsigned char*>(serialNumber.data()),
                                   static_cast<int>(serialNumber.size()), -1, 0) != 1) {
      return ossl::LastError("signing request subject");
    }
  }
  if (X509_REQ_set_pubkey(req.get(), key) != 1) return ossl::LastError("signing request key");
  // The signature covers the subject and public key, so both are set before it. Success returns
  // the signature's length, not 1.
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) return ossl::LastError("sign request");
  unsigned char* der = nullptr;
  // Given a null pointer, i2d allocates the buffer itself, and the caller must free it.
  int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return ossl::LastError("encode signing request");
  OwnedBytes owned(der);
  return link::EncodePem("CERTIFICATE REQUEST", std::string_view(reinterpret_cast<char*>(der),
                                                                 static_cast<std::size_t>(len)));
}

}  // namespace kestrel
