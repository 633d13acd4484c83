// Control channels: the upgrade at /agent/control for an enrolled device's
// client certificate, one connection per device (a new one replaces the
// old), the reader that keeps heartbeats, and the one writer that sends
// queued messages.
#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "cloud_impl.hpp"

namespace kestrel::devcloud {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

namespace {

// Limit for one incoming message. A larger one fails the read in readControl and so ends the whole
// connection, not just that message.
constexpr std::size_t controlMessageLimit = 64 * 1024;

// An absent list and an empty one both print as [].
std::string capabilitiesText(const std::optional<std::vector<std::string>>& list) {
  std::string out = "[";
  if (list) {
    for (std::size_t i = 0; i < list->size(); ++i) out += (i ? "," : "") + (*list)[i];
  }
  return out + "]";
}

// Compares the fields that the heartbeat log line prints, so a heartbeat that differs only
// elsewhere adds no line to the log.
bool sameReport(const Heartbeat& a, const Heartbeat& b) {
  return a.AgentVersion == b.AgentVersion && a.Capabilities == b.Capabilities &&
         a.TargetPolicyVersion == b.TargetPolicyVersion &&
         a.TargetPolicyAttemptedVersion == b.TargetPolicyAttemptedVersion &&
         a.TargetPolicyError == b.TargetPolicyError;
}

// Makes a device's payload fit one log line: at most 120 bytes, with control characters turned
// into spaces. The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise be
// negative and be blanked too. A 130-byte payload comes out as 123 characters, the dots included.
std::string printable(std::string_view payload) {
  std::string out;
  for (char ch : payload.substr(0, 120)) {
    out.push_back(static_cast<unsigned char>(ch) < 0x20 ? ' ' : ch);
  }
  if (payload.size() > 120) out += "...";
  return out;
}

}  // namespace

// Both timers serve as signals: they are set to a time that never comes, and cancel() wakes
// whoever waits on them. The initializers read the members connection and executor, so those must
// stay declared ahead of their users.
ControlLink::ControlLink(std::shared_ptr<Connection> c, std::string device, std::uint64_t n)
    : connection(std::move(c)),
      executor(connection->ws.get_executor()),
      deviceId(std::move(device)),
      number(n),
      wake(executor, net::steady_timer::time_point::max()),
      resume(executor, net::steady_timer::time_point::max()) {}

// Callable from outside the connection's executor: the work is posted there, so queue and closed
// are touched without a lock. The captured shared pointer keeps the link alive until the post has
// run.
void ControlLink::send(Outgoing message) {
  net::post(executor, [self = shared_from_this(), message = std::move(message)]() mutable {
    // The writer has ended and will not look at the queue again, so the message is failed here and
    // its sender still hears of it.
    if (self->closed) {
      if (message.done) message.done(link::Error::plain("control connection closed"));
      return;
    }
    self->queue.push_back(std::move(message));
    // Has no effect while the writer is busy sending, which is fine: it checks the queue again
    // before it next waits.
    self->wake.cancel();
  });
}

// Pausing takes hold before the next read; a read already under way still completes and its
// message is handled.
void ControlLink::setPaused(bool value) {
  net::post(executor, [self = shared_from_this(), value] {
    self->paused = value;
    self->resume.cancel();
  });
}

net::awaitable<void> Cloud::Impl::serveControl(std::shared_ptr<Connection> c, HttpRequest req) {
  using namespace net::experimental::awaitable_operators;
  int scripted = 0;
  {
    // The lock has a scope of its own because it must not be held across a co_await, where the
    // coroutine may resume on another thread.
    std::lock_guard lock(mutex);
    scripted = takeRefusal(controlRefusals);
  }
  if (scripted != 0) {
    log("Control upgrade from " + c->remote + " answered with " + std::to_string(scripted) +
        " as scripted");
    co_await respond(c, scripted, "refused\n", false);
    co_return;
  }
  PeerIdentity who = identify(*c);
  if (!who.refusal.empty()) {
    log("Control channel refused for " + c->remote + ": " + who.refusal);
    co_await respond(c, 403, "forbidden\n", false);
    co_return;
  }
  if (!websocket::is_upgrade(req)) {
    co_await respond(c, 400, "WebSocket upgrade required\n", false);
    co_return;
  }
  // Stops the request deadline that converse set on the TCP stream; left running, it would cut the
  // control channel after 30 seconds. The WebSocket's own timeout takes over, with 10 seconds for
  // the handshake and no idle limit.
  beast::get_lowest_layer(c->ws).expires_never();
  c->ws.set_option(websocket::stream_base::timeout{10s, websocket::stream_base::none(), false});
  c->ws.read_message_max(controlMessageLimit);
  auto [aec] = co_await c->ws.async_accept(req, net::as_tuple(net::use_awaitable));
  if (aec) {
    log("Control upgrade for device " + who.deviceId + " failed: " + aec.message());
    co_return;
  }

  std::shared_ptr<ControlLink> link;
  std::shared_ptr<ControlLink> replaced;
  {
    std::lock_guard lock(mutex);
    auto& rt = devices[who.deviceId];
    // Numbers start at 1 for each device. Taking the number and swapping the link under one lock
    // means the connection with the higher number is the one that stays.
    link = std::make_shared<ControlLink>(c, who.deviceId, ++rt.accepted);
    replaced = std::exchange(rt.control, link);
    rt.connectOrder = ++connectOrder;
    rt.clientCertPem = who.certPem;
  }
  if (replaced) {
    log("Device " + who.deviceId + " opened a new control connection; closing the old one");
    // Ends the old connection's tasks. Its own serveControl then finds that rt.control is no
    // longer its link and leaves the new connection's state alone.
    replaced->connection->ctx->cancel();
  }
  log("Device " + who.deviceId + " connected from " + c->remote + " (control connection " +
      std::to_string(link->number) + ")");
  syncExposed(who.deviceId);
  {
    // Whoever waits for the connection finds its ports already exposed.
    std::lock_guard lock(mutex);
    auto& rt = devices[who.deviceId];
    // Two connections of one device can get here out of order. If number 2 arrives first, number 1
    // must not set the count back, hence the maximum.
    rt.connections = std::max(rt.connections, link->number);
    changed.notify_all();
  }

  auto reader = readControl(link);
  auto writer = writeControl(link);
  auto waker = wakeControlAtEnd(link);
  // Waits for all three. Whichever of reader and writer ends first cancels the context, which
  // closes the socket and lets the waker release the other.
  co_await (std::move(reader) && std::move(writer) && std::move(waker));

  std::optional<int> closeCode;
  bool current = false;
  {
    std::lock_guard lock(mutex);
    auto& rt = devices[who.deviceId];
    closeCode = rt.lastCloseCode;
    if (rt.control == link) {
      rt.control.reset();
      current = true;
      // Runs with mutex held, in the same step that clears the link; syncExposed below is called
      // after the lock is released.
      dropPending(who.deviceId);
    }
    changed.notify_all();
  }
  if (current) {
    log("Device " + who.deviceId + " disconnected (control connection " +
        std::to_string(link->number) + ")");
    syncExposed(who.deviceId);
    std::lock_guard lock(mutex);
    changed.notify_all();  // waitForDisconnect also waits for the listeners to go
  }
}

net::awaitable<void> Cloud::Impl::readControl(std::shared_ptr<ControlLink> link) {
  auto c = link->connection;
  for (;;) {
    // A loop, because a cancelled timer only says that something changed; paused and the context
    // decide whether to read.
    while (link->paused && !c->ctx->done()) {
      co_await link->resume.async_wait(net::as_tuple(net::use_awaitable));
    }
    if (c->ctx->done()) break;
    beast::flat_buffer buffer;
    auto [ec, n] = co_await c->ws.async_read(buffer, net::as_tuple(net::use_awaitable));
    if (ec) {
      // Only a proper WebSocket close carries a code to record. Other errors are logged unless the
      // context was already cancelled, when the broken read is just the result of our own
      // shutdown.
      if (ec == websocket::error::closed) {
        int code = static_cast<int>(c->ws.reason().code);
        {
          std::lock_guard lock(mutex);
          devices[link->deviceId].lastCloseCode = code;
          changed.notify_all();
        }
        log("Device " + link->deviceId + " closed its control connection with code " +
            std::to_string(code));
      } else if (!c->ctx->done()) {
        log("Control connection of device " + link->deviceId + " ended: " + ec.message());
      }
      break;
    }
    onControlMessage(link, beast::buffers_to_string(buffer.data()), c->ws.got_binary());
  }
  c->ctx->cancel();
}

// Messages that cannot be decoded or are of another type are logged and dropped, and the
// connection stays open.
void Cloud::Impl::onControlMessage(const std::shared_ptr<ControlLink>& link, std::string payload,
                                   bool binary) {
  auto h = decodeHeartbeat(payload, binary);
  if (!h) {
    log("Unreadable control message from device " + link->deviceId + ": " + h.error().message() +
        ": " + printable(payload));
    return;
  }
  if (h->Type != "heartbeat") {
    log("Ignored control message of type \"" + h->Type + "\" from device " + link->deviceId);
    return;
  }
  {
    std::lock_guard lock(mutex);
    auto& rt = devices[link->deviceId];
    rt.heartbeats.push_back(*h);
    while (rt.heartbeats.size() > options.heartbeatHistory) rt.heartbeats.pop_front();
    // Counts on when old heartbeats are dropped: with a history of 3, the fourth leaves 3 stored
    // and a count of 4.
    ++rt.heartbeatCount;
  }
  settlePendingTargets(link->deviceId, *h);
  {
    // Waiters are woken only now, so one that sees the heartbeat also sees
    // the listeners it settled.
    std::lock_guard lock(mutex);
    changed.notify_all();
  }
  // One line for the first heartbeat of a connection and for every change.
  if (!link->lastLogged || !sameReport(*link->lastLogged, *h)) {
    std::string line = "Heartbeat from device " + link->deviceId + ": agent " + h->AgentVersion +
                       ", capabilities " + capabilitiesText(h->Capabilities) +
                       ", target policy version " + std::to_string(h->TargetPolicyVersion) +
                       " (attempted " + std::to_string(h->TargetPolicyAttemptedVersion) + ")";
    if (!h->TargetPolicyError.empty()) line += ", error " + h->TargetPolicyError;
    log(line);
    link->lastLogged = *h;
  }
}

// The only place that writes messages to the WebSocket, which allows one write at a time; queued
// messages go out in order.
net::awaitable<void> Cloud::Impl::writeControl(std::shared_ptr<ControlLink> link) {
  auto c = link->connection;
  for (;;) {
    while (link->queue.empty() && !c->ctx->done()) {
      co_await link->wake.async_wait(net::as_tuple(net::use_awaitable));
    }
    if (c->ctx->done()) break;
    // Taken off the queue before the write, so the payload lives in this coroutine until the write
    // ends, and the clean-up below cannot report the message a second time.
    Outgoing out = std::move(link->queue.front());
    link->queue.pop_front();
    c->ws.text(!out.binary);
    auto [ec, n] =
        co_await c->ws.async_write(net::buffer(out.payload), net::as_tuple(net::use_awaitable));
    if (out.done) out.done(ec ? link::Error::fromCode(ec) : link::Error());
    if (ec) break;
  }
  // Set before the queue is emptied and with no suspension in between, so a message is failed
  // either here or in send, never in both. A done callback that calls send does not disturb the
  // loop, since send only posts.
  link->closed = true;
  for (auto& out : link->queue) {
    if (out.done) out.done(link::Error::plain("control connection closed"));
  }
  link->queue.clear();
  c->ctx->cancel();
}

// Without this, a reader that is paused or a writer with an empty queue would wait on its timer
// for ever and serveControl would not return.
net::awaitable<void> Cloud::Impl::wakeControlAtEnd(std::shared_ptr<ControlLink> link) {
  co_await link::waitDone(link->connection->ctx);
  link->wake.cancel();
  link->resume.cancel();
}

// Matches a heartbeat with the targets awaiting confirmation. With version 5 pending, a report of
// version 5 without error applies it; attempted version 5 with an error drops it; version 4 with
// attempted version 4 leaves it pending for a later heartbeat.
void Cloud::Impl::settlePendingTargets(const std::string& deviceId, const Heartbeat& h) {
  std::string line;
  bool applied = false;
  {
    std::lock_guard lock(mutex);
    auto& pending = devices[deviceId].pendingTargets;
    if (!pending) return;
    const std::int64_t version = pending->version;
    if (h.TargetPolicyVersion == version && h.TargetPolicyError.empty()) {
      // The registry takes the new targets only now that the device has confirmed them. If it no
      // longer knows the device, nothing is saved, but the relays are still cut.
      if (auto* d = registry.find(deviceId)) {
        d->Targets = pending->targets;
        d->TargetPolicyVersion = version;
        saveState();
      }
      cutRelays(deviceId, pending->targets);
      line = "Device " + deviceId + " applied target policy version " + std::to_string(version);
      applied = true;
    } else if (h.TargetPolicyAttemptedVersion == version && !h.TargetPolicyError.empty()) {
      line = "Device " + deviceId + " refused target policy version " + std::to_string(version) +
             ": " + h.TargetPolicyError;
    } else {
      return;
    }
    // Must come after the last use of pending->targets; version is a copy and stays valid.
    pending.reset();
  }
  log(line);
  if (applied) syncExposed(deviceId);
}

}  // namespace kestrel::devcloud
