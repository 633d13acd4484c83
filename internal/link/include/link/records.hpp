// The control channel records and their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "link/error.hpp"
#include "link/json_record.hpp"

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

constexpr auto jsonFields(json::Tag<TargetPolicy>) {
  return std::tuple{json::Field("version", &TargetPolicy::Version),
                    json::Field("targets", &TargetPolicy::Targets)};
}

constexpr auto jsonFields(json::Tag<Command>) {
  using json::Field;
  return std::tuple{Field("id", &Command::ID), Field("deviceId", &Command::DeviceID),
                    Field("action", &Command::Action), Field("expiresAt", &Command::ExpiresAt),
                    Field("targetPolicy", &Command::TargetPolicy, json::Omit::whenEmpty)};
}

constexpr auto jsonFields(json::Tag<Message>) {
  using json::Field;
  using json::Omit;
  return std::tuple{Field("type", &Message::Type),
                    Field("sessionId", &Message::SessionID, Omit::whenEmpty),
                    Field("targetPort", &Message::TargetPort, Omit::whenEmpty),
                    Field("nonce", &Message::Nonce, Omit::whenEmpty),
                    Field("command", &Message::Command, Omit::whenEmpty),
                    Field("signature", &Message::Signature, Omit::whenEmpty)};
}

// Decodes one control message: the first value of the payload, the rest ignored.
Result<Message> DecodeMessage(std::string_view payload);

}  // namespace kestrel::link
