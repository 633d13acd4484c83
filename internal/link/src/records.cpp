// The control channel records: their written form, field by field in a fixed
// order, and their decoding by the reader rules.
#include "link/records.hpp"

namespace kestrel::link {

void writeJSON(json::Writer& w, const TargetPolicy& p) {
  w.beginObject();
  w.key("version");
  w.integer(p.Version);
  w.key("targets");
  w.intMap(p.Targets);
  w.endObject();
}

void writeJSON(json::Writer& w, const Command& c) {
  w.beginObject();
  w.key("id");
  w.string(c.ID);
  w.key("deviceId");
  w.string(c.DeviceID);
  w.key("action");
  w.string(c.Action);
  w.key("expiresAt");
  w.integer(c.ExpiresAt);
  if (c.TargetPolicy) {
    w.key("targetPolicy");
    writeJSON(w, *c.TargetPolicy);
  }
  w.endObject();
}

void writeJSON(json::Writer& w, const Message& m) {
  w.beginObject();
  w.key("type");
  w.string(m.Type);
  if (!m.SessionID.empty()) {
    w.key("sessionId");
    w.string(m.SessionID);
  }
  if (m.TargetPort != 0) {
    w.key("targetPort");
    w.integer(m.TargetPort);
  }
  if (!m.Nonce.empty()) {
    w.key("nonce");
    w.string(m.Nonce);
  }
  if (m.Command) {
    w.key("command");
    writeJSON(w, *m.Command);
  }
  if (!m.Signature.empty()) {
    w.key("signature");
    w.string(m.Signature);
  }
  w.endObject();
}

void readJSON(json::Decoder& d, const json::Value& v, TargetPolicy& p) {
  d.object(v, {"version", "targets"}, [&](std::size_t field, const json::Value& value) {
    if (field == 0) {
      d.integer(value, p.Version);
    } else {
      d.intMap(value, p.Targets);
    }
  });
}

void readJSON(json::Decoder& d, const json::Value& v, Command& c) {
  d.object(v, {"id", "deviceId", "action", "expiresAt", "targetPolicy"},
           [&](std::size_t field, const json::Value& value) {
             switch (field) {
               case 0: d.text(value, c.ID); break;
               case 1: d.text(value, c.DeviceID); break;
               case 2: d.text(value, c.Action); break;
               case 3: d.integer(value, c.ExpiresAt); break;
               case 4:
                 d.record(value, c.TargetPolicy,
                          [](json::Decoder& dd, const json::Value& vv, TargetPolicy& p) {
                            readJSON(dd, vv, p);
                          });
                 break;
             }
           });
}

void readJSON(json::Decoder& d, const json::Value& v, Message& m) {
  d.object(v, {"type", "sessionId", "targetPort", "nonce", "command", "signature"},
           [&](std::size_t field, const json::Value& value) {
             switch (field) {
               case 0: d.text(value, m.Type); break;
               case 1: d.text(value, m.SessionID); break;
               case 2: d.integer(value, m.TargetPort); break;
               case 3: d.text(value, m.Nonce); break;
               case 4:
                 d.record(value, m.Command,
                          [](json::Decoder& dd, const json::Value& vv, Command& c) {
                            readJSON(dd, vv, c);
                          });
                 break;
               case 5: d.text(value, m.Signature); break;
             }
           });
}

Result<Message> decodeMessage(std::string_view payload) {
  auto parsed = json::parseFirst(payload);
  if (!parsed) return parsed.error();
  return decodeValue<Message>(*parsed);
}

}  // namespace kestrel::link
