// Control connections from upgrade to disconnect, and the device's messages.
#include "control_endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "control_link.hpp"

namespace kestrel::devcloud {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

namespace {

// Carries a device's control connection from the upgrade request to its cleanup. serve turns away
// scripted refusals, unaccepted certificates and plain requests in that order, accepts the
// WebSocket, makes its ControlLink the device's current one and then stays in the link's run.
// Meanwhile messages come back through onMessage, which settles a sent target table before it
// records the heartbeat. Ports are synced after attach, after detach and after an applied table,
// because the table of ports to expose follows from the device's record and its current link.
constexpr std::size_t controlMessageLimit = 64 * 1024;

// An absent list and an empty one both read "[]"; a list of a and b reads "[a,b]".
std::string capabilitiesText(const std::optional<std::vector<std::string>>& list) {
  std::string out = "[";
  if (list) {
    for (std::size_t i = 0; i < list->size(); ++i) out += (i ? "," : "") + (*list)[i];
  }
  return out + "]";
}

// Compares just the fields the heartbeat log line shows, so a change in another field logs
// nothing.
bool sameReport(const Heartbeat& a, const Heartbeat& b) {
  return a.AgentVersion == b.AgentVersion && a.Capabilities == b.Capabilities &&
         a.TargetPolicyVersion == b.TargetPolicyVersion &&
         a.TargetPolicyAttemptedVersion == b.TargetPolicyAttemptedVersion &&
         a.TargetPolicyError == b.TargetPolicyError;
}

// Bytes below 0x20 become spaces, which keeps a payload on one log line. The cast matters where
// char is signed: a UTF-8 byte such as 0xC3 would be negative there and be blanked too. A payload
// of 121 bytes gives its first 120 and "...".
std::string printable(std::string_view payload) {
  std::string out;
  for (char ch : payload.substr(0, 120)) {
    out.push_back(static_cast<unsigned char>(ch) < 0x20 ? ' ' : ch);
  }
  if (payload.size() > 120) out += "...";
  return out;
}

}  // namespace

ControlEndpoint::ControlEndpoint(DeviceTable& devices, ExposedPorts& exposed, RelayBroker& relays,
                                 UpgradeRefusals& refusals, LogLine log)
    : devices_(devices),
      exposed_(exposed),
      relays_(relays),
      refusals_(refusals),
      log_(std::move(log)) {}

net::awaitable<void> ControlEndpoint::serve(std::shared_ptr<Connection> c, HttpRequest req) {
  if (int scripted = refusals_.take(Upgrade::control); scripted != 0) {
    log_("Control upgrade from " + c->remote + " answered with " + std::to_string(scripted) +
         " as scripted");
    co_await c->respond(scripted, "refused\n", false);
    co_return;
  }
  PeerIdentity who = devices_.identify(c->peerCertificate());
  if (!who.refusal.empty()) {
    log_("Control channel refused for " + c->remote + ": " + who.refusal);
    co_await c->respond(403, "forbidden\n", false);
    co_return;
  }
  if (!websocket::is_upgrade(req)) {
    co_await c->respond(400, "WebSocket upgrade required\n", false);
    co_return;
  }
  // The deadline for a lingering handshake or request would otherwise close a connection in use.
  // From here the accept has its own limit of 10 seconds, and an idle connection is neither timed
  // out nor pinged.
  c->expireNever();
  c->ws.set_option(websocket::stream_base::timeout{10s, websocket::stream_base::none(), false});
  c->ws.read_message_max(controlMessageLimit);
  auto [aec] = co_await c->ws.async_accept(req, net::as_tuple(net::use_awaitable));
  if (aec) {
    log_("Control upgrade for device " + who.deviceId + " failed: " + aec.message());
    co_return;
  }

  const std::string& id = who.deviceId;
  auto [link, replaced] = devices_.attach(id, who.certPem, [&](std::uint64_t number) {
    return std::make_shared<ControlLink>(c, id, number);
  });
  // The table already points at the new link, so when the old one's serve reaches detach it gets
  // false and leaves the new connection's ports and relays alone.
  if (replaced) {
    log_("Device " + id + " opened a new control connection; closing the old one");
    replaced->drop();
  }
  log_("Device " + id + " connected from " + c->remote + " (control connection " +
       std::to_string(link->number()) + ")");
  exposed_.sync(id);
  // Whoever waits for the connection finds its ports already exposed.
  devices_.announce(id, link->number());

  // Lives in this coroutine's frame; the callback may hold a reference to it because run returns
  // only after the reader has ended.
  std::optional<Heartbeat> lastLogged;
  ControlLink::OnMessage onMessage = [this, id, &lastLogged](std::string payload, bool binary) {
    this->onMessage(id, lastLogged, std::move(payload), binary);
  };
  ControlLink::Ending ending = co_await link->run(std::move(onMessage));

  // The code is recorded before detach, so whoever returns from waitForDisconnect can already read
  // it.
  if (ending.closeCode) {
    devices_.recordCloseCode(id, *ending.closeCode);
    log_("Device " + id + " closed its control connection with code " +
         std::to_string(*ending.closeCode));
  } else if (!ending.dropped) {
    log_("Control connection of device " + id + " ended: " + ending.error.message());
  }
  if (devices_.detach(link)) {
    relays_.dropPending(id);
    log_("Device " + id + " disconnected (control connection " + std::to_string(link->number()) +
         ")");
    // waitForDisconnect returns once the listeners are gone too.
    exposed_.sync(id);
  }
}

// Unreadable messages and those of another type are logged and skipped; neither ends the
// connection.
void ControlEndpoint::onMessage(const std::string& deviceId, std::optional<Heartbeat>& lastLogged,
                                std::string payload, bool binary) {
  auto h = DecodeHeartbeat(payload, binary);
  if (!h) {
    log_("Unreadable control message from device " + deviceId + ": " + h.error().message() + ": " +
         printable(payload));
    return;
  }
  if (h->Type != "heartbeat") {
    log_("Ignored control message of type \"" + h->Type + "\" from device " + deviceId);
    return;
  }
  settleTargets(deviceId, *h);
  // Recorded only now, so a waiter that sees the heartbeat also sees the
  // listeners it settled.
  devices_.recordHeartbeat(deviceId, *h);
  // One line for the first heartbeat of a connection and for every change.
  if (!lastLogged || !sameReport(*lastLogged, *h)) {
    std::string line = "Heartbeat from device " + deviceId + ": agent " + h->AgentVersion +
                       ", capabilities " + capabilitiesText(h->Capabilities) +
                       ", target policy version " + std::to_string(h->TargetPolicyVersion) +
                       " (attempted " + std::to_string(h->TargetPolicyAttemptedVersion) + ")";
    if (!h->TargetPolicyError.empty()) line += ", error " + h->TargetPolicyError;
    log_(line);
    lastLogged = std::move(*h);
  }
}

void ControlEndpoint::settleTargets(const std::string& deviceId, const Heartbeat& h) {
  auto settled = devices_.settleTargets(deviceId, h);
  if (!settled) return;
  const std::string version = std::to_string(settled->version);
  // A refusal leaves the device's recorded table as it was, so listeners and relays are not
  // touched.
  if (!settled->applied) {
    log_("Device " + deviceId + " refused target policy version " + version + ": " +
         settled->error);
    return;
  }
  log_("Device " + deviceId + " applied target policy version " + version);
  // Listeners first, so whoever sees a relay cut finds its listener gone too.
  exposed_.sync(deviceId);
  relays_.cutRelays(deviceId, settled->targets);
}

}  // namespace kestrel::devcloud
