// Hardware serial reading, trimming and comparison.
#include "kestrel/hardware_serial.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

#include "link/files.hpp"
#include "link/utf8.hpp"

namespace kestrel {
namespace {

// Unicode White_Space: tab to carriage return, space, and these.
bool isWhiteSpace(char32_t c) {
  constexpr char32_t others[] = {0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || (c >= 0x2000 && c <= 0x200A) ||
         std::find(std::begin(others), std::end(others), c) != std::end(others);
}

// The code point of a well-formed UTF-8 sequence that fills all of bytes.
std::optional<char32_t> decodeWhole(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  auto [c, n] = link::utf8::DecodeAt(bytes, 0);
  if (n == 0 || n != bytes.size()) return std::nullopt;
  return c;
}

// Length of the white space character text begins with; 0 when it begins otherwise.
std::size_t leadingSpace(std::string_view text) {
  for (std::size_t n = 1; n <= 4 && n <= text.size(); ++n) {
    if (auto c = decodeWhole(text.substr(0, n))) return isWhiteSpace(*c) ? n : 0;
  }
  return 0;
}

// Length of the white space character text ends with; 0 when it ends otherwise.
std::size_t trailingSpace(std::string_view text) {
  for (std::size_t n = 1; n <= 4 && n <= text.size(); ++n) {
    if (auto c = decodeWhole(text.substr(text.size() - n))) return isWhiteSpace(*c) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view trimWhiteSpace(std::string_view text) {
  while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
  return text;
}

link::Error checkHardwareSerial(const std::string& serialFile, const std::string& serialNumber) {
  auto content = link::ReadFile(serialFile.empty() ? defaultSerialFile : serialFile);
  if (!content) return link::Error::stopped("cannot read hardware serial source");
  if (trimWhiteSpace(*content) != serialNumber) {
    return link::Error::stopped("hardware serial does not match provisioning");
  }
  return {};
}

}  // namespace kestrel
