// Fresh random identifiers and secrets, and the digests and comparisons the
// cloud uses so that no secret is compared in a way that leaks its content.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrel::devcloud {

// bytes random bytes from the cryptographically secure source, as lower-case hex.
std::string RandomHex(std::size_t bytes);

// SHA-256 of data as lower-case hex.
std::string Sha256Hex(std::string_view data);

// Equality whose time does not depend on where the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace kestrel::devcloud
