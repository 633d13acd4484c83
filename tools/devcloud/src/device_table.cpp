// The device table: registry, per-device runtime state and the waits on it.
#include "device_table.hpp"

#include "connection.hpp"
#include "control_link.hpp"
#include "link/files.hpp"
#include "link/records.hpp"

namespace kestrel::devcloud {

// Holds the device state under one mutex: the registry, which goes to the state file, and per
// device a Runtime kept only in memory. A connection passes through attach and announce, then
// settleTargets and recordHeartbeat for its heartbeats, and detach at its end. The waits sleep on
// changed_ and test their condition again when a call that changed a Runtime notifies them. A
// Runtime is created by the first call that writes to it and is not removed, so its counters and
// last close code outlast a connection.
DeviceTable::DeviceTable(CloudState state, std::string statePath, std::size_t heartbeatHistory,
                         LogLine log)
    : statePath_(std::move(statePath)),
      heartbeatHistory_(heartbeatHistory),
      log_(std::move(log)),
      registry_(std::move(state)) {}

// Writes the whole state while the caller holds the lock. A failure is only logged: the change
// stays in memory, the caller still reports success, and the next save writes it again.
void DeviceTable::save() {
  if (statePath_.empty()) return;
  if (auto e = link::save(statePath_, link::EncodeJSON(registry_.state()))) {
    log_("Saving " + statePath_ + " failed: " + e.message());
  }
}

// Looks up without creating an entry, unlike the runtime_[deviceId] of the writers. What it points
// to may be read only while mutex_ is held.
const DeviceTable::Runtime* DeviceTable::runtimeOf(const std::string& deviceId) const {
  auto it = runtime_.find(deviceId);
  return it == runtime_.end() ? nullptr : &it->second;
}

void DeviceTable::setPort(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  registry_.state().Port = port;
}

link::Result<std::string> DeviceTable::provision(std::string serialNumber,
                                                 std::string bootstrapToken,
                                                 link::json::IntMap targets) {
  std::lock_guard lock(mutex_);
  auto id =
      registry_.provision(std::move(serialNumber), std::move(bootstrapToken), std::move(targets));
  if (id) save();
  return id;
}

link::Result<std::string> DeviceTable::certify(const std::string& deviceId, std::string_view keyPem,
                                               const CertificateAuthority& ca) {
  std::lock_guard lock(mutex_);
  auto cert = registry_.certify(deviceId, keyPem, ca);
  if (cert) save();
  return cert;
}

ActivationOutcome DeviceTable::activate(const ActivationRequest& request,
                                        const CertificateAuthority& ca) {
  std::lock_guard lock(mutex_);
  auto outcome = registry_.activate(request, ca);
  if (outcome.changed) save();
  return outcome;
}

PeerIdentity DeviceTable::identify(const PeerCertificate& cert) const {
  PeerIdentity who;
  who.certPem = cert.pem;
  // Has to come before the lookup: the fingerprint is set only for a certificate that verified.
  if (!cert.problem.empty()) {
    who.refusal = cert.problem;
    return who;
  }
  std::lock_guard lock(mutex_);
  if (const auto* d = registry_.byFingerprint(cert.fingerprint)) {
    who.deviceId = d->DeviceID;
    return who;
  }
  // Only picks a clearer reason; the peer is refused whether or not a decommissioned device
  // matches.
  for (const auto& d : registry_.state().Devices) {
    if (d.Fingerprint == cert.fingerprint && d.State == deviceDecommissioned) {
      who.refusal = "device " + d.DeviceID + " was decommissioned";
      return who;
    }
  }
  who.refusal = "the client certificate belongs to no enrolled device";
  return who;
}

bool DeviceTable::known(const std::string& deviceId) const {
  std::lock_guard lock(mutex_);
  return registry_.find(deviceId) != nullptr;
}

void DeviceTable::markDecommissioned(const std::string& deviceId) {
  std::lock_guard lock(mutex_);
  // The record stays, fingerprint included, which lets identify name the device if it comes back.
  // An open control connection is not closed here.
  if (auto* d = registry_.find(deviceId)) {
    d->State = std::string(deviceDecommissioned);
    save();
  }
}

std::optional<link::json::IntMap> DeviceTable::exposableTargets(const std::string& deviceId) const {
  std::lock_guard lock(mutex_);
  const Runtime* rt = runtimeOf(deviceId);
  const DeviceRecord* record = registry_.find(deviceId);
  // No value means no connection or no record; a connected device without targets gives an empty
  // table instead.
  if (rt == nullptr || rt->control == nullptr || record == nullptr) return std::nullopt;
  return record->Targets;
}

// make runs under the lock, so it must not call back into the table: the mutex is not recursive.
// Numbers start at 1. On a second connection accepted goes from 1 to 2 while connections stays 1
// until announce(2), so a waiter for number 2 does not return early, and nothing is notified here.
DeviceTable::Attached DeviceTable::attach(
    const std::string& deviceId, std::string certPem,
    const std::function<std::shared_ptr<ControlLink>(std::uint64_t)>& make) {
  std::lock_guard lock(mutex_);
  auto& rt = runtime_[deviceId];
  Attached out;
  out.link = make(++rt.accepted);
  out.replaced = std::exchange(rt.control, out.link);
  rt.connectOrder = ++connectOrder_;
  rt.clientCertPem = std::move(certPem);
  return out;
}

void DeviceTable::announce(const std::string& deviceId, std::uint64_t number) {
  std::lock_guard lock(mutex_);
  auto& rt = runtime_[deviceId];
  // Keeps the count from going back if two connections of one device announce out of order: when 2
  // comes before 1, it stays 2.
  rt.connections = std::max(rt.connections, number);
  changed_.notify_all();
}

bool DeviceTable::detach(const std::shared_ptr<ControlLink>& link) {
  std::lock_guard lock(mutex_);
  auto it = runtime_.find(link->deviceId());
  // Compares the link itself, so the end of a replaced connection can't clear its successor.
  if (it == runtime_.end() || it->second.control != link) return false;
  it->second.control.reset();
  changed_.notify_all();
  return true;
}

std::shared_ptr<ControlLink> DeviceTable::control(const std::string& deviceId) const {
  std::lock_guard lock(mutex_);
  const Runtime* rt = runtimeOf(deviceId);
  return rt == nullptr ? nullptr : rt->control;
}

void DeviceTable::recordCloseCode(const std::string& deviceId, int code) {
  std::lock_guard lock(mutex_);
  runtime_[deviceId].lastCloseCode = code;
  changed_.notify_all();
}

std::optional<PendingTargets> DeviceTable::expectTargets(const std::string& deviceId,
                                                         std::optional<PendingTargets> pending) {
  std::lock_guard lock(mutex_);
  return std::exchange(runtime_[deviceId].pendingTargets, std::move(pending));
}

// With version 7 pending, a heartbeat at version 7 without an error applies it; one at version 6
// that attempted 7 and carries an error refuses it; one at version 6 that attempted 6 leaves it
// pending, as it says nothing about 7 yet.
std::optional<SettledTargets> DeviceTable::settleTargets(const std::string& deviceId,
                                                         const Heartbeat& h) {
  std::lock_guard lock(mutex_);
  auto& pending = runtime_[deviceId].pendingTargets;
  if (!pending) return std::nullopt;
  SettledTargets out;
  out.version = pending->version;
  if (h.TargetPolicyVersion == out.version && h.TargetPolicyError.empty()) {
    out.applied = true;
    out.targets = pending->targets;
    if (auto* d = registry_.find(deviceId)) {
      d->Targets = pending->targets;
      d->TargetPolicyVersion = out.version;
      save();
    }
  } else if (h.TargetPolicyAttemptedVersion == out.version && !h.TargetPolicyError.empty()) {
    out.error = h.TargetPolicyError;
  } else {
    return std::nullopt;
  }
  // A table settles once; later heartbeats with the same version find nothing pending and return
  // early.
  pending.reset();
  return out;
}

void DeviceTable::recordHeartbeat(const std::string& deviceId, Heartbeat h) {
  std::lock_guard lock(mutex_);
  auto& rt = runtime_[deviceId];
  rt.heartbeats.push_back(std::move(h));
  while (rt.heartbeats.size() > heartbeatHistory_) rt.heartbeats.pop_front();
  // Also counts heartbeats already dropped from the history, so a heartbeat's number never shifts.
  ++rt.heartbeatCount;
  changed_.notify_all();
}

void DeviceTable::setExposed(const std::string& deviceId, std::vector<ExposedPort> exposed) {
  std::lock_guard lock(mutex_);
  runtime_[deviceId].exposed = std::move(exposed);
  changed_.notify_all();
}

DeviceStatus DeviceTable::statusOf(const DeviceRecord& record) const {
  DeviceStatus s;
  s.deviceId = record.DeviceID;
  s.serialNumber = record.SerialNumber;
  s.state = record.State;
  s.targets = record.Targets;
  s.targetPolicyVersion = record.TargetPolicyVersion;
  if (const Runtime* rt = runtimeOf(record.DeviceID)) {
    s.connected = rt->control != nullptr;
    s.connections = rt->connections;
    s.heartbeatCount = rt->heartbeatCount;
    if (!rt->heartbeats.empty()) s.lastHeartbeat = rt->heartbeats.back();
    s.exposed = rt->exposed;
  }
  return s;
}

std::vector<DeviceStatus> DeviceTable::status() const {
  std::lock_guard lock(mutex_);
  std::vector<DeviceStatus> out;
  for (const auto& d : registry_.state().Devices) out.push_back(statusOf(d));
  return out;
}

std::optional<DeviceStatus> DeviceTable::device(const std::string& deviceId) const {
  std::lock_guard lock(mutex_);
  const auto* d = registry_.find(deviceId);
  if (d == nullptr) return std::nullopt;
  return statusOf(*d);
}

std::string DeviceTable::defaultDevice() const {
  std::lock_guard lock(mutex_);
  std::string best;
  std::uint64_t order = 0;
  // The device that connected last wins, even if it has disconnected since: after A, B, A the
  // orders are A 3 and B 2, so A. Order 0 marks a device never attached and is skipped. If none
  // has connected, a sole registered device is taken; otherwise the result is empty.
  for (const auto& [id, rt] : runtime_) {
    if (rt.connectOrder > order) {
      order = rt.connectOrder;
      best = id;
    }
  }
  const auto& all = registry_.state().Devices;
  if (best.empty() && all.size() == 1) best = all.front().DeviceID;
  return best;
}

std::optional<std::uint16_t> DeviceTable::exposedPort(const std::string& deviceId,
                                                      const std::string& name) const {
  std::lock_guard lock(mutex_);
  if (const Runtime* rt = runtimeOf(deviceId)) {
    for (const auto& e : rt->exposed) {
      if (e.name == name) return e.port;
    }
  }
  return std::nullopt;
}

std::vector<Heartbeat> DeviceTable::heartbeats(const std::string& deviceId) const {
  std::lock_guard lock(mutex_);
  const Runtime* rt = runtimeOf(deviceId);
  if (rt == nullptr) return {};
  return {rt->heartbeats.begin(), rt->heartbeats.end()};
}

std::optional<int> DeviceTable::lastCloseCode(const std::string& deviceId) const {
  std::lock_guard lock(mutex_);
  const Runtime* rt = runtimeOf(deviceId);
  return rt == nullptr ? std::nullopt : rt->lastCloseCode;
}

std::string DeviceTable::controlClientCertificate(const std::string& deviceId) const {
  std::lock_guard lock(mutex_);
  const Runtime* rt = runtimeOf(deviceId);
  return rt == nullptr ? std::string() : rt->clientCertPem;
}

bool DeviceTable::waitForConnection(const std::string& deviceId, std::uint64_t number,
                                    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // connections counts up and never down, so this also holds when the awaited connection has
  // already ended.
  return changed_.wait_for(lock, timeout, [&] {
    const Runtime* rt = runtimeOf(deviceId);
    return rt != nullptr && rt->connections >= number;
  });
}

bool DeviceTable::waitForDisconnect(const std::string& deviceId,
                                    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    const Runtime* rt = runtimeOf(deviceId);
    // True at once for a device with no Runtime. The exposed ports count too, as serve syncs them
    // only after detach.
    return rt == nullptr || (rt->control == nullptr && rt->exposed.empty());
  });
}

link::Result<Heartbeat> DeviceTable::waitForHeartbeat(const std::string& deviceId,
                                                      std::uint64_t number,
                                                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const Runtime* rt = nullptr;
  // rt is set inside the predicate and stays valid below because wait_for returns with the lock
  // held.
  bool arrived = changed_.wait_for(lock, timeout, [&] {
    rt = runtimeOf(deviceId);
    return rt != nullptr && rt->heartbeatCount >= number;
  });
  if (!arrived) {
    return link::Error::plain("no heartbeat " + std::to_string(number) + " from device " +
                              deviceId);
  }
  // heartbeats holds the newest ones; number counts from the first ever.
  std::uint64_t oldest = rt->heartbeatCount - rt->heartbeats.size() + 1;
  // With 10 received and the newest 4 kept, oldest is 7: number 8 is at index 1 and number 6 is
  // gone. oldest is at least 1, so number 0 fails here as well.
  if (number < oldest) return link::Error::plain("heartbeat no longer kept");
  return rt->heartbeats[number - oldest];
}

std::optional<int> DeviceTable::waitForCloseCode(const std::string& deviceId,
                                                 std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<int> code;
  // A code from an earlier connection satisfies this at once, since attach does not reset it;
  // after a timeout code is still empty.
  changed_.wait_for(lock, timeout, [&] {
    const Runtime* rt = runtimeOf(deviceId);
    if (rt != nullptr) code = rt->lastCloseCode;
    return code.has_value();
  });
  return code;
}

}  // namespace kestrel::devcloud
