// activate: the stored identity when there is one, otherwise enrollment with
// the cloud. Every step returns its first error; nothing written by an
// earlier step is rolled back.
#include "kestrel/enroll.hpp"

#include <map>
#include <system_error>

#include "kestrel/activation_client.hpp"
#include "kestrel/device_key.hpp"
#include "kestrel/hardware_serial.hpp"
#include "kestrel/state_files.hpp"
#include "link/files.hpp"
#include "link/records.hpp"
#include "link/tls.hpp"

namespace kestrel {
namespace {

namespace net = boost::asio;

constexpr const char* activationPath = "/api/v1/device-activations";

// Once the device holds an identity the one-time token has no further use.
link::Error dropBootstrapToken(config& cfg, const std::string& configPath) {
  cfg.BootstrapToken.clear();
  return link::saveJSON(configPath, cfg);
}

// Makes the device key unless examining it says it is not there.
link::Error ensureDeviceKey(const std::string& keyPath) {
  auto exists = link::FileExists(keyPath);
  if (!exists || *exists) return {};
  auto pem = generateDeviceKey();
  if (!pem) return pem.error();
  return link::save(keyPath, *pem);
}

// The request to send: the stored one, or a new one from the device key.
link::Result<std::string> signingRequest(const std::string& stateDir,
                                         const std::string& serialNumber) {
  const std::string csrPath = link::JoinPath(stateDir, stateFiles::deviceCsr);
  auto stored = link::ReadFile(csrPath);
  if (stored) return stored;
  if (stored.error().code() != std::errc::no_such_file_or_directory) return stored.error();

  auto keyText = link::ReadFile(link::JoinPath(stateDir, stateFiles::deviceKey));
  if (!keyText) return keyText.error();
  auto key = decodeDeviceKey(*keyText);
  if (!key) return key.error();
  auto pem = createSigningRequest(key->get(), serialNumber);
  if (!pem) return pem.error();
  if (auto e = link::save(csrPath, *pem)) return e;
  return pem;
}

// The request body: a map, so the writer puts its members in byte order.
std::string activationBody(const config& cfg, const std::string& csr) {
  std::map<std::string, std::string> members{
      {"bootstrapToken", cfg.BootstrapToken}, {"csr", csr}, {"serialNumber", cfg.SerialNumber}};
  link::json::Writer w;
  w.beginObject();
  for (const auto& [name, value] : members) {
    w.key(name);
    w.string(value);
  }
  w.endObject();
  return w.take();
}

}  // namespace

net::awaitable<link::Result<identity>> activate(link::ContextPtr ctx, config& cfg,
                                                std::string configPath, std::string stateDir) {
  // Named, not a temporary in the co_await: g++ 12 destroys such a
  // temporary twice, releasing the resolver it holds twice.
  activationSettings settings;
  co_return co_await activate(std::move(ctx), cfg, std::move(configPath), std::move(stateDir),
                              std::move(settings));
}

net::awaitable<link::Result<identity>> activate(link::ContextPtr ctx, config& cfg,
                                                std::string configPath, std::string stateDir,
                                                activationSettings settings) {
  const std::string identityPath = link::JoinPath(stateDir, stateFiles::identity);
  if (auto stored = link::ReadFile(identityPath)) {
    auto id = link::DecodeFile<identity>(*stored);
    if (!id) co_return id.error();
    if (!cfg.BootstrapToken.empty()) {
      if (auto e = dropBootstrapToken(cfg, configPath)) co_return e;
    }
    co_return id;
  }

  if (auto e = checkHardwareSerial(cfg.SerialFile, cfg.SerialNumber)) co_return e;
  const std::string keyPath = link::JoinPath(stateDir, stateFiles::deviceKey);
  if (auto e = ensureDeviceKey(keyPath)) co_return e;
  auto csr = signingRequest(stateDir, cfg.SerialNumber);
  if (!csr) co_return csr.error();

  auto tls = link::TLS(cfg.CAFile, "", "");
  if (!tls) co_return tls.error();
  auto proxy = proxyOf(cfg);
  if (!proxy) co_return proxy.error();
  auto reply = co_await postActivation(ctx, std::move(tls).value(), cfg.CloudURL + activationPath,
                                       activationBody(cfg, *csr), settings.limit, settings.resolver,
                                       std::move(*proxy));
  if (!reply) co_return reply.error();
  if (reply->status == 401 || reply->status == 403 || reply->status == 409) {
    co_return link::Error::stopped("activation rejected; new authorized material required");
  }
  if (reply->status >= 300) {
    co_return link::Error::plain("activation returned " + std::to_string(reply->status));
  }

  auto parsed = link::json::ParseFirst(reply->body);
  if (!parsed) co_return parsed.error();
  auto id = link::DecodeValue<identity>(*parsed);
  if (!id) co_return id.error();
  if (id->DeviceID.empty() || id->Certificate.empty()) {
    co_return link::Error::plain("empty identity response");
  }

  const std::string certPath = link::JoinPath(stateDir, stateFiles::deviceCert);
  if (auto e = link::save(certPath, id->Certificate)) co_return e;
  if (auto pair = link::LoadKeyPair(certPath, keyPath); !pair) co_return pair.error();
  if (auto e = link::saveJSON(identityPath, *id)) co_return e;
  if (auto e = dropBootstrapToken(cfg, configPath)) co_return e;
  co_return id;
}

}  // namespace kestrel
