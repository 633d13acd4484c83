// Exposed ports and relays. Each target of a connected device gets a
// listener on 127.0.0.1; each connection accepted there sends an "open" on
// the device's control channel and waits for the matching data channel at
// /agent/data, which then carries its bytes both ways. The bridge keeps up
// with either side: one fixed 32 KiB buffer per direction, every chunk
// written as soon as it is read, one binary message per chunk.
#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include "cloud_impl.hpp"
#include "devcloud/secrets.hpp"
#include "link/dial.hpp"
#include "link/records.hpp"

namespace kestrel::devcloud {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using net::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Opens loopback listeners for a device's targets and joins each accepted client socket to a
// WebSocket that the device opens in answer. syncExposed and exposeExtra start the listeners,
// acceptExposed hands each client to relayClient, and that parks the socket in pending and sends
// the "open". serveData, running for the device's own request, claims the parked entry by session
// id and nonce and runs the two pumps until either side ends. The maps pending, relays and devices
// are shared between these paths and belong under mutex, while contexts derived from root carry
// every cancellation.
constexpr std::size_t chunkBytes = 32768;
// The agent sends chunks of at most 32 KiB; anything far larger is not a relay.
constexpr std::size_t dataMessageLimit = 1024 * 1024;

std::string endpointText(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Compares ports only, so a target that was renamed but kept its port still counts as held. With
// no table the answer is false.
bool tableHoldsPort(const std::optional<link::json::IntMap>& table, std::int64_t port) {
  if (!table) return false;
  for (const auto& [name, p] : *table) {
    if (p == port) return true;
  }
  return false;
}

// The next read starts only after the write has finished, so a slow data channel holds back the
// client instead of filling memory. End of stream arrives as an error and leaves the loop like any
// failure.
net::awaitable<void> pumpToDevice(std::shared_ptr<Connection> c, std::shared_ptr<tcp::socket> s,
                                  link::ContextPtr ctx, std::shared_ptr<RelayCounts> counts) {
  std::array<char, chunkBytes> buf;
  for (;;) {
    auto [ec, n] = co_await s->async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    if (ec) break;
    auto [wec, written] =
        co_await c->ws.async_write(net::buffer(buf.data(), n), net::as_tuple(net::use_awaitable));
    if (wec) break;
    // Counted after the write succeeded, so the closing log line leaves out a chunk whose write
    // failed.
    counts->toDevice += n;
  }
  // Whichever pump stops first cancels the shared context; the watcher in serveData then closes
  // both ends, which makes the other pump's pending read or write fail.
  ctx->cancel();
}

net::awaitable<void> pumpFromDevice(std::shared_ptr<Connection> c, std::shared_ptr<tcp::socket> s,
                                    link::ContextPtr ctx, std::shared_ptr<RelayCounts> counts) {
  std::array<char, chunkBytes> buf;
  for (;;) {
    // Reads whatever part of a message is there, so message boundaries are not kept: a 100 KiB
    // message simply takes several rounds.
    auto [ec, n] =
        co_await c->ws.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    if (ec) break;
    // An empty message carries nothing to forward and does not mean the channel ended.
    if (n == 0) continue;
    // A plain socket write may take only part of the chunk; async_write repeats until all n bytes
    // are out, which must happen before buf is reused.
    auto [wec, written] = co_await net::async_write(*s, net::buffer(buf.data(), n),
                                                    net::as_tuple(net::use_awaitable));
    if (wec) break;
    counts->fromDevice += n;
  }
  ctx->cancel();
}

}  // namespace

// Binds to loopback only. With wanted 0 the system picks the port, so callers read the real one
// from local_endpoint.
link::Result<std::shared_ptr<tcp::acceptor>> Cloud::Impl::openListener(std::uint16_t wanted) {
  auto a = std::make_shared<tcp::acceptor>(net::make_strand(io));
  boost::system::error_code ec;
  a->open(tcp::v4(), ec);
  // Lets a port be bound again while old connections on it are still in TIME_WAIT.
  if (!ec) a->set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return link::Error::fromCode(ec, "exposed port");
  a->bind(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), wanted), ec);
  if (ec && wanted != 0) {
    // The port of the last connection is taken meanwhile: any port will do.
    a->bind(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0), ec);
  }
  if (!ec) a->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return link::Error::fromCode(ec, "exposed port");
  return a;
}

// Brings a device's listeners in line with its target table. Under the lock it only decides, opens
// sockets and collects contexts, starts and log lines; cancelling, spawning and logging follow
// once the lock is released.
void Cloud::Impl::syncExposed(const std::string& deviceId) {
  struct Start {
    std::shared_ptr<tcp::acceptor> acceptor;
    std::int64_t targetPort;
    link::ContextPtr ctx;
  };
  std::vector<Start> starts;
  std::vector<link::ContextPtr> closes;
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex);
    auto& rt = devices[deviceId];
    const DeviceRecord* record = registry.find(deviceId);
    const bool connected = rt.control != nullptr && !stopped;
    // Stays empty when the device is disconnected, has no record or the cloud is stopped, and then
    // every listener in rt.exposed is closed and none is opened.
    std::optional<link::json::IntMap> table;
    if (connected && record != nullptr) table = record->Targets;
    std::erase_if(rt.exposed, [&](const ExposedListener& e) {
      // Name and port must both match: if "web" moves from 80 to 8080, its listener is dropped
      // here and a new one is opened in the loop below.
      bool keep = table && table->count(e.name) != 0 && table->at(e.name) == e.targetPort;
      if (!keep) {
        closes.push_back(e.ctx);
        lines.push_back("Device " + deviceId + " target " + e.name + " no longer exposed on " +
                        "127.0.0.1:" + std::to_string(e.port));
      }
      return !keep;
    });
    if (table) {
      for (const auto& [name, targetPort] : *table) {
        bool open = std::any_of(rt.exposed.begin(), rt.exposed.end(),
                                [&](const ExposedListener& e) { return e.name == name; });
        if (open) continue;
        // Asks for the port this target had last time, so its local address tends to survive a
        // reconnect; 0 asks for any port on first use.
        auto a = openListener(rt.lastPorts.count(name) ? rt.lastPorts[name] : 0);
        if (!a) {
          lines.push_back("Device " + deviceId + " target " + name +
                          " cannot be exposed: " + a.error().message());
          continue;
        }
        ExposedListener e{name, targetPort, (*a)->local_endpoint().port(),
                          link::Context::childOf(root)};
        // Stores the port really bound, which differs from the wanted one after the fallback in
        // openListener.
        rt.lastPorts[name] = e.port;
        rt.exposed.push_back(e);
        starts.push_back(Start{*a, targetPort, e.ctx});
        lines.push_back("Device " + deviceId + " target " + name + " (port " +
                        std::to_string(targetPort) +
                        ") \u2192 127.0.0.1:" + std::to_string(e.port));
      }
    }
  }
  for (auto& ctx : closes) ctx->cancel();
  for (auto& s : starts)
    spawn(s.acceptor->get_executor(), serveExposed(s.acceptor, deviceId, s.targetPort, s.ctx));
  for (const auto& line : lines) log(line);
}

// Exposes a port outside the device's table. The listener is recorded in extraListeners and not in
// rt.exposed, so syncExposed never closes it; a client that arrives while the device is away is
// accepted and then closed by relayClient.
link::Result<std::uint16_t> Cloud::Impl::exposeExtra(const std::string& deviceId,
                                                     std::int64_t targetPort) {
  auto a = openListener(0);
  if (!a) return a.error();
  auto ctx = link::Context::childOf(root);
  {
    std::lock_guard lock(mutex);
    // Returning here drops the last reference to the acceptor, which closes it.
    if (stopped) return link::Error::plain("the cloud is stopped");
    extraListeners.push_back(ctx);
  }
  std::uint16_t port = (*a)->local_endpoint().port();
  spawn((*a)->get_executor(), serveExposed(*a, deviceId, targetPort, ctx));
  log("Device " + deviceId + " port " + std::to_string(targetPort) +
      " \u2192 127.0.0.1:" + std::to_string(port));
  return port;
}

net::awaitable<void> Cloud::Impl::serveExposed(std::shared_ptr<tcp::acceptor> a,
                                               std::string deviceId, std::int64_t targetPort,
                                               link::ContextPtr ctx) {
  using namespace net::experimental::awaitable_operators;
  // Made outside the co_await expression, as in serveConnection.
  auto work = acceptExposed(a, std::move(deviceId), targetPort, ctx);
  // A waiting accept does not notice the context, so the acceptor is closed to make it fail and
  // let the accept loop end.
  auto watcher = closeWhenDone(ctx, [a] {
    boost::system::error_code ignored;
    a->close(ignored);
  });
  co_await (std::move(work) && std::move(watcher));
}

net::awaitable<void> Cloud::Impl::acceptExposed(std::shared_ptr<tcp::acceptor> a,
                                                std::string deviceId, std::int64_t targetPort,
                                                link::ContextPtr ctx) {
  while (!ctx->done()) {
    // Each client socket gets a strand of its own, so relays do not run in step with each other or
    // with the accept loop.
    auto [ec, socket] = co_await a->async_accept(net::any_io_executor(net::make_strand(io)),
                                                 net::as_tuple(net::use_awaitable));
    if (ec) {
      if (ctx->done()) break;
      // Keeps a lasting error, such as running out of file descriptors, from turning the loop into
      // a busy spin.
      co_await link::sleepFor(ctx, 100ms);
      continue;
    }
    auto ex = socket.get_executor();
    spawn(ex, relayClient(deviceId, targetPort, std::move(socket)));
  }
  ctx->cancel();
}

// Parks the client and waits for one of three ends: serveData claims the session, dropPending
// removes it, or the timeout passes. An unclaimed socket closes when the last reference to p goes
// away.
net::awaitable<void> Cloud::Impl::relayClient(std::string deviceId, std::int64_t targetPort,
                                              tcp::socket socket) {
  link::tuneSocket(socket, link::Peer::local);
  boost::system::error_code ec;
  auto p = std::make_shared<PendingOpen>();
  p->deviceId = deviceId;
  p->targetPort = targetPort;
  p->nonce = randomHex(16);
  // Must come before the socket is moved. If the client has already gone, the error code keeps
  // this from throwing and the text is that of an empty endpoint.
  p->client = endpointText(socket.remote_endpoint(ec));
  p->socket = std::make_shared<tcp::socket>(std::move(socket));
  p->wake = link::Context::childOf(root);
  const std::string sessionId = "rs-" + randomHex(8);

  std::shared_ptr<ControlLink> control;
  {
    std::lock_guard lock(mutex);
    auto it = devices.find(deviceId);
    if (it != devices.end()) control = it->second.control;
    // Registered under the same lock as the check for a control link, and before the "open" is
    // sent, so the device's data channel cannot arrive ahead of its entry.
    if (control) pending[sessionId] = p;
  }
  if (!control) {
    log("Connection from " + p->client + " for device " + deviceId + " port " +
        std::to_string(targetPort) + " closed: the device is not connected");
    co_return;
  }
  link::Message open;
  open.Type = "open";
  open.SessionID = sessionId;
  open.TargetPort = targetPort;
  open.Nonce = p->nonce;
  control->send(Outgoing{link::encodeJSON(open) + "\n", false, {}});
  log("Relay " + sessionId + ": " + p->client + " asks device " + deviceId + " for port " +
      std::to_string(targetPort));

  // Ends early when serveData or dropPending cancels wake.
  co_await link::sleepFor(p->wake, options.openTimeout);
  bool timedOut = false;
  bool claimed = false;
  {
    std::lock_guard lock(mutex);
    auto it = pending.find(sessionId);
    // Whoever erases the entry under the lock decides the outcome. If it is still here, nobody
    // claimed it and this is a timeout; if it is gone, p->claimed tells a claim from a disconnect.
    if (it != pending.end() && it->second == p) {
      pending.erase(it);
      timedOut = true;
    }
    claimed = p->claimed;
  }
  if (root->done()) co_return;
  if (timedOut) {
    log("Relay " + sessionId + ": no data channel from device " + deviceId + " within " +
        std::to_string(options.openTimeout.count() / 1000) + "s; closing " + p->client);
  } else if (!claimed) {
    log("Relay " + sessionId + " dropped: device " + deviceId + " disconnected");
  }
}

// Takes no lock itself, so the caller must hold mutex. Erasing the entry before relayClient looks
// is what makes it report a disconnect and not a timeout.
void Cloud::Impl::dropPending(const std::string& deviceId) {
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->second->deviceId == deviceId) {
      it->second->wake->cancel();
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
}

// Needs mutex held by the caller. It only cancels; serveData erases the entry after its pumps have
// ended, so the iteration stays valid.
void Cloud::Impl::cutRelays(const std::string& deviceId, const link::json::IntMap& table) {
  std::optional<link::json::IntMap> t(table);
  for (auto& [id, r] : relays) {
    if (r.deviceId == deviceId && !tableHoldsPort(t, r.targetPort)) r.ctx->cancel();
  }
}

// Checks and claim happen in one locked step, so two requests with the same session id cannot both
// get the socket. Each refusal leaves p null, and that alone selects the refusal path below.
net::awaitable<void> Cloud::Impl::serveData(std::shared_ptr<Connection> c, HttpRequest req) {
  using namespace net::experimental::awaitable_operators;
  DataRequest seen;
  if (auto it = req.find("X-Session-Id"); it != req.end()) {
    seen.hadSessionId = true;
    seen.sessionId = std::string(it->value());
  }
  if (auto it = req.find("X-Session-Nonce"); it != req.end()) {
    seen.hadNonce = true;
    seen.nonce = std::string(it->value());
  }
  PeerIdentity who = identify(*c);
  seen.deviceId = who.deviceId;

  std::shared_ptr<PendingOpen> p;
  std::uint64_t relayId = 0;
  link::ContextPtr relayCtx;
  int status = 403;
  std::string refusal;
  {
    std::lock_guard lock(mutex);
    // Recorded before the checks, so refused requests show up here too.
    lastData = seen;
    if (int scripted = takeRefusal(dataRefusals); scripted != 0) {
      status = scripted;
      refusal = "answered with " + std::to_string(scripted) + " as scripted";
    } else if (!who.refusal.empty()) {
      refusal = who.refusal;
    } else if (!websocket::is_upgrade(req)) {
      status = 400;
      refusal = "not a WebSocket upgrade";
    } else if (auto it = pending.find(seen.sessionId); it == pending.end()) {
      refusal = "no open relay session \"" + seen.sessionId + "\"";
    } else if (it->second->deviceId != who.deviceId) {
      refusal = "relay session " + seen.sessionId + " belongs to another device";
    } else if (!constantTimeEqual(seen.nonce, it->second->nonce)) {
      // The session stays open for the right nonce until it times out.
      refusal = "wrong nonce for relay session " + seen.sessionId;
    } else {
      p = it->second;
      // Removing the entry makes the session and its nonce good for one data channel only.
      pending.erase(it);
      p->claimed = true;
      relayId = ++nextRelay;
      relayCtx = link::Context::childOf(root);
      relays[relayId] = RelayEntry{p->deviceId, p->targetPort, relayCtx};
      ++dataAccepted;
    }
    if (!p) ++dataRefused;
    changed.notify_all();
  }
  if (!p) {
    log("Data channel from " + c->remote + " refused: " + refusal);
    co_await respond(c, status, status == 403 ? "forbidden\n" : "refused\n", false);
    co_return;
  }
  // Wakes relayClient, which finds its entry gone and claimed set, and returns without a log line.
  p->wake->cancel();

  // The WebSocket layer brings its own timeouts, so the one on the TCP stream below must be off.
  beast::get_lowest_layer(c->ws).expires_never();
  // Ten seconds for the handshake, then no idle limit and no keep-alive pings: a quiet relay may
  // stay open indefinitely.
  c->ws.set_option(websocket::stream_base::timeout{10s, websocket::stream_base::none(), false});
  c->ws.read_message_max(dataMessageLimit);
  c->ws.auto_fragment(false);
  c->ws.binary(true);
  auto [aec] = co_await c->ws.async_accept(req, net::as_tuple(net::use_awaitable));
  auto counts = std::make_shared<RelayCounts>();
  if (!aec) {
    log("Relay " + seen.sessionId + " opened: " + p->client + " \u21c4 device " + p->deviceId +
        " port " + std::to_string(p->targetPort));
    auto socket = p->socket;
    auto up = pumpToDevice(c, socket, relayCtx, counts);
    auto down = pumpFromDevice(c, socket, relayCtx, counts);
    auto watcher = closeWhenDone(relayCtx, [c, socket] {
      c->close();
      boost::system::error_code ignored;
      socket->close(ignored);
    });
    // Returns only when both pumps and the watcher are done, so the counts read below are final.
    co_await (std::move(up) && std::move(down) && std::move(watcher));
  }
  {
    std::lock_guard lock(mutex);
    // Runs after a failed upgrade as well, or the entry would stay in relays.
    relays.erase(relayId);
    changed.notify_all();
  }
  if (aec) {
    log("Relay " + seen.sessionId + " failed: data channel upgrade: " + aec.message());
  } else {
    log("Relay " + seen.sessionId + " closed: " + std::to_string(counts->toDevice) +
        " bytes to device " + p->deviceId + ", " + std::to_string(counts->fromDevice) +
        " bytes back");
  }
}

}  // namespace kestrel::devcloud
