// One control session: the authenticated WebSocket to the cloud's control
// endpoint, its heartbeat, and obeying what the cloud sends until the
// connection ends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "kestrel/config.hpp"
#include "kestrel/heartbeat.hpp"
#include "link/context.hpp"
#include "link/error.hpp"

namespace kestrel {

namespace policy {
class targetPolicyState;
}

inline constexpr std::size_t controlMessageLimit = 8192;

struct sessionSettings {
  std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(10);
  heartbeatSettings heartbeat;
};

// Runs one control session and returns the error that ended it; there is
// always one. Every forward of the session has ended when it returns.
boost::asio::awaitable<link::Error> connect(link::ContextPtr ctx, std::string deviceId,
                                            std::shared_ptr<policy::targetPolicyState> policy,
                                            std::string configPath, config cfg,
                                            std::string stateDir, sessionSettings settings = {});

}  // namespace kestrel
