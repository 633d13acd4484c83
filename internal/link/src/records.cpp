// Decoding of control messages.
#include "link/records.hpp"

namespace kestrel::link {

Result<Message> DecodeMessage(std::string_view payload) {
  auto parsed = json::ParseFirst(payload);
  if (!parsed) return parsed.error();
  return DecodeValue<Message>(*parsed);
}

}  // namespace kestrel::link
