// Enrollment: the device identity the control session runs with, taken from
// the state directory or obtained from the cloud with the bootstrap token.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <tuple>

#include "kestrel/config.hpp"
#include "link/context.hpp"
#include "link/error.hpp"
#include "link/json_record.hpp"
#include "link/resolve.hpp"

namespace kestrel {

// The enrolled identity, as stored in "identity.json"; neither key is ever left out.
struct identity {
  std::string DeviceID;
  std::string Certificate;  // PEM, exactly as the cloud returned it
};

constexpr auto jsonFields(link::json::Tag<identity>) {
  return std::tuple{link::json::Field("deviceId", &identity::DeviceID),
                    link::json::Field("certificate", &identity::Certificate)};
}

struct activationSettings {
  // One limit for the whole exchange with the cloud: connect, TLS handshake,
  // request, response headers and body.
  std::chrono::steady_clock::duration limit = std::chrono::seconds(10);
  // Where the cloud's name is looked up.
  std::shared_ptr<const link::Resolver> resolver = link::SystemResolver();
};

// The stored identity, or a new one from the cloud. May empty cfg.BootstrapToken
// and rewrite the provisioning file at configPath. Cancelling ctx aborts the
// request to the cloud. Await it directly: cfg belongs to the caller's frame.
boost::asio::awaitable<link::Result<identity>> activate(link::ContextPtr ctx, config& cfg,
                                                        std::string configPath,
                                                        std::string stateDir);
boost::asio::awaitable<link::Result<identity>> activate(link::ContextPtr ctx, config& cfg,
                                                        std::string configPath,
                                                        std::string stateDir,
                                                        activationSettings settings);

}  // namespace kestrel
