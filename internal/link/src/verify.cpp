// Command verification: window and address checks, then RSASSA-PKCS1-v1_5
// with SHA-256 over the command's re-encoding.
#include "link/verify.hpp"

#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <chrono>

#include "link/base64.hpp"
#include "link/openssl.hpp"

namespace kestrel::link {
namespace {

// How far ahead of its expiry a command may be issued, in milliseconds.
constexpr std::int64_t maxLifetimeMillis = 60000;

// Verifiers below this size are refused: OpenSSL itself still accepts them.
constexpr int minKeyBits = 1024;

// Takes the finished SHA-256 digest, not the message. The default Error returned at the end means
// the signature matched.
Error verifySignature(EVP_PKEY* key, const std::string& digest, const std::string& signature) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return Error::plain("command verification key is not an RSA key");
  }
  if (EVP_PKEY_get_bits(key) < minKeyBits) {
    return Error::plain("command verification key is shorter than 1024 bits");
  }
  // An RSA signature is as long as the modulus: 256 bytes for a 2048-bit key.
  if (signature.size() != static_cast<std::size_t>(EVP_PKEY_get_size(key))) {
    return Error::plain("command signature length differs from the key's modulus length");
  }
  ossl::PkeyCtx pctx(EVP_PKEY_CTX_new(key, nullptr));
  // The padding and digest can be set only after the init call. Naming SHA-256 makes OpenSSL also
  // compare the digest algorithm recorded inside the signature.
  if (!pctx || EVP_PKEY_verify_init(pctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(pctx.get(), EVP_sha256()) != 1) {
    return ossl::LastError("command verification");
  }
  int ok = EVP_PKEY_verify(pctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                           signature.size(), reinterpret_cast<const unsigned char*>(digest.data()),
                           digest.size());
  // Only 1 is a match: 0 means a mismatch and a negative value an error, and both are refused.
  if (ok != 1) return ossl::LastError("command signature verification failed");
  return {};
}

}  // namespace

std::int64_t WallClockMillis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::floor<std::chrono::milliseconds>(since).count();
}

Error VerifyCommand(const std::string& deviceId, EVP_PKEY* key, Message msg,
                    const std::function<std::int64_t()>& nowMillis) {
  // The null test comes first because the rest dereference command. Both ends of the window are
  // included: at 1000000, expiries from 1000000 to 1060000 pass.
  const auto& command = msg.Command;
  if (!command || command->DeviceID != deviceId || command->ID.empty() ||
      command->ExpiresAt < nowMillis() || command->ExpiresAt > nowMillis() + maxLifetimeMillis) {
    return Error::plain("invalid control command");
  }

  // The signature covers these bytes, so EncodeJSON must reproduce exactly what the signer hashed;
  // a change in field order or spacing would make valid commands fail.
  std::string encoded = EncodeJSON(*command);
  // Sized beforehand, since EVP_Digest writes its 32 bytes straight into the string.
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  if (EVP_Digest(encoded.data(), encoded.size(), reinterpret_cast<unsigned char*>(digest.data()),
                 nullptr, EVP_sha256(), nullptr) != 1) {
    return ossl::LastError("command digest");
  }

  auto signature = DecodeBase64(msg.Signature);
  if (!signature) return signature.error();
  return verifySignature(key, digest, *signature);
}

}  // namespace kestrel::link
