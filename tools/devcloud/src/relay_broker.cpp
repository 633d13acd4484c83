// Pending opens, the data channel endpoint and the relays.
#include "relay_broker.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "control_link.hpp"
#include "devcloud/secrets.hpp"
#include "link/dial.hpp"
#include "link/records.hpp"
#include "link/stream.hpp"
#include "link/transfer.hpp"

namespace kestrel::devcloud {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using net::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The agent writes chunks of at most 32 KiB. The limit only guards against
// a runaway peer: the Stream reads a message piece by piece into the relay's
// buffer and never holds it whole, so the cloud keeps the roomier bound it
// always had instead of the agent's 64 KiB.
constexpr std::size_t dataMessageLimit = 1024 * 1024;

// No deadlines of the cloud's own on a data channel: the agent's (120 s
// without a message from the cloud, 10 s for each write) are the ones that
// end an idle or stuck relay, and a test of them must not see the cloud cut
// first.
constexpr link::StreamTimeouts dataTimeouts{std::chrono::steady_clock::duration::max(),
                                            std::chrono::steady_clock::duration::max()};

// Compares ports and ignores names: with 80 moved from "web" to "www", the table still holds 80
// and cutRelays spares its relays.
bool tableHoldsPort(const link::json::IntMap& table, std::int64_t port) {
  for (const auto& [name, p] : table) {
    if (p == port) return true;
  }
  return false;
}

// Relays until either side ends, then ends ctx so the watcher beside it returns.
net::awaitable<link::TransferCounts> transferThenEnd(std::shared_ptr<tcp::socket> user,
                                                     link::Stream device, link::ContextPtr ctx) {
  // The user is side a and the device side b, so aToB counts the bytes sent to the device, as
  // serveData logs them.
  auto counts = co_await link::Transfer(*user, device);
  ctx->cancel();
  co_return counts;
}

// Runs the copy beside a watcher on ctx. Cancelling ctx, as cutRelays does, closes both sides and
// so ends the transfer; a transfer that ends by itself cancels ctx and so releases the watcher.
// The watcher yields no value, so the combined await gives just the counts.
net::awaitable<link::TransferCounts> relay(std::shared_ptr<Connection> c,
                                           std::shared_ptr<tcp::socket> user,
                                           link::ContextPtr ctx) {
  using namespace net::experimental::awaitable_operators;
  link::Stream device = link::NewStream(c->socket(), dataTimeouts, dataMessageLimit);
  // Made outside the co_await expression, as g++ 12 requires.
  auto transfer = transferThenEnd(user, device, ctx);
  auto watcher = CloseWhenDone(ctx, [device, user]() mutable {
    device.Close();
    // The user's socket may already be closed when the transfer ended first, so the error is of no
    // interest.
    boost::system::error_code ignored;
    user->close(ignored);
  });
  co_return co_await (std::move(transfer) && std::move(watcher));
}

}  // namespace

RelayBroker::RelayBroker(TaskGroup& tasks, DeviceTable& devices, UpgradeRefusals& refusals,
                         LogLine log, std::chrono::milliseconds openTimeout)
    : tasks_(tasks),
      devices_(devices),
      refusals_(refusals),
      log_(std::move(log)),
      openTimeout_(openTimeout) {}

void RelayBroker::requestRelay(const std::string& deviceId, std::int64_t targetPort,
                               tcp::socket user) {
  // Fetched before user is moved into the coroutine's arguments.
  auto ex = user.get_executor();
  tasks_.spawn(ex, awaitDataChannel(deviceId, targetPort, std::move(user)));
}

// Holds a user while the device is asked to dial back. It registers a PendingOpen, sends the open
// over the control link and sleeps on wake. Whoever removes the entry from pending_ settles the
// outcome: serveData claims it, letGo and dropPending give it up, and this coroutine removes it on
// timeout. Unless it was claimed, the user's socket closes when the last reference to p goes.
net::awaitable<void> RelayBroker::awaitDataChannel(std::string deviceId, std::int64_t targetPort,
                                                   tcp::socket user) {
  link::TuneSocket(user, link::Peer::local);
  auto p = std::make_shared<PendingOpen>();
  p->deviceId = deviceId;
  p->targetPort = targetPort;
  p->nonce = RandomHex(16);
  p->client = remoteText(user);
  p->user = std::make_shared<tcp::socket>(std::move(user));
  p->wake = link::Context::childOf(tasks_.root());
  const std::string sessionId = "rs-" + RandomHex(8);

  auto control = devices_.control(deviceId);
  if (!control) {
    log_("Connection from " + p->client + " for device " + deviceId + " port " +
         std::to_string(targetPort) + " closed: the device is not connected");
    co_return;
  }
  {
    // Registered before the open is sent, because the device may answer before this coroutine gets
    // any further.
    std::lock_guard lock(mutex_);
    pending_[sessionId] = p;
  }
  link::Message open;
  open.Type = "open";
  open.SessionID = sessionId;
  open.TargetPort = targetPort;
  open.Nonce = p->nonce;
  // An open that cannot be written (the connection ended meanwhile) lets
  // the user go at once.
  control->send(
      ControlLink::Outgoing{link::EncodeJSON(open) + "\n", false, [this, sessionId](link::Error e) {
                              if (e) letGo(sessionId);
                            }});
  log_("Relay " + sessionId + ": " + p->client + " asks device " + deviceId + " for port " +
       std::to_string(targetPort));

  // Ends at the timeout or as soon as wake is cancelled. Which of them happened is read from
  // pending_ and claimed below, not from the sleep.
  co_await link::SleepFor(p->wake, openTimeout_);
  bool timedOut = false;
  bool claimed = false;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(sessionId);
    // An entry still present was neither claimed nor dropped. Removing it under the lock serveData
    // uses means a late data channel either got the user already or finds no session.
    if (it != pending_.end() && it->second == p) {
      pending_.erase(it);
      timedOut = true;
    }
    claimed = p->claimed;
  }
  // wake is a child of the root context, so stopping ends the sleep too, and neither message below
  // would then be true.
  if (tasks_.stopping()) co_return;
  if (timedOut) {
    log_("Relay " + sessionId + ": no data channel from device " + deviceId + " within " +
         std::to_string(openTimeout_.count() / 1000) + "s; closing " + p->client);
  } else if (!claimed) {
    log_("Relay " + sessionId + " dropped: device " + deviceId + " disconnected");
  }
}

// Ends the wait for one session early. Finding no entry is normal: the session may have been
// claimed, dropped or timed out before the failed write was reported.
void RelayBroker::letGo(const std::string& sessionId) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(sessionId);
  if (it == pending_.end()) return;
  it->second->wake->cancel();
  pending_.erase(it);
}

// Gives up all waiting users of one device. Each waiter then finds its entry gone and claimed
// still false, which awaitDataChannel logs as a disconnect. The iterator advances by itself only
// when nothing is erased.
void RelayBroker::dropPending(const std::string& deviceId) {
  std::lock_guard lock(mutex_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second->deviceId == deviceId) {
      it->second->wake->cancel();
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

// Cancels the device's relays whose port is missing from the table: with only 22 listed, a relay
// to 22 goes on and one to 80 ends. An empty table ends them all. The entries stay in relays_
// until serveData removes them, so activeRelays still counts them for a moment.
void RelayBroker::cutRelays(const std::string& deviceId, const link::json::IntMap& table) {
  std::lock_guard lock(mutex_);
  for (auto& [id, r] : relays_) {
    if (r.deviceId == deviceId && !tableHoldsPort(table, r.targetPort)) r.ctx->cancel();
  }
}

// The device's side of an open. It collects the headers and the certificate's identity, decides
// under one lock whether a pending user belongs to this request, and then, without the lock,
// either refuses or upgrades and relays until one side ends.
net::awaitable<void> RelayBroker::serveData(std::shared_ptr<Connection> c, HttpRequest req) {
  DataRequest seen;
  if (auto it = req.find("X-Session-Id"); it != req.end()) {
    seen.hadSessionId = true;
    seen.sessionId = std::string(it->value());
  }
  if (auto it = req.find("X-Session-Nonce"); it != req.end()) {
    seen.hadNonce = true;
    seen.nonce = std::string(it->value());
  }
  PeerIdentity who = devices_.identify(c->peerCertificate());
  seen.deviceId = who.deviceId;
  // Taken before any check, so a scripted status applies to a valid request as well; 0 means none.
  // The session of a request refused this way stays pending.
  const int scripted = refusals_.take(Upgrade::data);

  std::shared_ptr<PendingOpen> p;
  std::uint64_t relayId = 0;
  link::ContextPtr relayCtx;
  // Stays 403 unless the answer is scripted or the request is no upgrade.
  int status = 403;
  std::string refusal;
  {
    std::lock_guard lock(mutex_);
    // Stored before the checks, so lastDataRequest reports refused requests too.
    lastData_ = seen;
    if (scripted != 0) {
      status = scripted;
      refusal = "answered with " + std::to_string(scripted) + " as scripted";
    } else if (!who.refusal.empty()) {
      refusal = who.refusal;
    } else if (!websocket::is_upgrade(req)) {
      status = 400;
      refusal = "not a WebSocket upgrade";
    } else if (auto it = pending_.find(seen.sessionId); it == pending_.end()) {
      // A missing header leaves sessionId empty, which matches nothing because the keys begin with
      // "rs-".
      refusal = "no open relay session \"" + seen.sessionId + "\"";
    } else if (it->second->deviceId != who.deviceId) {
      // The device is known by its certificate, so knowing another device's session id is not
      // enough to claim it.
      refusal = "relay session " + seen.sessionId + " belongs to another device";
    } else if (!ConstantTimeEqual(seen.nonce, it->second->nonce)) {
      // The session stays open for the right nonce until it times out.
      refusal = "wrong nonce for relay session " + seen.sessionId;
    } else {
      // Removing the entry and setting claimed under one lock lets a session be used once: a
      // second channel with the same id finds nothing, and awaitDataChannel sees that its user was
      // taken.
      p = it->second;
      pending_.erase(it);
      p->claimed = true;
      relayId = ++nextRelay_;
      relayCtx = link::Context::childOf(tasks_.root());
      // Entered before the upgrade finishes, so cutRelays can reach the relay during the handshake
      // and activeRelays already counts it.
      relays_[relayId] = Relay{p->deviceId, p->targetPort, relayCtx};
      ++dataAccepted_;
    }
    // A request moves exactly one of the two counters.
    if (!p) ++dataRefused_;
    changed_.notify_all();
  }
  if (!p) {
    log_("Data channel from " + c->remote + " refused: " + refusal);
    co_await c->respond(status, status == 403 ? "forbidden\n" : "refused\n", false);
    co_return;
  }
  // Lets awaitDataChannel finish now instead of sleeping out openTimeout_. The p held here keeps
  // the user's socket alive.
  p->wake->cancel();

  // Lifts the request deadline that HttpsPort::converse set, which would otherwise cut a long
  // relay.
  c->expireNever();
  // Allows 10 s for the WebSocket handshake, then sets no idle timeout and sends no keep-alive
  // pings.
  c->ws.set_option(websocket::stream_base::timeout{10s, websocket::stream_base::none(), false});
  auto [aec] = co_await c->ws.async_accept(req, net::as_tuple(net::use_awaitable));
  link::TransferCounts counts;
  if (!aec) {
    log_("Relay " + seen.sessionId + " opened: " + p->client + " \u21c4 device " + p->deviceId +
         " port " + std::to_string(p->targetPort));
    counts = co_await relay(c, p->user, relayCtx);
  }
  {
    std::lock_guard lock(mutex_);
    // Also needed after a failed upgrade, because the entry was made before it.
    relays_.erase(relayId);
    changed_.notify_all();
  }
  if (aec) {
    log_("Relay " + seen.sessionId + " failed: data channel upgrade: " + aec.message());
  } else {
    log_("Relay " + seen.sessionId + " closed: " + std::to_string(counts.aToB) +
         " bytes to device " + p->deviceId + ", " + std::to_string(counts.bToA) + " bytes back");
  }
}

std::uint64_t RelayBroker::dataChannels() const {
  std::lock_guard lock(mutex_);
  return dataAccepted_;
}

std::uint64_t RelayBroker::refusedDataChannels() const {
  std::lock_guard lock(mutex_);
  return dataRefused_;
}

std::size_t RelayBroker::activeRelays() const {
  std::lock_guard lock(mutex_);
  return relays_.size();
}

std::size_t RelayBroker::activeRelays(const std::string& deviceId) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [id, r] : relays_) n += r.deviceId == deviceId ? 1 : 0;
  return n;
}

std::optional<DataRequest> RelayBroker::lastDataRequest() const {
  std::lock_guard lock(mutex_);
  return lastData_;
}

bool RelayBroker::waitForDataChannels(std::uint64_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // dataAccepted_ only grows, so count is a total since the broker was made, and a total already
  // reached returns true at once.
  return changed_.wait_for(lock, timeout, [&] { return dataAccepted_ >= count; });
}

bool RelayBroker::waitForActiveRelays(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Waits for exactly count relays; 0 waits until the last one has left relays_.
  return changed_.wait_for(lock, timeout, [&] { return relays_.size() == count; });
}

}  // namespace kestrel::devcloud
