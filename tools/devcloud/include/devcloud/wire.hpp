// The records the cloud reads from and writes to the agent besides the
// control messages of the link library: the enrollment request and answer,
// and the heartbeat as the cloud decodes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "link/error.hpp"
#include "link/json_record.hpp"

namespace kestrel::devcloud {

// The body of POST /api/v1/device-activations.
struct ActivationRequest {
  std::string BootstrapToken;
  std::string CSR;
  std::string SerialNumber;
};

// The answer to a successful activation.
struct Identity {
  std::string DeviceID;
  std::string Certificate;
};

// A heartbeat as received, with the payload kept byte for byte.
struct Heartbeat {
  std::string Type;
  std::string AgentVersion;
  std::optional<std::vector<std::string>> Capabilities;
  std::int64_t TargetPolicyVersion = 0;
  std::int64_t TargetPolicyAttemptedVersion = 0;
  std::string TargetPolicyError;

  std::string raw;      // the message payload exactly as it arrived
  bool binary = false;  // whether it came as a binary message
};

constexpr auto jsonFields(link::json::Tag<ActivationRequest>) {
  using link::json::Field;
  return std::tuple{Field("bootstrapToken", &ActivationRequest::BootstrapToken),
                    Field("csr", &ActivationRequest::CSR),
                    Field("serialNumber", &ActivationRequest::SerialNumber)};
}

constexpr auto jsonFields(link::json::Tag<Identity>) {
  return std::tuple{link::json::Field("deviceId", &Identity::DeviceID),
                    link::json::Field("certificate", &Identity::Certificate)};
}

// raw and binary are not part of the JSON form.
constexpr auto jsonFields(link::json::Tag<Heartbeat>) {
  using link::json::Field;
  return std::tuple{Field("type", &Heartbeat::Type),
                    Field("agentVersion", &Heartbeat::AgentVersion),
                    Field("capabilities", &Heartbeat::Capabilities),
                    Field("targetPolicyVersion", &Heartbeat::TargetPolicyVersion),
                    Field("targetPolicyAttemptedVersion", &Heartbeat::TargetPolicyAttemptedVersion),
                    Field("targetPolicyError", &Heartbeat::TargetPolicyError)};
}

// Decodes a control message from the agent: the first JSON value of the payload.
link::Result<Heartbeat> DecodeHeartbeat(std::string_view payload, bool binary);

}  // namespace kestrel::devcloud
