// Base64 by hand. Decoding: OpenSSL's EVP_DecodeBlock does not skip line
// breaks inside the text and decodes "=" as zero bits wherever it stands, and
// EVP_DecodeUpdate also skips spaces and tabs, so neither can be held to the
// rules command signatures are read with.
#include "link/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace kestrel::link {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto table = makeTable();

Error illegal(std::size_t at) {
  return Error::plain("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

Result<std::string> DecodeBase64(std::string_view text, std::string_view skip) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int have = 0;     // data characters in the current group
  int padding = 0;  // "=" seen in the current group
  bool ended = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (skip.find(c) != std::string_view::npos) continue;
    if (ended) return illegal(i);
    if (c == '=') {
      // Padding may only fill the third and fourth place of a group.
      if (have < 2 || have + padding >= 4) return illegal(i);
      ++padding;
      if (have + padding == 4) ended = true;
      continue;
    }
    if (padding > 0) return illegal(i);
    std::int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return illegal(i);
    group = (group << 6) | static_cast<std::uint32_t>(v);
    if (++have == 4) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
      group = 0;
      have = 0;
    }
  }
  if (have == 0 && padding == 0) return out;
  if (!ended) return illegal(text.size());
  if (have == 2) {
    out.push_back(static_cast<char>(group >> 4));
  } else {
    out.push_back(static_cast<char>(group >> 10));
    out.push_back(static_cast<char>(group >> 2));
  }
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      v = (v << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      out.push_back(j <= n ? alphabet[(v >> (18 - 6 * j)) & 0x3f] : '=');
    }
  }
  return out;
}

}  // namespace kestrel::link
