// The supervisor: prepares the state directory, refuses to run while the
// agent is stopped for good, loads the configuration once, then alternates
// enrollment and control sessions with capped back-off and jitter until the
// root context ends or a stop error arrives.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kestrel/config.hpp"
#include "kestrel/service_status.hpp"
#include "link/context.hpp"
#include "link/error.hpp"
#include "link/resolve.hpp"

namespace kestrel {

namespace policy {
class targetPolicyState;
}

// What the supervisor calls; production wiring in defaultSupervisorDeps,
// fakes in tests.
struct supervisorDeps {
  // Enrollment: returns the device identifier; may change and persist cfg.
  // Awaited directly by run, whose frame owns cfg.
  std::function<boost::asio::awaitable<link::Result<std::string>>(
      link::ContextPtr ctx, config& cfg, std::string configPath, std::string stateDir)>
      activate;
  // Builds the policy state once, after the first successful enrollment.
  std::function<link::Result<std::shared_ptr<policy::targetPolicyState>>(
      std::string deviceId, std::string stateDir, config cfg)>
      newTargetPolicy;
  // One control session; always returns the error that ended it.
  std::function<boost::asio::awaitable<link::Error>(
      link::ContextPtr ctx, std::string deviceId, std::shared_ptr<policy::targetPolicyState> policy,
      std::string configPath, config cfg, std::string stateDir)>
      connect;
  std::function<std::chrono::steady_clock::time_point()> now;  // monotonic clock
  std::function<std::uint8_t()> randomByte;                    // jitter source
  // Waits for d; false when ctx ended first.
  std::function<boost::asio::awaitable<bool>(link::ContextPtr ctx,
                                             std::chrono::steady_clock::duration d)>
      wait;
  // Told when the agent is ready, enrolling, connecting, retrying and
  // stopped for good; the control sessions of defaultSupervisorDeps tell it
  // of their connection and forwards. Never null; tells nobody until
  // start-up gives it the service manager's socket.
  std::shared_ptr<serviceStatus> status = std::make_shared<serviceStatus>();
};

// The target policy state for this configuration, with its saved policy in
// the state directory.
link::Result<std::shared_ptr<policy::targetPolicyState>> buildPolicyState(
    const std::string& deviceId, const std::string& stateDir, const config& cfg);

// The production wiring: enrollment, the target policy state and control
// sessions, the monotonic clock, the system's secure random source and a
// cancellable sleep. Enrollment and every session look the cloud's name up
// through the one resolver, so its bound on lookups and threads holds for
// the whole process.
supervisorDeps defaultSupervisorDeps(
    std::shared_ptr<const link::Resolver> resolver = link::SystemResolver());

// Returns no error when ctx was cancelled, otherwise the error that ends the agent.
boost::asio::awaitable<link::Error> run(link::ContextPtr ctx, std::string configPath,
                                        std::string stateDir, bool resume, supervisorDeps deps);

}  // namespace kestrel
