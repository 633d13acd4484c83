// The check of the machine's hardware serial against the provisioned one.
#pragma once

#include <string>
#include <string_view>

#include "link/error.hpp"

namespace kestrel {

inline constexpr const char* defaultSerialFile = "/sys/class/dmi/id/product_serial";

// text without leading and trailing white space: ASCII space, tab, line
// feed, carriage return, vertical tab and form feed, and every other Unicode
// White_Space character. Bytes that are not valid UTF-8 are not white space.
std::string_view trimWhiteSpace(std::string_view text);

// Reads serialFile (the default source when empty) and compares its trimmed
// content with serialNumber byte for byte. Both failures are stops.
link::Error checkHardwareSerial(const std::string& serialFile, const std::string& serialNumber);

}  // namespace kestrel
