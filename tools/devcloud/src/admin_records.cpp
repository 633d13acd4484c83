// The status text the operator reads.
#include "devcloud/admin.hpp"

#include "link/records.hpp"

namespace kestrel::devcloud {

namespace {

// Renders device status records as plain text for the operator: a heading line, then one block per
// device, set off by a blank line. FormatStatus appends piece by piece and uses tableText for the
// target table, where an absent table and an empty one both read "(none)". Nothing is kept between
// calls.
std::string tableText(const std::optional<link::json::IntMap>& table) {
  if (!table || table->empty()) return "(none)";
  std::string out;
  for (const auto& [name, port] : *table) {
    // The separator goes before every entry but the first: web at 8080 and ssh at 22 become
    // "ssh=22 web=8080" when the map yields ssh first.
    out += (out.empty() ? "" : " ") + name + "=" + std::to_string(port);
  }
  return out;
}

}  // namespace

std::string FormatStatus(const std::vector<DeviceStatus>& devices, const std::string& url) {
  std::string out = "Cloud " + url + ", " + std::to_string(devices.size()) + " device(s)\n";
  for (const auto& d : devices) {
    out += "\n" + d.deviceId + "  serial " + d.serialNumber + "  " + d.state + ", " +
           (d.connected ? "connected" : "not connected") + " (" + std::to_string(d.connections) +
           " control connection(s) so far)\n";
    out += "  targets: " + tableText(d.targets) + " (version " +
           std::to_string(d.targetPolicyVersion) + ")\n";
    if (d.lastHeartbeat) {
      const auto& h = *d.lastHeartbeat;
      std::string caps;
      // Absent capabilities and an empty list both print as "[]".
      if (h.Capabilities) {
        for (const auto& c : *h.Capabilities) caps += (caps.empty() ? "" : ",") + c;
      }
      out += "  last heartbeat (" + std::to_string(d.heartbeatCount) + " received): agent " +
             h.AgentVersion + ", capabilities [" + caps + "], policy version " +
             std::to_string(h.TargetPolicyVersion) + " (attempted " +
             std::to_string(h.TargetPolicyAttemptedVersion) + ")" +
             (h.TargetPolicyError.empty() ? "" : ", error " + h.TargetPolicyError) + "\n";
    } else {
      out += "  no heartbeat yet\n";
    }
    for (const auto& e : d.exposed) {
      // The escape is an arrow outside ASCII, which is why the admin endpoint declares its text as
      // UTF-8.
      out += "  exposed: " + e.name + " (port " + std::to_string(e.targetPort) +
             ") \u2192 127.0.0.1:" + std::to_string(e.port) + "\n";
    }
    out += "  relays running: " + std::to_string(d.activeRelays) + "\n";
  }
  return out;
}

}  // namespace kestrel::devcloud
