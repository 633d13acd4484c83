// Hexadecimal encoding.
#include "link/hex.hpp"

namespace kestrel::link {

// Writes each byte as two lowercase digits, high half first, so 0xAF becomes "af".
std::string HexEncode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Without the cast a negative char would index outside digits.
    auto b = static_cast<unsigned char>(c);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

}  // namespace kestrel::link
