// The reference cloud as a library: one TLS port that enrolls devices,
// holds their control channels, accepts their data channels and bridges them
// to exposed TCP ports on 127.0.0.1, and sends signed operator commands.
// Cloud is what an operator does with it; tests script it further through
// testHooks(). Every call is thread-safe; the cloud runs on its own
// io_context threads.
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
#include "devcloud/registry.hpp"
#include "devcloud/wire.hpp"
#include "link/error.hpp"
#include "link/json.hpp"
#include "link/records.hpp"

namespace kestrel::devcloud {

class TestHooks;
struct CloudParts;

// Where the cloud's log lines go.
using LogLine = std::function<void(std::string_view)>;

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
  // link::logLine when empty.
  LogLine log;
  // How long an accepted exposed-port connection waits for its data channel.
  std::chrono::milliseconds openTimeout{10000};
  // The lifetime given to operator commands.
  std::chrono::milliseconds commandLifetime{10000};
  // SO_RCVBUF for every connection accepted on the TLS port (0: the
  // system's default); small values make a cloud that stops reading back up
  // the agent's writes sooner.
  int receiveBufferBytes = 0;
  // Heartbeats kept per device for TestHooks::heartbeats() (the oldest are dropped).
  std::size_t heartbeatHistory = 1000;
};

struct ExposedPort {
  std::string name;  // the target's name; empty for ports exposed by TestHooks::exposePort()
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

class Cloud {
 public:
  // Starts listening on 127.0.0.1 and serving; stops in the destructor.
  static link::Result<std::unique_ptr<Cloud>> start(Options options);
  ~Cloud();
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  // Cancels every task the cloud started (connections, listeners, relays)
  // and waits for them, then joins the threads; idempotent.
  void stop();

  std::uint16_t port() const;
  std::string url() const;  // "https://127.0.0.1:PORT"
  const Pki& pki() const;

  // ---- devices
  link::Result<std::string> provisionDevice(std::string serialNumber, std::string bootstrapToken,
                                            link::json::IntMap targets);
  std::vector<DeviceStatus> status() const;
  std::optional<DeviceStatus> device(const std::string& deviceId) const;
  // The device that connected last, else the only device; empty if neither.
  std::string defaultDevice() const;
  // The listener of a target of the connected device, by target name.
  std::optional<std::uint16_t> exposedPort(const std::string& deviceId,
                                           const std::string& name) const;

  // ---- commands: build, sign and send; the sent command is returned
  link::Result<link::Command> disable(const std::string& deviceId);
  link::Result<link::Command> decommission(const std::string& deviceId);
  // Once a heartbeat reports the version applied, the table becomes the
  // cloud's idea of the device's targets: listeners of targets that left it
  // close, relays to ports no target holds are cut. A heartbeat reporting the
  // version refused drops it.
  link::Result<link::Command> updateTargets(const std::string& deviceId, std::int64_t version,
                                            link::json::IntMap targets);

  // What tests script beyond the operator's actions.
  TestHooks& testHooks();

 private:
  explicit Cloud(std::unique_ptr<CloudParts> parts);
  std::unique_ptr<CloudParts> parts_;
  std::unique_ptr<TestHooks> hooks_;
};

}  // namespace kestrel::devcloud
