// The link library's own failure kinds: one enum in one category, so callers
// and tests compare codes, never message texts. Time limits are not among
// them: every wait of the library that runs out reports Beast's
// error::timeout, as its WebSocket layer does.
#pragma once

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace kestrel::link {

enum class Errc {
  binaryRequired = 1,  // a text message where the stream carries binary ones
  readLimit,           // more was received than the reader allowed
};

const boost::system::error_category& ErrorCategory() noexcept;
boost::system::error_code make_error_code(Errc e) noexcept;

}  // namespace kestrel::link

template <>
struct boost::system::is_error_code_enum<kestrel::link::Errc> : std::true_type {};
