// The reference cloud as a library: one TLS port that enrolls devices,
// holds their control channels, accepts their data channels and bridges them
// to exposed TCP ports on 127.0.0.1, and sends signed operator commands.
// The kestrel-devcloud program runs it; tests run it in process and script it
// through the calls below. Every call is thread-safe; the cloud runs on its
// own io_context threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devcloud/certificate_authority.hpp"
#include "devcloud/commands.hpp"
#include "devcloud/registry.hpp"
#include "devcloud/wire.hpp"
#include "link/error.hpp"
#include "link/json.hpp"
#include "link/records.hpp"

namespace kestrel::devcloud {

// The cloud's certificate authority and server certificate, as PEM texts.
struct Pki {
  std::string caCertPem;
  std::string caKeyPem;
  std::string serverCertPem;
  std::string serverKeyPem;
};

struct Options {
  std::uint16_t port = 0;  // 0: an ephemeral port, see Cloud::port()
  int threads = 1;
  // Absent: a fresh CA and a server certificate for 127.0.0.1 and localhost
  // with a key of serverKey's kind (ECDSA to test the agent's refusal).
  std::optional<Pki> pki;
  KeyKind serverKey = KeyKind::rsa2048;
  // Devices and enrollments; saved to statePath after every change when set.
  CloudState state;
  std::string statePath;
  // Where the cloud's log lines go; link::logLine when empty.
  std::function<void(std::string_view)> log;
  // How long an accepted exposed-port connection waits for its data channel.
  std::chrono::milliseconds openTimeout{10000};
  // The lifetime given to operator commands.
  std::chrono::milliseconds commandLifetime{10000};
  // SO_RCVBUF for every accepted connection (0: the system's default); small
  // values make a cloud that stops reading back up the agent's writes sooner.
  int receiveBufferBytes = 0;
  // Heartbeats kept per device for heartbeats() (the oldest are dropped).
  std::size_t heartbeatHistory = 1000;
};

struct ExposedPort {
  std::string name;  // the target's name; empty for ports exposed by exposePort()
  std::int64_t targetPort = 0;
  std::uint16_t port = 0;  // the listener on 127.0.0.1
};

struct DeviceStatus {
  std::string deviceId;
  std::string serialNumber;
  std::string state;  // "provisioned", "enrolled" or "decommissioned"
  bool connected = false;
  std::uint64_t connections = 0;  // control connections accepted so far
  std::uint64_t heartbeatCount = 0;
  std::optional<Heartbeat> lastHeartbeat;
  std::optional<link::json::IntMap> targets;
  std::int64_t targetPolicyVersion = 0;
  std::vector<ExposedPort> exposed;
  std::size_t activeRelays = 0;
};

// The HTTP request line and the session headers of a data-channel upgrade.
struct DataRequest {
  std::string deviceId;  // from the client certificate; empty without one
  std::string sessionId;
  std::string nonce;
  bool hadSessionId = false;
  bool hadNonce = false;
};

class Cloud {
 public:
  struct Impl;

  // Starts listening on 127.0.0.1 and serving; stops in the destructor.
  static link::Result<std::unique_ptr<Cloud>> start(Options options);
  ~Cloud();
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  // Closes every connection and listener and joins the threads; idempotent.
  void stop();

  std::uint16_t port() const;
  std::string url() const;  // "https://127.0.0.1:PORT"
  const Pki& pki() const;

  // ---- devices
  link::Result<std::string> provisionDevice(std::string serialNumber, std::string bootstrapToken,
                                            link::json::IntMap targets);
  // Enrolls a device without the enrollment exchange: a certificate for the
  // given private key, which the device then presents as device.pem.
  link::Result<std::string> certifyDevice(const std::string& deviceId, std::string_view keyPem);
  std::vector<DeviceStatus> status() const;
  std::optional<DeviceStatus> device(const std::string& deviceId) const;
  // The device that connected last, else the only device; empty if neither.
  std::string defaultDevice() const;

  // ---- waiting, each bounded by timeout; false or an error when it ran out
  // Until the device's control connection number `number` (1 = first) was accepted.
  bool waitForConnection(const std::string& deviceId, std::uint64_t number,
                         std::chrono::milliseconds timeout);
  // Until the device has no control connection and no exposed target.
  bool waitForDisconnect(const std::string& deviceId, std::chrono::milliseconds timeout);
  // Heartbeat number `number` (1 = first) of the device, counted over all its
  // connections; returns it once it has arrived.
  link::Result<Heartbeat> waitForHeartbeat(const std::string& deviceId, std::uint64_t number,
                                           std::chrono::milliseconds timeout);
  std::vector<Heartbeat> heartbeats(const std::string& deviceId) const;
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

  // Operator actions: build, sign and send; the sent command is returned.
  link::Result<link::Command> disable(const std::string& deviceId);
  link::Result<link::Command> decommission(const std::string& deviceId);
  // Once a heartbeat reports the version applied, the table becomes the
  // cloud's idea of the device's targets: listeners of targets that left it
  // close, relays to ports no target holds are cut. A heartbeat reporting the
  // version refused drops it.
  link::Result<link::Command> updateTargets(const std::string& deviceId, std::int64_t version,
                                            link::json::IntMap targets);

  // ---- relays
  // The listener of a target of the connected device, by target name.
  std::optional<std::uint16_t> exposedPort(const std::string& deviceId,
                                           const std::string& name) const;
  // An extra listener on 127.0.0.1 whose connections ask the device for an
  // arbitrary port (one outside its table too); lives until stop().
  link::Result<std::uint16_t> exposePort(const std::string& deviceId, std::int64_t targetPort);
  std::uint64_t dataChannels() const;         // accepted
  std::uint64_t refusedDataChannels() const;  // answered with an error status
  std::size_t activeRelays() const;
  std::optional<DataRequest> lastDataRequest() const;

 private:
  explicit Cloud(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrel::devcloud
