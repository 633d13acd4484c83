// Base64 as command signatures and PEM bodies carry it. The first byte picks
// the characters skipped (the signature's line breaks or the PEM body's
// blanks); whatever decodes has the size its groups promise and decodes
// again, from its canonical encoding, to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/base64.hpp"
#include "link/pem.hpp"
#include "support/check.hpp"

namespace {

// The Base64 body of EncodePem's block, line breaks kept.
std::string_view bodyOf(std::string_view pem) {
  auto first = pem.find('\n') + 1;
  auto last = pem.rfind("-----END ");
  return pem.substr(first, last - first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrel;
  if (size == 0) return 0;
  std::string_view skip = data[0] % 2 == 0 ? "\r\n" : " \t\r\n";
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto decoded = link::DecodeBase64(text, skip);
  if (!decoded) return 0;

  std::size_t symbols = 0;
  std::size_t padding = 0;
  for (char c : text) {
    if (skip.find(c) != std::string_view::npos) continue;
    ++symbols;
    if (c == '=') ++padding;
  }
  fuzz::check(symbols % 4 == 0 && padding <= 2, "only whole padded groups decode");
  fuzz::check(decoded->size() == symbols / 4 * 3 - padding, "the decoded size is the groups' size");

  std::string pem = link::EncodePem("X", *decoded);
  auto again = link::DecodeBase64(bodyOf(pem));
  fuzz::check(again.ok() && *again == *decoded, "the canonical encoding decodes to the same bytes");
  return 0;
}
