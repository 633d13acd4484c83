// Random hex, digests and constant-time comparison on OpenSSL.
#include "devcloud/secrets.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

#include "link/hex.hpp"

namespace kestrel::devcloud {
namespace {

std::string toHex(const unsigned char* data, std::size_t n) {
  return link::HexEncode(std::string_view(reinterpret_cast<const char*>(data), n));
}

}  // namespace

std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  // A failing random source leaves nothing safe to hand out.
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    throw std::runtime_error("random source failed");
  }
  return toHex(buf.data(), buf.size());
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return toHex(digest, n);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Comparing digests keeps the time independent of the lengths as well.
  std::string da = Sha256Hex(a);
  std::string db = Sha256Hex(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace kestrel::devcloud
