/*
 * Packs and unpacks the request header and builds the repeating byte table against which stream
 * contents are checked.
 */
#include "protocol.hpp"

#include <algorithm>
#include <cstring>

namespace kestrel::bench {

void encodeHeader(const Header& h, unsigned char out[headerBytes]) {
  out[0] = static_cast<unsigned char>(h.mode);
  for (std::size_t i = 0; i < 8; ++i) out[1 + i] = static_cast<unsigned char>(h.count >> (8 * i));
}

std::uint64_t decodeCount(const unsigned char count[headerBytes - 1]) {
  std::uint64_t n = 0;
  // The cast comes before the shift because a promoted int is too narrow for shifts up to 56.
  for (std::size_t i = 0; i < 8; ++i) n |= static_cast<std::uint64_t>(count[i]) << (8 * i);
  return n;
}

const Pattern& Pattern::get() {
  static const Pattern pattern;
  return pattern;
}

Pattern::Pattern() : bytes_(period) {
  // xorshift64: incompressible enough that no path can shortcut the bytes.
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  // Both ends compute this table for themselves, so a change to the seed or shifts must reach
  // both.
  for (auto& b : bytes_) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<unsigned char>(x >> 24);
  }
}

bool Pattern::matches(std::uint64_t offset, const void* data, std::size_t n) const {
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    // Stops at the table's end: 10 bytes at offset 1048570 are compared as 6, then 4 from the
    // start.
    std::size_t run = std::min(n, runFrom(offset));
    if (std::memcmp(p, at(offset), run) != 0) return false;
    p += run;
    n -= run;
    offset += run;
  }
  return true;
}

}  // namespace kestrel::bench
