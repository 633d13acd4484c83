// The control channel records and their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/error.hpp"
#include "link/json.hpp"

namespace kestrel::link {

// A versioned table of named targets.
struct TargetPolicy {
  std::int64_t Version = 0;
  std::optional<json::IntMap> Targets;  // absent is written as null
};

// A signed instruction for one device.
struct Command {
  std::string ID;
  std::string DeviceID;
  std::string Action;
  std::int64_t ExpiresAt = 0;
  std::optional<::kestrel::link::TargetPolicy> TargetPolicy;
};

// One control message received from the cloud.
struct Message {
  std::string Type;
  std::string SessionID;
  std::int64_t TargetPort = 0;
  std::string Nonce;
  std::optional<::kestrel::link::Command> Command;
  std::string Signature;
};

void writeJSON(json::Writer& w, const TargetPolicy& p);
void writeJSON(json::Writer& w, const Command& c);
void writeJSON(json::Writer& w, const Message& m);

void readJSON(json::Decoder& d, const json::Value& v, TargetPolicy& p);
void readJSON(json::Decoder& d, const json::Value& v, Command& c);
void readJSON(json::Decoder& d, const json::Value& v, Message& m);

// The compact encoding of any record with a writeJSON overload; no trailing line break.
template <class T>
std::string encodeJSON(const T& record) {
  json::Writer w;
  writeJSON(w, record);
  return w.take();
}

// Decodes an already parsed top-level value into a fresh record.
template <class T>
Result<T> decodeValue(const json::Value& v) {
  json::Decoder d;
  T record{};
  if (v.kind != json::Value::Kind::null && v.kind != json::Value::Kind::object) {
    d.typeError(v, "object");
  } else {
    readJSON(d, v, record);
  }
  if (d.error()) return d.error();
  return record;
}

// Decodes a whole file's content (one value, only white space around it).
// The top value must be an object or null.
template <class T>
Result<T> decodeFile(std::string_view content) {
  auto parsed = json::parseWhole(content);
  if (!parsed) return parsed.error();
  return decodeValue<T>(*parsed);
}

// Decodes one control message: the first value of the payload, the rest ignored.
Result<Message> decodeMessage(std::string_view payload);

}  // namespace kestrel::link
