// Lower-case hexadecimal text of bytes, for digests, fingerprints and
// random identifiers.
#pragma once

#include <string>
#include <string_view>

namespace kestrel::link {

std::string HexEncode(std::string_view bytes);

}  // namespace kestrel::link
