// Lower-case hexadecimal text of bytes, for digests, fingerprints and
// random identifiers, and the value of one hexadecimal digit of either case
// (JSON's \u escapes, a URL's percent escapes).
#pragma once

#include <string>
#include <string_view>

namespace kestrel::link {

std::string HexEncode(std::string_view bytes);

// 0 to 15, or -1 when c is no hexadecimal digit.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace kestrel::link
