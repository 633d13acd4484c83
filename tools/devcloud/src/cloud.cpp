// The public face of the cloud: start and stop, the thread-safe calls that
// read its state and wait for events under one mutex, and the operator
// actions. The serving itself is in the server_*.cpp units.
#include "devcloud/cloud.hpp"

#include <boost/asio/co_spawn.hpp>

#include <future>

#include "cloud_impl.hpp"
#include "link/files.hpp"
#include "link/log.hpp"

namespace kestrel::devcloud {

namespace net = boost::asio;

Cloud::Impl::Impl(Options o) : options(std::move(o)), tls(net::ssl::context::tls_server) {}

Cloud::Impl::~Impl() { stop(); }

link::Error Cloud::Impl::init() {
  if (options.pki) {
    pki = *options.pki;
  } else {
    auto fresh = CertificateAuthority::create("kestrel devcloud CA");
    if (!fresh) return fresh.error();
    auto server = fresh->issueLocalServer(options.serverKey);
    if (!server) return server.error();
    pki = Pki{fresh->certPem(), fresh->keyPem(), server->certPem, server->keyPem};
  }
  auto loaded = CertificateAuthority::load(pki.caCertPem, pki.caKeyPem);
  if (!loaded) return link::Error::wrap("load CA", loaded.error());
  ca = std::move(*loaded);
  signer.emplace(pki.serverKeyPem);
  registry = Registry(options.state);
  if (auto e = setupTls()) return e;
  return listen();
}

void Cloud::Impl::runThreads() {
  work.emplace(io.get_executor());
  for (int i = 0; i < std::max(1, options.threads); ++i) {
    threads.emplace_back([this] { io.run(); });
  }
}

void Cloud::Impl::stop() {
  {
    std::lock_guard lock(mutex);
    if (stopped) return;
    stopped = true;
  }
  root->cancel();
  {
    // Every task watches the root context and closes its sockets; a task
    // stuck beyond this bound is destroyed with the io_context.
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [this] { return runningTasks == 0; });
  }
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  threads.clear();
}

void Cloud::Impl::log(std::string_view line) const {
  if (options.log) {
    options.log(line);
  } else {
    link::logLine(line);
  }
}

void Cloud::Impl::spawn(const net::any_io_executor& ex, net::awaitable<void> task) {
  {
    std::lock_guard lock(mutex);
    ++runningTasks;
  }
  net::co_spawn(ex, std::move(task), [this](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        log(std::string("Internal error: ") + x.what());
      } catch (...) {
        log("Internal error");
      }
    }
    std::lock_guard lock(mutex);
    --runningTasks;
    changed.notify_all();
  });
}

void Cloud::Impl::saveState() {
  if (options.statePath.empty()) return;
  registry.state().Port = port;
  if (auto e = link::save(options.statePath, link::encodeJSON(registry.state()))) {
    log("Saving " + options.statePath + " failed: " + e.message());
  }
}

std::shared_ptr<ControlLink> Cloud::Impl::controlOf(const std::string& deviceId) const {
  std::lock_guard lock(mutex);
  if (stopped) return nullptr;
  auto it = devices.find(deviceId);
  return it == devices.end() ? nullptr : it->second.control;
}

DeviceStatus Cloud::Impl::statusOf(const DeviceRecord& record) const {
  DeviceStatus s;
  s.deviceId = record.DeviceID;
  s.serialNumber = record.SerialNumber;
  s.state = record.State;
  s.targets = record.Targets;
  s.targetPolicyVersion = record.TargetPolicyVersion;
  if (auto it = devices.find(record.DeviceID); it != devices.end()) {
    const auto& rt = it->second;
    s.connected = rt.control != nullptr;
    s.connections = rt.connections;
    s.heartbeatCount = rt.heartbeatCount;
    if (!rt.heartbeats.empty()) s.lastHeartbeat = rt.heartbeats.back();
    for (const auto& e : rt.exposed) s.exposed.push_back(ExposedPort{e.name, e.targetPort, e.port});
  }
  for (const auto& [id, r] : relays) {
    if (r.deviceId == record.DeviceID) ++s.activeRelays;
  }
  return s;
}

link::Result<link::Command> Cloud::Impl::sendCommand(link::Command command) {
  {
    std::lock_guard lock(mutex);
    if (registry.find(command.DeviceID) == nullptr) {
      return link::Error::plain("unknown device " + command.DeviceID);
    }
  }
  auto control = controlOf(command.DeviceID);
  if (!control) return link::Error::plain("device " + command.DeviceID + " is not connected");
  auto message = signer->message(messageTypeFor(command.Action), command);
  if (!message) return message.error();
  auto sent = std::make_shared<std::promise<link::Error>>();
  auto result = sent->get_future();
  control->send(
      Outgoing{std::move(*message), false, [sent](link::Error e) { sent->set_value(e); }});
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return link::Error::plain("timed out sending to device " + command.DeviceID);
  }
  if (auto e = result.get()) return e;
  std::string line = "Operator: " + command.Action + " sent to device " + command.DeviceID +
                     " (command " + command.ID + ")";
  if (command.TargetPolicy) {
    line += ", version " + std::to_string(command.TargetPolicy->Version);
    if (command.TargetPolicy->Targets) {
      for (const auto& [name, port] : *command.TargetPolicy->Targets) {
        line += " " + name + "=" + std::to_string(port);
      }
    }
  }
  log(line);
  return command;
}

// ---- Cloud

Cloud::Cloud(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Cloud::~Cloud() { stop(); }

link::Result<std::unique_ptr<Cloud>> Cloud::start(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (auto e = impl->init()) return e;
  impl->runThreads();
  impl->log("Listening on " + ("https://127.0.0.1:" + std::to_string(impl->port)));
  return std::unique_ptr<Cloud>(new Cloud(std::move(impl)));
}

void Cloud::stop() { impl_->stop(); }

std::uint16_t Cloud::port() const { return impl_->port; }

std::string Cloud::url() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

const Pki& Cloud::pki() const { return impl_->pki; }

link::Result<std::string> Cloud::provisionDevice(std::string serialNumber,
                                                 std::string bootstrapToken,
                                                 link::json::IntMap targets) {
  std::lock_guard lock(impl_->mutex);
  auto id = impl_->registry.provision(std::move(serialNumber), std::move(bootstrapToken),
                                      std::move(targets));
  if (id) impl_->saveState();
  return id;
}

link::Result<std::string> Cloud::certifyDevice(const std::string& deviceId,
                                               std::string_view keyPem) {
  std::lock_guard lock(impl_->mutex);
  auto cert = impl_->registry.certify(deviceId, keyPem, *impl_->ca);
  if (cert) impl_->saveState();
  return cert;
}

std::vector<DeviceStatus> Cloud::status() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<DeviceStatus> out;
  for (const auto& d : impl_->registry.state().Devices) out.push_back(impl_->statusOf(d));
  return out;
}

std::optional<DeviceStatus> Cloud::device(const std::string& deviceId) const {
  std::lock_guard lock(impl_->mutex);
  const auto* d = impl_->registry.find(deviceId);
  if (d == nullptr) return std::nullopt;
  return impl_->statusOf(*d);
}

std::string Cloud::defaultDevice() const {
  std::lock_guard lock(impl_->mutex);
  std::string best;
  std::uint64_t order = 0;
  for (const auto& [id, rt] : impl_->devices) {
    if (rt.connectOrder > order) {
      order = rt.connectOrder;
      best = id;
    }
  }
  const auto& all = impl_->registry.state().Devices;
  if (best.empty() && all.size() == 1) best = all.front().DeviceID;
  return best;
}

bool Cloud::waitForConnection(const std::string& deviceId, std::uint64_t number,
                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    auto it = impl_->devices.find(deviceId);
    return it != impl_->devices.end() && it->second.connections >= number;
  });
}

bool Cloud::waitForDisconnect(const std::string& deviceId, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    auto it = impl_->devices.find(deviceId);
    return it == impl_->devices.end() ||
           (it->second.control == nullptr && it->second.exposed.empty());
  });
}

link::Result<Heartbeat> Cloud::waitForHeartbeat(const std::string& deviceId, std::uint64_t number,
                                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  bool arrived = impl_->changed.wait_for(lock, timeout, [&] {
    auto it = impl_->devices.find(deviceId);
    return it != impl_->devices.end() && it->second.heartbeatCount >= number;
  });
  if (!arrived) {
    return link::Error::plain("no heartbeat " + std::to_string(number) + " from device " +
                              deviceId);
  }
  const auto& rt = impl_->devices[deviceId];
  // heartbeats holds the newest ones; number counts from the first ever.
  std::uint64_t oldest = rt.heartbeatCount - rt.heartbeats.size() + 1;
  if (number < oldest) return link::Error::plain("heartbeat no longer kept");
  return rt.heartbeats[number - oldest];
}

std::vector<Heartbeat> Cloud::heartbeats(const std::string& deviceId) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->devices.find(deviceId);
  if (it == impl_->devices.end()) return {};
  return {it->second.heartbeats.begin(), it->second.heartbeats.end()};
}

bool Cloud::waitForDataChannels(std::uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->dataAccepted >= count; });
}

bool Cloud::waitForActiveRelays(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->relays.size() == count; });
}

std::optional<int> Cloud::lastCloseCode(const std::string& deviceId) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->devices.find(deviceId);
  return it == impl_->devices.end() ? std::nullopt : it->second.lastCloseCode;
}

std::string Cloud::controlClientCertificate(const std::string& deviceId) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->devices.find(deviceId);
  return it == impl_->devices.end() ? std::string() : it->second.clientCertPem;
}

namespace {

link::Error sendAndWait(const std::shared_ptr<ControlLink>& control, const std::string& deviceId,
                        std::string payload, bool binary, std::chrono::milliseconds timeout) {
  if (!control) return link::Error::plain("device " + deviceId + " is not connected");
  auto sent = std::make_shared<std::promise<link::Error>>();
  auto result = sent->get_future();
  control->send(
      Outgoing{std::move(payload), binary, [sent](link::Error e) { sent->set_value(e); }});
  if (result.wait_for(timeout) != std::future_status::ready) {
    return link::Error::plain("timed out sending to device " + deviceId);
  }
  return result.get();
}

}  // namespace

link::Error Cloud::sendText(const std::string& deviceId, std::string payload,
                            std::chrono::milliseconds timeout) {
  return sendAndWait(impl_->controlOf(deviceId), deviceId, std::move(payload), false, timeout);
}

link::Error Cloud::sendBinary(const std::string& deviceId, std::string payload,
                              std::chrono::milliseconds timeout) {
  return sendAndWait(impl_->controlOf(deviceId), deviceId, std::move(payload), true, timeout);
}

void Cloud::pauseReading(const std::string& deviceId, bool paused) {
  if (auto control = impl_->controlOf(deviceId)) control->setPaused(paused);
}

void Cloud::dropControl(const std::string& deviceId) {
  if (auto control = impl_->controlOf(deviceId)) control->connection->ctx->cancel();
}

void Cloud::refuseControlUpgrades(int status, int count) {
  std::lock_guard lock(impl_->mutex);
  for (int i = 0; i < count; ++i) impl_->controlRefusals.push_back(status);
}

void Cloud::refuseDataUpgrades(int status, int count) {
  std::lock_guard lock(impl_->mutex);
  for (int i = 0; i < count; ++i) impl_->dataRefusals.push_back(status);
}

link::Command Cloud::command(const std::string& deviceId, std::string action,
                             std::optional<link::TargetPolicy> targetPolicy,
                             std::optional<std::chrono::milliseconds> lifetime) const {
  return newCommand(deviceId, std::move(action), lifetime.value_or(impl_->options.commandLifetime),
                    std::move(targetPolicy));
}

link::Result<std::string> Cloud::signedMessage(std::string type, const link::Command& command,
                                               Signing signing) const {
  return impl_->signer->message(std::move(type), command, signing);
}

const CommandSigner& Cloud::signer() const { return *impl_->signer; }

link::Result<link::Command> Cloud::disable(const std::string& deviceId) {
  return impl_->sendCommand(command(deviceId, "disable"));
}

link::Result<link::Command> Cloud::decommission(const std::string& deviceId) {
  auto sent = impl_->sendCommand(command(deviceId, "decommission"));
  if (sent) {
    std::lock_guard lock(impl_->mutex);
    if (auto* d = impl_->registry.find(deviceId)) {
      // The device deletes its identity; its certificate is worth nothing from now on.
      d->State = std::string(deviceDecommissioned);
      impl_->saveState();
    }
  }
  return sent;
}

link::Result<link::Command> Cloud::updateTargets(const std::string& deviceId, std::int64_t version,
                                                 link::json::IntMap targets) {
  link::TargetPolicy policy;
  policy.Version = version;
  policy.Targets = targets;
  auto sent = impl_->sendCommand(command(deviceId, "update-targets", policy));
  if (!sent) return sent;
  // The device may refuse the table; it becomes the cloud's view only when a
  // heartbeat reports it applied.
  std::lock_guard lock(impl_->mutex);
  impl_->devices[deviceId].pendingTargets = PendingTargets{version, std::move(targets)};
  return sent;
}

std::optional<std::uint16_t> Cloud::exposedPort(const std::string& deviceId,
                                                const std::string& name) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->devices.find(deviceId);
  if (it == impl_->devices.end()) return std::nullopt;
  for (const auto& e : it->second.exposed) {
    if (e.name == name) return e.port;
  }
  return std::nullopt;
}

link::Result<std::uint16_t> Cloud::exposePort(const std::string& deviceId,
                                              std::int64_t targetPort) {
  return impl_->exposeExtra(deviceId, targetPort);
}

std::uint64_t Cloud::dataChannels() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->dataAccepted;
}

std::uint64_t Cloud::refusedDataChannels() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->dataRefused;
}

std::size_t Cloud::activeRelays() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->relays.size();
}

std::optional<DataRequest> Cloud::lastDataRequest() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lastData;
}

}  // namespace kestrel::devcloud
