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

constexpr auto jsonFields(json::tag<TargetPolicy>) {
  return std::tuple{json::field("version", &TargetPolicy::Version),
                    json::field("targets", &TargetPolicy::Targets)};
}

constexpr auto jsonFields(json::tag<Command>) {
  using json::field;
  return std::tuple{field("id", &Command::ID), field("deviceId", &Command::DeviceID),
                    field("action", &Command::Action), field("expiresAt", &Command::ExpiresAt),
                    field("targetPolicy", &Command::TargetPolicy, json::Omit::whenEmpty)};
}

constexpr auto jsonFields(json::tag<Message>) {
  using json::field;
  using json::Omit;
  return std::tuple{field("type", &Message::Type),
                    field("sessionId", &Message::SessionID, Omit::whenEmpty),
                    field("targetPort", &Message::TargetPort, Omit::whenEmpty),
                    field("nonce", &Message::Nonce, Omit::whenEmpty),
                    field("command", &Message::Command, Omit::whenEmpty),
                    field("signature", &Message::Signature, Omit::whenEmpty)};
}

// Decodes one control message: the first value of the payload, the rest ignored.
Result<Message> decodeMessage(std::string_view payload);

}  // namespace kestrel::link
