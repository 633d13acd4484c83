// The devices the cloud knows and what it knows of each while it runs: the
// registry with its enrollment rules and state file, and per device the
// current control connection, the heartbeats, the close code, the sent
// target table not yet settled, and the ports exposed for it; and the waits
// tests use on all of these. Its lock guards only this table, and nothing
// outside it is called while the lock is held, so the other parts of the
// cloud may call in while they hold locks of their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devcloud/certificate_authority.hpp"
#include "devcloud/cloud.hpp"
#include "devcloud/registry.hpp"
#include "devcloud/wire.hpp"
#include "link/error.hpp"

namespace kestrel::devcloud {

class ControlLink;
struct PeerCertificate;

// Who a connection's client certificate says its peer is.
struct PeerIdentity {
  std::string deviceId;
  std::string certPem;
  std::string refusal;  // why it is not an enrolled device; empty when it is
};

// A target table sent to the device and not yet confirmed by a heartbeat.
struct PendingTargets {
  std::int64_t version = 0;
  link::json::IntMap targets;
};

// What a heartbeat made of a pending target table.
struct SettledTargets {
  bool applied = false;  // else refused
  std::int64_t version = 0;
  link::json::IntMap targets;
  std::string error;  // the device's reason for a refusal
};

class DeviceTable {
 public:
  DeviceTable(CloudState state, std::string statePath, std::size_t heartbeatHistory, LogLine log);
  DeviceTable(const DeviceTable&) = delete;
  DeviceTable& operator=(const DeviceTable&) = delete;

  // ---- the registry; every change is saved to the state file when there is one
  void setPort(std::uint16_t port);
  link::Result<std::string> provision(std::string serialNumber, std::string bootstrapToken,
                                      link::json::IntMap targets);
  link::Result<std::string> certify(const std::string& deviceId, std::string_view keyPem,
                                    const CertificateAuthority& ca);
  ActivationOutcome activate(const ActivationRequest& request, const CertificateAuthority& ca);
  PeerIdentity identify(const PeerCertificate& cert) const;
  bool known(const std::string& deviceId) const;
  void markDecommissioned(const std::string& deviceId);
  // The table to expose ports for: the device's while it is connected, none otherwise.
  std::optional<link::json::IntMap> exposableTargets(const std::string& deviceId) const;

  // ---- control connections
  struct Attached {
    std::shared_ptr<ControlLink> link;
    std::shared_ptr<ControlLink> replaced;  // the device's previous connection, if any
  };
  // Numbers the device's next control connection, makes its link with
  // that number and makes it the current one.
  Attached attach(const std::string& deviceId, std::string certPem,
                  const std::function<std::shared_ptr<ControlLink>(std::uint64_t)>& make);
  // Connection `number` is ready (its targets exposed): its waiters return.
  void announce(const std::string& deviceId, std::uint64_t number);
  // Forgets link as the device's current connection; false when it was
  // replaced already.
  bool detach(const std::shared_ptr<ControlLink>& link);
  std::shared_ptr<ControlLink> control(const std::string& deviceId) const;
  void recordCloseCode(const std::string& deviceId, int code);

  // ---- heartbeats and target tables
  // Replaces the device's pending table; returns the one it replaces.
  std::optional<PendingTargets> expectTargets(const std::string& deviceId,
                                              std::optional<PendingTargets> pending);
  // Applies the pending table to the device's record when the heartbeat
  // reports its version applied, drops it when it reports it refused.
  std::optional<SettledTargets> settleTargets(const std::string& deviceId, const Heartbeat& h);
  void recordHeartbeat(const std::string& deviceId, Heartbeat h);
  void setExposed(const std::string& deviceId, std::vector<ExposedPort> exposed);

  // ---- reading; activeRelays is left at 0 (relays are not the table's)
  std::vector<DeviceStatus> status() const;
  std::optional<DeviceStatus> device(const std::string& deviceId) const;
  std::string defaultDevice() const;
  std::optional<std::uint16_t> exposedPort(const std::string& deviceId,
                                           const std::string& name) const;
  std::vector<Heartbeat> heartbeats(const std::string& deviceId) const;
  std::optional<int> lastCloseCode(const std::string& deviceId) const;
  std::string controlClientCertificate(const std::string& deviceId) const;

  // ---- waits, each bounded by timeout
  bool waitForConnection(const std::string& deviceId, std::uint64_t number,
                         std::chrono::milliseconds timeout);
  bool waitForDisconnect(const std::string& deviceId, std::chrono::milliseconds timeout);
  link::Result<Heartbeat> waitForHeartbeat(const std::string& deviceId, std::uint64_t number,
                                           std::chrono::milliseconds timeout);
  std::optional<int> waitForCloseCode(const std::string& deviceId,
                                      std::chrono::milliseconds timeout);

 private:
  struct Runtime {
    std::shared_ptr<ControlLink> control;  // the current control connection
    std::optional<PendingTargets> pendingTargets;
    std::uint64_t accepted = 0;      // control connections numbered so far
    std::uint64_t connections = 0;   // of those, the ones announced
    std::uint64_t connectOrder = 0;  // when it last connected, for defaultDevice()
    std::string clientCertPem;
    std::optional<int> lastCloseCode;
    std::deque<Heartbeat> heartbeats;  // the newest ones
    std::uint64_t heartbeatCount = 0;
    std::vector<ExposedPort> exposed;
  };

  void save();                                                  // under mutex_
  DeviceStatus statusOf(const DeviceRecord& record) const;      // under mutex_
  const Runtime* runtimeOf(const std::string& deviceId) const;  // under mutex_

  const std::string statePath_;
  const std::size_t heartbeatHistory_;
  const LogLine log_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Registry registry_;
  std::map<std::string, Runtime> runtime_;
  std::uint64_t connectOrder_ = 0;
};

}  // namespace kestrel::devcloud
