// The supervisor loop and its production wiring.
#include "kestrel/supervisor.hpp"

#include <sys/random.h>

#include "kestrel/backoff.hpp"
#include "kestrel/control_session.hpp"
#include "kestrel/enroll.hpp"
#include "kestrel/policy/target_policy_state.hpp"
#include "kestrel/state_dir.hpp"
#include "kestrel/state_files.hpp"
#include "kestrel/stop_marker.hpp"
#include "link/files.hpp"
#include "link/log.hpp"

namespace net = boost::asio;

namespace kestrel {
namespace {

constexpr const char* stoppedReason =
    "Agent stopped; administrator authorization and explicit resume required";

bool isHTTPS(const std::string& url) { return url.starts_with("https://"); }

// A stop that happens while an earlier marker stands keeps the earlier
// content: only a marker known to be absent is written. The agent ends with
// the stop error either way, so a failed write changes nothing.
void markStoppedIfUnmarked(const std::string& markerPath, const link::Error& stopped) {
  auto exists = link::FileExists(markerPath);
  if (!exists || *exists) return;
  (void)link::saveJSON(markerPath, stopReason{stopped.message()});
}

// One pass: enrollment, the policy state on first success, then a control
// session. Sets fatal when the policy state cannot be built.
net::awaitable<link::Error> attempt(const link::ContextPtr& ctx, config& cfg,
                                    const std::string& configPath, const std::string& stateDir,
                                    supervisorDeps& deps,
                                    std::shared_ptr<policy::targetPolicyState>& policyState,
                                    bool& fatal) {
  if (!deps.activate) co_return link::Error::plain("enrollment not available");
  deps.status->enrolling();
  auto deviceId = co_await deps.activate(ctx, cfg, configPath, stateDir);
  if (!deviceId) co_return deviceId.error();
  deps.status->connecting(*deviceId);
  if (!deps.newTargetPolicy || !deps.connect)
    co_return link::Error::plain("control session not available");
  if (!policyState) {
    auto built = deps.newTargetPolicy(*deviceId, stateDir, cfg);
    if (!built) {
      fatal = true;
      co_return built.error();
    }
    policyState = std::move(*built);
  }
  co_return co_await deps.connect(ctx, *deviceId, policyState, configPath, cfg, stateDir);
}

// The supervisor needs only the device identifier of the identity.
net::awaitable<link::Result<std::string>> enrolledDeviceId(
    link::ContextPtr ctx, config& cfg, std::string configPath, std::string stateDir,
    std::shared_ptr<const link::Resolver> resolver) {
  activationSettings settings;
  settings.resolver = std::move(resolver);
  auto enrolled = co_await activate(std::move(ctx), cfg, std::move(configPath), std::move(stateDir),
                                    std::move(settings));
  if (!enrolled) co_return enrolled.error();
  co_return std::move(enrolled->DeviceID);
}

}  // namespace

link::Result<std::shared_ptr<policy::targetPolicyState>> buildPolicyState(
    const std::string& deviceId, const std::string& stateDir, const config& cfg) {
  return policy::newTargetPolicy(deviceId, cfg.Targets, cfg.RemoteTargetPolicy, cfg.MaxConnections,
                                 link::JoinPath(stateDir, stateFiles::targetPolicy));
}

supervisorDeps defaultSupervisorDeps(std::shared_ptr<const link::Resolver> resolver) {
  supervisorDeps deps;
  deps.activate = [resolver](link::ContextPtr ctx, config& cfg, std::string configPath,
                             std::string stateDir) {
    return enrolledDeviceId(std::move(ctx), cfg, std::move(configPath), std::move(stateDir),
                            resolver);
  };
  deps.newTargetPolicy = [](std::string deviceId, std::string stateDir, config cfg) {
    return buildPolicyState(deviceId, stateDir, cfg);
  };
  deps.connect = [status = deps.status, resolver](link::ContextPtr ctx, std::string deviceId,
                                                  std::shared_ptr<policy::targetPolicyState> policy,
                                                  std::string configPath, config cfg,
                                                  std::string stateDir) {
    sessionSettings settings;
    settings.resolver = resolver;
    settings.status = [status](const std::string& id, int openForwards) {
      status->connected(id, openForwards);
    };
    return connect(std::move(ctx), std::move(deviceId), std::move(policy), std::move(configPath),
                   std::move(cfg), std::move(stateDir), std::move(settings));
  };
  deps.now = [] { return std::chrono::steady_clock::now(); };
  deps.randomByte = [] {
    // The kernel's secure source cannot fail for one byte once booted; a
    // failure would only cost the jitter, so its result is not examined.
    std::uint8_t byte = 0;
    (void)::getrandom(&byte, 1, 0);
    return byte;
  };
  deps.wait = [](link::ContextPtr ctx, std::chrono::steady_clock::duration d) {
    return link::SleepFor(ctx, d);
  };
  return deps;
}

net::awaitable<link::Error> run(link::ContextPtr ctx, std::string configPath, std::string stateDir,
                                bool resume, supervisorDeps deps) {
  if (auto err = prepareStateDir(stateDir)) co_return err;
  const std::string markerPath = link::JoinPath(stateDir, stateFiles::stopMarker);
  // A marker that cannot be examined does not hold the agent back.
  if (auto marked = link::FileExists(markerPath); marked && *marked && !resume) {
    auto refused = link::Error::stopped(stoppedReason);
    deps.status->stopped(refused);
    co_return refused;
  }
  auto loaded = loadConfig(configPath);
  if (!loaded) co_return loaded.error();
  config cfg = std::move(*loaded);
  if (!isHTTPS(cfg.CloudURL)) co_return link::Error::plain("HTTPS cloud URL required");
  if (auto proxy = proxyOf(cfg); !proxy) co_return proxy.error();
  // Every check of the configuration comes before this. A device without
  // network is up from here on, just not connected.
  deps.status->ready();

  std::shared_ptr<policy::targetPolicyState> policyState;
  std::chrono::seconds delay = initialRetryDelay;
  while (!ctx->done()) {
    const auto started = deps.now();
    bool fatal = false;
    link::Error outcome =
        co_await attempt(ctx, cfg, configPath, stateDir, deps, policyState, fatal);
    if (fatal) co_return outcome;
    if (auto stopped = link::FindStopped(outcome)) {
      markStoppedIfUnmarked(markerPath, *stopped);
      deps.status->stopped(*stopped);
      co_return outcome;
    }
    delay = retryDelayAfterAttempt(delay, deps.now() - started);
    link::LogLine(retryMessage(delay));
    deps.status->retrying(delay, outcome);
    if (!co_await deps.wait(ctx, retryWait(delay, deps.randomByte()))) co_return link::Error{};
    delay = nextRetryDelay(delay);
  }
  co_return link::Error{};
}

}  // namespace kestrel
