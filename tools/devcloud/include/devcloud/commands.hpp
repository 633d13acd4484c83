// Signed commands as the cloud sends them: the command record, its
// signature over the compact encoding of that record with the server's RSA
// key, and the control message that carries both. Also builds deliberately
// broken signatures for tests of the agent's verification.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "link/error.hpp"
#include "link/records.hpp"

namespace kestrel::devcloud {

// How a command is signed.
enum class Signing {
  valid,      // with the server's key over the command's encoding
  wrongKey,   // with another RSA key of the same size
  corrupted,  // a valid signature with one Base64 character changed
  missing,    // no "signature" member at all
};

// A command with a fresh id that expires lifetime from now (negative: already expired).
link::Command NewCommand(std::string deviceId, std::string action,
                         std::chrono::milliseconds lifetime,
                         std::optional<link::TargetPolicy> targetPolicy = std::nullopt);

// "lifecycle" for disable and decommission, "target-policy" for update-targets.
std::string MessageTypeFor(std::string_view action);

class CommandSigner {
 public:
  explicit CommandSigner(std::string keyPem) : keyPem_(std::move(keyPem)) {}

  // Base64 signature over link::encodeJSON(command); empty for Signing::missing.
  link::Result<std::string> signature(const link::Command& command,
                                      Signing signing = Signing::valid) const;

  // The control message {"type","command","signature"} in the compact
  // encoding followed by one line feed, ready to send as a text message.
  link::Result<std::string> message(std::string type, const link::Command& command,
                                    Signing signing = Signing::valid) const;

 private:
  link::Result<std::string> otherKey() const;

  std::string keyPem_;
  mutable std::mutex mutex_;
  mutable std::string otherKeyPem_;  // made on first use
};

}  // namespace kestrel::devcloud
