// Starting and stopping the cloud, and the operator's actions on it.
#include "devcloud/cloud.hpp"

#include "cloud_parts.hpp"
#include "control_link.hpp"
#include "devcloud/test_hooks.hpp"
#include "link/log.hpp"
#include "server_tls.hpp"

namespace kestrel::devcloud {

namespace {

// Builds the parts of a running cloud, starts its threads and carries the operator's calls to
// devices. Cloud is a thin shell over the CloudParts it owns, and start returns one only after the
// port is open and the threads run. Operator actions share one path: operatorCommand builds the
// command, then sendCommand checks the device, signs, sends and logs. decommission and
// updateTargets also change the device table around that path.
LogLine logTo(const LogLine& log) {
  if (log) return log;
  return [](std::string_view line) { link::LogLine(line); };
}

// A caller's PKI is used unchanged, so options.serverKey matters here only when a new CA is made
// and issues the server certificate itself.
link::Result<Pki> makePki(const Options& options) {
  if (options.pki) return *options.pki;
  auto fresh = CertificateAuthority::create("kestrel devcloud CA");
  if (!fresh) return fresh.error();
  auto server = fresh->issueLocalServer(options.serverKey);
  if (!server) return server.error();
  return Pki{fresh->certPem(), fresh->keyPem(), server->certPem, server->keyPem};
}

}  // namespace

// ---- CloudParts

CloudParts::CloudParts(Options o, Pki p, CertificateAuthority c)
    : options(std::move(o)),
      log(logTo(options.log)),
      pki(std::move(p)),
      ca(std::move(c)),
      signer(pki.serverKeyPem),
      tasks(log),
      devices(options.state, options.statePath, options.heartbeatHistory, log),
      relays(tasks, devices, refusals, log, options.openTimeout),
      exposed(io, tasks, devices, log,
              [this](const std::string& deviceId, std::int64_t targetPort,
                     boost::asio::ip::tcp::socket user) {
                // Hands a user's socket from an exposed port to the broker. relays is declared
                // before exposed, so it is built first and outlives the holder of this callback.
                relays.requestRelay(deviceId, targetPort, std::move(user));
              }),
      control(devices, exposed, relays, refusals, log),
      https(io, tasks, tls, devices, ca, control, relays, log) {}

// The threads must be joined before the members go: destroying a joinable std::thread terminates
// the program, and handlers still running in io use the parts declared after it.
CloudParts::~CloudParts() { stop(); }

// Each step that can fail comes before the first thread starts. An early return after the parts
// exist destroys them, and their destructor runs stop with no threads to join.
link::Result<std::unique_ptr<CloudParts>> CloudParts::start(Options options) {
  auto pki = makePki(options);
  if (!pki) return pki.error();
  // A freshly made CA is loaded back from its PEM too, so a given and a generated PKI take the
  // same path from here on.
  auto ca = CertificateAuthority::load(pki->caCertPem, pki->caKeyPem);
  if (!ca) return link::Error::wrap("load CA", ca.error());
  auto parts = std::make_unique<CloudParts>(std::move(options), std::move(*pki), std::move(*ca));
  if (auto e = configureServerTls(*parts->tls, parts->pki)) return e;
  auto port = parts->https.open(parts->options.port, parts->options.receiveBufferBytes);
  if (!port) return port.error();
  parts->port = *port;
  parts->devices.setPort(*port);
  // Keeps io.run() from returning while there is nothing to do, so it has to be in place before
  // the threads call run().
  parts->work.emplace(parts->io.get_executor());
  // At least one thread runs whatever the option says: 0 and -3 both give one, 4 gives four.
  for (int i = 0; i < std::max(1, parts->options.threads); ++i) {
    // The raw pointer stays valid when the unique_ptr is moved out to the caller, because the
    // object itself does not move, and stop joins the threads before it is destroyed.
    parts->threads.emplace_back([raw = parts.get()] { raw->io.run(); });
  }
  parts->log("Listening on https://127.0.0.1:" + std::to_string(*port));
  return parts;
}

void CloudParts::stop() {
  // A second caller blocks until the first has finished, so the threads are joined when stop
  // returns, whoever did the work. It must not run on one of the io threads, which would then have
  // to join itself.
  std::call_once(stopped_, [this] {
    // Every task watches a context under the root and closes its sockets
    // when it ends; one stuck beyond this bound is destroyed with the io_context.
    tasks.stop(std::chrono::seconds(10));
    // Tasks need running threads to finish, so the guard is dropped only after tasks.stop.
    // io.stop() then makes run() return even if a stuck task still has work queued.
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
    threads.clear();
  });
}

// ---- Cloud

namespace {

// An unknown device and a known one without a control link give different errors. The command is
// returned on success so that the caller learns its generated ID and expiry.
link::Result<link::Command> sendCommand(CloudParts& p, link::Command command) {
  if (!p.devices.known(command.DeviceID)) {
    return link::Error::plain("unknown device " + command.DeviceID);
  }
  auto control = p.devices.control(command.DeviceID);
  if (!control) return link::Error::plain("device " + command.DeviceID + " is not connected");
  auto message = p.signer.message(MessageTypeFor(command.Action), command);
  if (!message) return message.error();
  if (auto e = control->sendAndWait(std::move(*message), false, std::chrono::seconds(10))) return e;
  std::string line = "Operator: " + command.Action + " sent to device " + command.DeviceID +
                     " (command " + command.ID + ")";
  // Of the commands built here only update-targets carries a policy. Version 3 with one target ssh
  // on port 22 adds ", version 3 ssh=22" to the line.
  if (command.TargetPolicy) {
    line += ", version " + std::to_string(command.TargetPolicy->Version);
    if (command.TargetPolicy->Targets) {
      for (const auto& [name, port] : *command.TargetPolicy->Targets) {
        line += " " + name + "=" + std::to_string(port);
      }
    }
  }
  p.log(line);
  return command;
}

link::Command operatorCommand(const CloudParts& p, const std::string& deviceId, std::string action,
                              std::optional<link::TargetPolicy> targetPolicy = std::nullopt) {
  return NewCommand(deviceId, std::move(action), p.options.commandLifetime,
                    std::move(targetPolicy));
}

}  // namespace

// The hooks are built on *parts_, so parts_ must be declared before hooks_ in Cloud: members are
// initialized in declaration order, not in the order written here.
Cloud::Cloud(std::unique_ptr<CloudParts> parts)
    : parts_(std::move(parts)), hooks_(std::make_unique<TestHooks>(*parts_)) {}

Cloud::~Cloud() { stop(); }

link::Result<std::unique_ptr<Cloud>> Cloud::start(Options options) {
  auto parts = CloudParts::start(std::move(options));
  if (!parts) return parts.error();
  return std::unique_ptr<Cloud>(new Cloud(std::move(*parts)));
}

void Cloud::stop() { parts_->stop(); }

std::uint16_t Cloud::port() const { return parts_->port; }

std::string Cloud::url() const { return "https://127.0.0.1:" + std::to_string(parts_->port); }

const Pki& Cloud::pki() const { return parts_->pki; }

TestHooks& Cloud::testHooks() { return *hooks_; }

link::Result<std::string> Cloud::provisionDevice(std::string serialNumber,
                                                 std::string bootstrapToken,
                                                 link::json::IntMap targets) {
  return parts_->devices.provision(std::move(serialNumber), std::move(bootstrapToken),
                                   std::move(targets));
}

// activeRelays is filled in from the broker after the table has been read. The two are not one
// snapshot, so a relay may start or end in between.
std::vector<DeviceStatus> Cloud::status() const {
  auto all = parts_->devices.status();
  for (auto& d : all) d.activeRelays = parts_->relays.activeRelays(d.deviceId);
  return all;
}

std::optional<DeviceStatus> Cloud::device(const std::string& deviceId) const {
  auto d = parts_->devices.device(deviceId);
  if (d) d->activeRelays = parts_->relays.activeRelays(deviceId);
  return d;
}

std::string Cloud::defaultDevice() const { return parts_->devices.defaultDevice(); }

std::optional<std::uint16_t> Cloud::exposedPort(const std::string& deviceId,
                                                const std::string& name) const {
  return parts_->devices.exposedPort(deviceId, name);
}

link::Result<link::Command> Cloud::disable(const std::string& deviceId) {
  return sendCommand(*parts_, operatorCommand(*parts_, deviceId, "disable"));
}

// The device is marked only after the send succeeded. If it is unknown or not connected, the mark
// is not made and the caller gets the error.
link::Result<link::Command> Cloud::decommission(const std::string& deviceId) {
  auto sent = sendCommand(*parts_, operatorCommand(*parts_, deviceId, "decommission"));
  // The device deletes its identity; its certificate is worth nothing from now on.
  if (sent) parts_->devices.markDecommissioned(deviceId);
  return sent;
}

link::Result<link::Command> Cloud::updateTargets(const std::string& deviceId, std::int64_t version,
                                                 link::json::IntMap targets) {
  link::TargetPolicy policy;
  policy.Version = version;
  // Copied, because the same table is moved into PendingTargets below.
  policy.Targets = targets;
  // The device may refuse the table; it becomes the cloud's view only when a
  // heartbeat reports it applied. Expected before it is sent, so even the
  // first heartbeat after it settles it.
  auto previous =
      parts_->devices.expectTargets(deviceId, PendingTargets{version, std::move(targets)});
  auto sent = sendCommand(*parts_, operatorCommand(*parts_, deviceId, "update-targets", policy));
  // Puts back what was expected before this call, so a failed send does not lose an earlier table
  // still waiting for its heartbeat. With version 4 pending and version 5 failing to send, version
  // 4 is expected again.
  if (!sent) parts_->devices.expectTargets(deviceId, std::move(previous));
  return sent;
}

}  // namespace kestrel::devcloud
