// Standard Base64 (RFC 4648, section 4): encoding, and decoding with
// mandatory padding.
#pragma once

#include <string>
#include <string_view>

#include "link/error.hpp"

namespace kestrel::link {

// Decodes text in the standard alphabet, padded with "=" to whole groups of
// four. Characters listed in skip are ignored wherever they appear; any other
// character outside the alphabet, missing or misplaced padding, or anything
// after the padding fails. Unused low bits of the last data character may be
// non-zero.
Result<std::string> DecodeBase64(std::string_view text, std::string_view skip = "\r\n");

// The standard alphabet, padded with "=" to whole groups of four, in one line.
std::string EncodeBase64(std::string_view bytes);

}  // namespace kestrel::link
