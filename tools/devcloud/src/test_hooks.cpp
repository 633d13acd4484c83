// The test hooks, each reaching the one part of the cloud it scripts.
#include "devcloud/test_hooks.hpp"

#include <openssl/ssl.h>

#include "cloud_parts.hpp"
#include "control_link.hpp"

namespace kestrel::devcloud {

namespace {

link::Error sendTo(const std::shared_ptr<ControlLink>& control, const std::string& deviceId,
                   std::string payload, bool binary, std::chrono::milliseconds timeout) {
  if (!control) return link::Error::plain("device " + deviceId + " is not connected");
  return control->sendAndWait(std::move(payload), binary, timeout);
}

}  // namespace

link::Result<std::string> TestHooks::certifyDevice(const std::string& deviceId,
                                                   std::string_view keyPem) {
  return parts_.devices.certify(deviceId, keyPem, parts_.ca);
}

bool TestHooks::waitForConnection(const std::string& deviceId, std::uint64_t number,
                                  std::chrono::milliseconds timeout) {
  return parts_.devices.waitForConnection(deviceId, number, timeout);
}

bool TestHooks::waitForDisconnect(const std::string& deviceId, std::chrono::milliseconds timeout) {
  return parts_.devices.waitForDisconnect(deviceId, timeout);
}

link::Result<Heartbeat> TestHooks::waitForHeartbeat(const std::string& deviceId,
                                                    std::uint64_t number,
                                                    std::chrono::milliseconds timeout) {
  return parts_.devices.waitForHeartbeat(deviceId, number, timeout);
}

std::vector<Heartbeat> TestHooks::heartbeats(const std::string& deviceId) const {
  return parts_.devices.heartbeats(deviceId);
}

std::optional<int> TestHooks::waitForCloseCode(const std::string& deviceId,
                                               std::chrono::milliseconds timeout) {
  return parts_.devices.waitForCloseCode(deviceId, timeout);
}

bool TestHooks::waitForDataChannels(std::uint64_t count, std::chrono::milliseconds timeout) {
  return parts_.relays.waitForDataChannels(count, timeout);
}

bool TestHooks::waitForActiveRelays(std::size_t count, std::chrono::milliseconds timeout) {
  return parts_.relays.waitForActiveRelays(count, timeout);
}

std::optional<int> TestHooks::lastCloseCode(const std::string& deviceId) const {
  return parts_.devices.lastCloseCode(deviceId);
}

std::string TestHooks::controlClientCertificate(const std::string& deviceId) const {
  return parts_.devices.controlClientCertificate(deviceId);
}

link::Error TestHooks::sendText(const std::string& deviceId, std::string payload,
                                std::chrono::milliseconds timeout) {
  return sendTo(parts_.devices.control(deviceId), deviceId, std::move(payload), false, timeout);
}

link::Error TestHooks::sendBinary(const std::string& deviceId, std::string payload,
                                  std::chrono::milliseconds timeout) {
  return sendTo(parts_.devices.control(deviceId), deviceId, std::move(payload), true, timeout);
}

void TestHooks::pauseReading(const std::string& deviceId, bool paused) {
  if (auto control = parts_.devices.control(deviceId)) control->setPaused(paused);
}

void TestHooks::dropControl(const std::string& deviceId) {
  if (auto control = parts_.devices.control(deviceId)) control->drop();
}

void TestHooks::refuseControlUpgrades(int status, int count) {
  parts_.refusals.add(Upgrade::control, status, count);
}

void TestHooks::refuseDataUpgrades(int status, int count) {
  parts_.refusals.add(Upgrade::data, status, count);
}

link::Command TestHooks::command(const std::string& deviceId, std::string action,
                                 std::optional<link::TargetPolicy> targetPolicy,
                                 std::optional<std::chrono::milliseconds> lifetime) const {
  return NewCommand(deviceId, std::move(action), lifetime.value_or(parts_.options.commandLifetime),
                    std::move(targetPolicy));
}

link::Result<std::string> TestHooks::signedMessage(std::string type, const link::Command& command,
                                                   Signing signing) const {
  return parts_.signer.message(std::move(type), command, signing);
}

const CommandSigner& TestHooks::signer() const { return parts_.signer; }

link::Result<std::uint16_t> TestHooks::exposePort(const std::string& deviceId,
                                                  std::int64_t targetPort) {
  return parts_.exposed.exposeExtra(deviceId, targetPort);
}

std::uint64_t TestHooks::dataChannels() const { return parts_.relays.dataChannels(); }

std::uint64_t TestHooks::refusedDataChannels() const { return parts_.relays.refusedDataChannels(); }

std::size_t TestHooks::activeRelays() const { return parts_.relays.activeRelays(); }

std::size_t TestHooks::storedSessions() const {
  return static_cast<std::size_t>(SSL_CTX_sess_number(parts_.tls->native_handle()));
}

std::optional<DataRequest> TestHooks::lastDataRequest() const {
  return parts_.relays.lastDataRequest();
}

}  // namespace kestrel::devcloud
