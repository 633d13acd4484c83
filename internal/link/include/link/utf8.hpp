// The one UTF-8 decoder: the JSON writer and reader, key folding, the
// option parser's quoting, the serial check's trimming and the log's
// escaping all use it, so they agree on what is well formed. Also the one
// rule for which characters show as themselves, which the option parser's
// quoting and the log's escaping share.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrel::link::utf8 {

// Length of the well-formed UTF-8 sequence starting at s[i] (1 to 4), or 0
// when that byte does not begin one: a stray continuation byte, a truncated
// sequence, an overlong form, an encoded surrogate or a value above U+10FFFF.
inline std::size_t SequenceLength(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  unsigned b0 = at(i);
  if (b0 < 0x80) return 1;
  std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k) { return (at(i + k) & 0xC0u) == 0x80u; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    unsigned b1 = at(i + 1);
    unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return b1 >= lo && b1 <= hi && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    unsigned b1 = at(i + 1);
    unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return b1 >= lo && b1 <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// The code point of the well-formed sequence at s[i] and its length, or a
// length of 0 when s[i] does not begin one.
struct Decoded {
  char32_t codePoint = 0;
  std::size_t length = 0;
};

inline char32_t DecodeSequence(std::string_view s, std::size_t i, std::size_t n);

inline Decoded DecodeAt(std::string_view s, std::size_t i) {
  std::size_t n = SequenceLength(s, i);
  if (n == 0) return {};
  return {DecodeSequence(s, i, n), n};
}

inline constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

inline void AppendCodePoint(std::string& out, char32_t cp) {
  auto put = [&](unsigned v) { out.push_back(static_cast<char>(v)); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

// The code point of a sequence that sequenceLength accepted with length n.
inline char32_t DecodeSequence(std::string_view s, std::size_t i, std::size_t n) {
  auto at = [&](std::size_t k) -> char32_t { return static_cast<unsigned char>(s[i + k]); };
  switch (n) {
    case 1: return at(0);
    case 2: return ((at(0) & 0x1F) << 6) | (at(1) & 0x3F);
    case 3: return ((at(0) & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
    default:
      return ((at(0) & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) |
             (at(3) & 0x3F);
  }
}

// Whether a character shows as itself on a terminal. Not: the controls
// (C0, DEL, C1); the spaces other than U+0020 and the line and paragraph
// separators, which pass for a plain space or break a line; the format
// characters of Unicode 15, which are invisible, among them the zero-width
// ones (U+200B to U+200F, U+2060, U+FEFF) and the bidirectional controls
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), with which
// a piece of text could reorder the line around it; and U+2065, U+FFFE and
// U+FFFF, which are no characters. Everything else shows, unassigned code
// points included. The ranges are in ascending order.
inline bool Printable(char32_t c) {
  struct range {
    char32_t first, last;
  };
  static constexpr std::array<range, 26> hidden{{
      {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00A0, 0x00A0},   {0x00AD, 0x00AD},
      {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  }};
  for (const range& r : hidden) {
    if (c < r.first) return true;
    if (c <= r.last) return false;
  }
  return true;
}

}  // namespace kestrel::link::utf8
