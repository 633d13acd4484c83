// JSON forms of the enrollment exchange and the heartbeat.
#include "devcloud/wire.hpp"

#include "link/records.hpp"

namespace kestrel::devcloud {

using link::json::Decoder;
using link::json::Value;
using link::json::Writer;

void writeJSON(Writer& w, const ActivationRequest& r) {
  // The agent builds this body as a map, so its keys come in byte order.
  w.beginObject();
  w.key("bootstrapToken");
  w.string(r.BootstrapToken);
  w.key("csr");
  w.string(r.CSR);
  w.key("serialNumber");
  w.string(r.SerialNumber);
  w.endObject();
}

void readJSON(Decoder& d, const Value& v, ActivationRequest& r) {
  d.object(v, {"bootstrapToken", "csr", "serialNumber"},
           [&](std::size_t field, const Value& value) {
             switch (field) {
               case 0: d.text(value, r.BootstrapToken); break;
               case 1: d.text(value, r.CSR); break;
               case 2: d.text(value, r.SerialNumber); break;
             }
           });
}

void writeJSON(Writer& w, const Identity& id) {
  w.beginObject();
  w.key("deviceId");
  w.string(id.DeviceID);
  w.key("certificate");
  w.string(id.Certificate);
  w.endObject();
}

void readJSON(Decoder& d, const Value& v, Identity& id) {
  d.object(v, {"deviceId", "certificate"}, [&](std::size_t field, const Value& value) {
    switch (field) {
      case 0: d.text(value, id.DeviceID); break;
      case 1: d.text(value, id.Certificate); break;
    }
  });
}

void readJSON(Decoder& d, const Value& v, Heartbeat& h) {
  d.object(v,
           {"type", "agentVersion", "capabilities", "targetPolicyVersion",
            "targetPolicyAttemptedVersion", "targetPolicyError"},
           [&](std::size_t field, const Value& value) {
             switch (field) {
               case 0: d.text(value, h.Type); break;
               case 1: d.text(value, h.AgentVersion); break;
               case 2: d.textList(value, h.Capabilities); break;
               case 3: d.integer(value, h.TargetPolicyVersion); break;
               case 4: d.integer(value, h.TargetPolicyAttemptedVersion); break;
               case 5: d.text(value, h.TargetPolicyError); break;
             }
           });
}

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
