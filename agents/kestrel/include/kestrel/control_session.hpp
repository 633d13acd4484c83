// One control session: the authenticated WebSocket to the cloud's control
// endpoint, its heartbeat, and obeying what the cloud sends until the
// connection ends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "kestrel/config.hpp"
#include "kestrel/forward.hpp"
#include "kestrel/heartbeat.hpp"
#include "link/context.hpp"
#include "link/error.hpp"
#include "link/records.hpp"
#include "link/websocket.hpp"

namespace kestrel {

namespace policy {
class targetPolicyState;
}

inline constexpr std::size_t controlMessageLimit = 8192;

// The control read has no deadline by design, and keep-alive sends no probe
// while heartbeats are in flight, so a peer that vanished without a reset
// would be noticed only when TCP gives up retransmitting, many minutes
// later. Unacknowledged data on the control connection ends it after this.
inline constexpr std::chrono::milliseconds controlUserTimeout{45000};

// The socket options of a control connection (besides those every
// connection to the cloud has).
link::Error tuneControlConnection(boost::asio::ip::tcp::socket& socket,
                                  std::chrono::milliseconds userTimeout = controlUserTimeout);

struct sessionSettings {
  std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(10);
  heartbeatSettings heartbeat;
  // Tests of a vanished peer make it short.
  std::chrono::milliseconds userTimeout = controlUserTimeout;
  // Where the cloud's name is looked up, for the control and data channels.
  std::shared_ptr<const link::Resolver> resolver = link::SystemResolver();
  // The tasks a session starts: the heartbeat reporter and each admitted
  // forward. Tests put failing ones in their place to see how a failure in
  // a task is handled.
  using Reporter = std::function<boost::asio::awaitable<void>(
      std::shared_ptr<link::WebSocket>, std::shared_ptr<policy::targetPolicyState>,
      link::ContextPtr, heartbeatSettings)>;
  // The session hands each forward its data channel's URL, the session's
  // dialer and the settings it is to run with (where its relay borrows
  // buffers).
  using Forwarder = std::function<boost::asio::awaitable<link::Error>(
      link::ContextPtr, std::shared_ptr<const link::Dialer>, std::string, link::Message,
      forwardSettings)>;
  Reporter reporter = reportHeartbeats;
  Forwarder forwarder = [](link::ContextPtr ctx, std::shared_ptr<const link::Dialer> dialer,
                           std::string url, link::Message msg, forwardSettings forwarding) {
    return forward(std::move(ctx), std::move(dialer), std::move(url), std::move(msg),
                   std::move(forwarding));
  };
  // Told once the session is connected, with no forward open, and at every
  // change of its count of open forwards (for the service manager's status
  // line). It must not throw.
  using StatusObserver = std::function<void(const std::string& deviceId, int openForwards)>;
  StatusObserver status = [](const std::string&, int) {};
};

// Runs one control session and returns the error that ended it; there is
// always one. Every forward of the session has ended when it returns.
boost::asio::awaitable<link::Error> connect(link::ContextPtr ctx, std::string deviceId,
                                            std::shared_ptr<policy::targetPolicyState> policy,
                                            std::string configPath, config cfg,
                                            std::string stateDir, sessionSettings settings = {});

}  // namespace kestrel
