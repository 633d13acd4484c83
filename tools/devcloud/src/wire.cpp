// Decoding the agent's control messages.
#include "devcloud/wire.hpp"

#include "link/records.hpp"

namespace kestrel::devcloud {

link::Result<Heartbeat> DecodeHeartbeat(std::string_view payload, bool binary) {
  auto parsed = link::json::ParseFirst(payload);
  if (!parsed) return parsed.error();
  auto h = link::DecodeValue<Heartbeat>(*parsed);
  if (!h) return h.error();
  h->raw = std::string(payload);
  h->binary = binary;
  return h;
}

}  // namespace kestrel::devcloud
