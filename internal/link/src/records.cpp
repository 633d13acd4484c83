// Decoding of control messages.
#include "link/records.hpp"

namespace kestrel::link {

Result<Message> decodeMessage(std::string_view payload) {
  auto parsed = json::parseFirst(payload);
  if (!parsed) return parsed.error();
  return decodeValue<Message>(*parsed);
}

}  // namespace kestrel::link
