// Decoding the agent's control messages.
#include "devcloud/wire.hpp"

#include "link/records.hpp"

namespace kestrel::devcloud {

link::Result<Heartbeat> decodeHeartbeat(std::string_view payload, bool binary) {
  auto parsed = link::json::parseFirst(payload);
  if (!parsed) return parsed.error();
  auto h = link::decodeValue<Heartbeat>(*parsed);
  if (!h) return h.error();
  h->raw = std::string(payload);
  h->binary = binary;
  return h;
}

}  // namespace kestrel::devcloud
