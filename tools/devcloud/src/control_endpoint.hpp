// The control channel endpoint: the upgrade at /agent/control for an
// enrolled device's client certificate (one connection per device; a new one
// replaces the old), the device's ports exposed while it is connected, and
// what the cloud makes of the device's messages: heartbeats recorded, logged
// when they change, and settling a sent target table once one reports it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "connection.hpp"
#include "devcloud/cloud.hpp"
#include "devcloud/wire.hpp"
#include "device_table.hpp"
#include "exposed_ports.hpp"
#include "relay_broker.hpp"
#include "upgrade_refusals.hpp"

namespace kestrel::devcloud {

class ControlEndpoint {
 public:
  ControlEndpoint(DeviceTable& devices, ExposedPorts& exposed, RelayBroker& relays,
                  UpgradeRefusals& refusals, LogLine log);
  ControlEndpoint(const ControlEndpoint&) = delete;
  ControlEndpoint& operator=(const ControlEndpoint&) = delete;

  // An upgrade request at /agent/control; serves the connection until it ends.
  boost::asio::awaitable<void> serve(std::shared_ptr<Connection> c, HttpRequest req);

 private:
  // lastLogged: the heartbeat of this connection that made the last log line.
  void onMessage(const std::string& deviceId, std::optional<Heartbeat>& lastLogged,
                 std::string payload, bool binary);
  void settleTargets(const std::string& deviceId, const Heartbeat& h);

  DeviceTable& devices_;
  ExposedPorts& exposed_;
  RelayBroker& relays_;
  UpgradeRefusals& refusals_;
  const LogLine log_;
};

}  // namespace kestrel::devcloud
