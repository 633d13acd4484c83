// What tests do to a running cloud beyond an operator's actions: enroll a
// device without the exchange, wait for its connections, heartbeats and
// relays, script its control connection (send raw messages, pause reading,
// drop it, refuse upgrades), build commands signed right or wrong, and read
// what the agent sent. Reached through Cloud::testHooks(); thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devcloud/commands.hpp"
#include "devcloud/wire.hpp"
#include "link/error.hpp"
#include "link/records.hpp"

namespace kestrel::devcloud {

struct CloudParts;

// The session headers of a data-channel upgrade and who presented them.
struct DataRequest {
  std::string deviceId;  // from the client certificate; empty without one
  std::string sessionId;
  std::string nonce;
  bool hadSessionId = false;
  bool hadNonce = false;
};

class TestHooks {
 public:
  explicit TestHooks(CloudParts& parts) : parts_(parts) {}
  TestHooks(const TestHooks&) = delete;
  TestHooks& operator=(const TestHooks&) = delete;

  // Enrolls a device without the enrollment exchange: a certificate for the
  // given private key, which the device then presents as device.pem.
  link::Result<std::string> certifyDevice(const std::string& deviceId, std::string_view keyPem);

  // ---- waiting, each bounded by timeout; false or an error when it ran out
  // Until the device's control connection number `number` (1 = first) was
  // accepted and its targets exposed.
  bool waitForConnection(const std::string& deviceId, std::uint64_t number,
                         std::chrono::milliseconds timeout);
  // Until the device has no control connection and no exposed target.
  bool waitForDisconnect(const std::string& deviceId, std::chrono::milliseconds timeout);
  // Heartbeat number `number` (1 = first) of the device, counted over all its
  // connections; returns it once it has arrived.
  link::Result<Heartbeat> waitForHeartbeat(const std::string& deviceId, std::uint64_t number,
                                           std::chrono::milliseconds timeout);
  std::vector<Heartbeat> heartbeats(const std::string& deviceId) const;
  // Until a control connection of the device ended with a close frame; its code.
  std::optional<int> waitForCloseCode(const std::string& deviceId,
                                      std::chrono::milliseconds timeout);
  // Until this many data channels have been accepted since the start.
  bool waitForDataChannels(std::uint64_t count, std::chrono::milliseconds timeout);
  // Until exactly this many relays are running.
  bool waitForActiveRelays(std::size_t count, std::chrono::milliseconds timeout);

  // ---- the control connection
  // The close code in the last close frame the cloud received on a control
  // connection of this device (1009 after an oversize message); none when
  // the connections so far ended without one.
  std::optional<int> lastCloseCode(const std::string& deviceId) const;
  // The PEM of the client certificate the current (or last) control connection presented.
  std::string controlClientCertificate(const std::string& deviceId) const;
  // Sends one message on the device's control connection and waits until it
  // is written (bounded by timeout).
  link::Error sendText(const std::string& deviceId, std::string payload,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
  link::Error sendBinary(const std::string& deviceId, std::string payload,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Stops (true) or resumes (false) reading the device's control connection.
  // Takes effect once the read under way completes, that is at the next
  // message the agent sends.
  void pauseReading(const std::string& deviceId, bool paused);
  // Closes the device's control connection without a close frame.
  void dropControl(const std::string& deviceId);
  // Answers the next `count` upgrades at /agent/control (or /agent/data) with
  // this HTTP status instead of serving them.
  void refuseControlUpgrades(int status, int count = 1);
  void refuseDataUpgrades(int status, int count = 1);

  // ---- commands
  // A command for the device expiring after Options::commandLifetime (or
  // `lifetime`); every field may be changed before it is signed and sent.
  link::Command command(const std::string& deviceId, std::string action,
                        std::optional<link::TargetPolicy> targetPolicy = std::nullopt,
                        std::optional<std::chrono::milliseconds> lifetime = std::nullopt) const;
  // The text message carrying the command, signed as asked, with a final line feed.
  link::Result<std::string> signedMessage(std::string type, const link::Command& command,
                                          Signing signing = Signing::valid) const;
  const CommandSigner& signer() const;

  // ---- relays
  // An extra listener on 127.0.0.1 whose connections ask the device for an
  // arbitrary port (one outside its table too); lives until stop().
  link::Result<std::uint16_t> exposePort(const std::string& deviceId, std::int64_t targetPort);
  std::uint64_t dataChannels() const;         // accepted
  std::uint64_t refusedDataChannels() const;  // answered with an error status
  std::size_t activeRelays() const;
  std::size_t storedSessions() const;  // TLS sessions kept for resumption
  std::optional<DataRequest> lastDataRequest() const;

 private:
  CloudParts& parts_;
};

}  // namespace kestrel::devcloud
