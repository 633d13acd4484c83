// The records the cloud reads from and writes to the agent besides the
// control messages of the link library: the enrollment request and answer,
// and the heartbeat as the cloud decodes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/error.hpp"
#include "link/json.hpp"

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

void writeJSON(link::json::Writer& w, const ActivationRequest& r);
void readJSON(link::json::Decoder& d, const link::json::Value& v, ActivationRequest& r);
void writeJSON(link::json::Writer& w, const Identity& id);
void readJSON(link::json::Decoder& d, const link::json::Value& v, Identity& id);
void readJSON(link::json::Decoder& d, const link::json::Value& v, Heartbeat& h);

// Decodes a control message from the agent: the first JSON value of the payload.
link::Result<Heartbeat> decodeHeartbeat(std::string_view payload, bool binary);

}  // namespace kestrel::devcloud
