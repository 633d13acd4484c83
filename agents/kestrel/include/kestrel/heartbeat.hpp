// The heartbeat reporter: the agent's only message to the cloud, written at
// once when a control session starts and then on every tick, carrying the
// agent version and a fresh snapshot of the policy report.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>

#include "kestrel/policy/policy_report.hpp"
#include "kestrel/version.hpp"
#include "link/context.hpp"
#include "link/json_record.hpp"
#include "link/websocket.hpp"

namespace kestrel {

namespace policy {
class targetPolicyState;
}

struct heartbeatMessage {
  std::string Type = "heartbeat";
  std::string AgentVersion = agentVersion;
  policy::policyReport Report;  // its four members stand directly in the heartbeat object
};

constexpr auto jsonFields(link::json::Tag<heartbeatMessage>) {
  return std::tuple{link::json::Field("type", &heartbeatMessage::Type),
                    link::json::Field("agentVersion", &heartbeatMessage::AgentVersion),
                    link::json::Embedded(&heartbeatMessage::Report)};
}

struct heartbeatSettings {
  std::chrono::steady_clock::duration period = std::chrono::seconds(10);
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(5);
};

// Runs until the session context ends or a write fails; a failed or late
// write closes the connection, which ends the session's read.
boost::asio::awaitable<void> reportHeartbeats(std::shared_ptr<link::WebSocket> ws,
                                              std::shared_ptr<policy::targetPolicyState> policy,
                                              link::ContextPtr ctx, heartbeatSettings settings);

// The next tick after a heartbeat sent for the tick at `tick`: the regular
// pace, with at most one overdue tick taken at once and the rest dropped, so
// a late write never causes a burst.
std::chrono::steady_clock::time_point nextTick(std::chrono::steady_clock::time_point tick,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::steady_clock::duration period);

}  // namespace kestrel
