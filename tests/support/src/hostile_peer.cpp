// The hostile peer: the request read and per answer either a scripted
// writer beside a reader that notices the client going, or a WebSocket
// connection served by the peers' shared core. All of it on the peer's own
// thread; the test's thread sees the records under one lock.
#include "testsupport/hostile_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>

#include "peer_host.hpp"

namespace kestrel::testsupport {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using net::ip::tcp;

}  // namespace

// Shared by the peer's thread, which serves connections, and the test's thread, which waits on cv.
// exchanges only grows, so an index handed out keeps naming the same exchange.
struct HostilePeer::Core : peer::Host {
  Script script;
  bool plain = false;  // no TLS: the peer stands in for an HTTP proxy
  // Under mu.
  std::vector<PeerExchange> exchanges;

  // change runs with mu held, so it must not lock mu itself. Waiters are woken after each change
  // and check their own condition again.
  void update(std::size_t index, const std::function<void(PeerExchange&)>& change) {
    std::lock_guard lock(mu);
    change(exchanges[index]);
    cv.notify_all();
  }
};

struct PeerSocket::State : peer::Channel {
  using Channel::Channel;
  // Set before the channel is served and not changed afterwards, which lets request() read it
  // without the lock.
  PeerRequest request;
};

namespace {

using Core = HostilePeer::Core;

// One accepted connection, on the peer's thread. The WebSocket stream is
// made at once so an upgrade can take over the TLS stream under it.
struct Connection {
  Connection(tcp::socket socket, net::ssl::context& tls)
      : ws(beast::tcp_stream(std::move(socket)), tls),
        wake(ws.get_executor(), net::steady_timer::time_point::max()) {}
  peer::PeerWebSocket ws;
  net::steady_timer wake;  // a pause of the writer, cut short when the client goes
  // Set when the client's end is noticed; the writer checks it before each piece and each pause.
  bool gone = false;
  // Set before the peer closes the socket itself, so that the watcher's failing read is not
  // recorded as the client leaving.
  bool closedHere = false;
  bool plain = false;  // bytes go to the TCP stream itself, not through TLS
};

// Runs op on the stream the connection's bytes go through.
template <class Op>
auto onStream(Connection& c, Op op) {
  // The two streams have different types, so op is a generic callable; both calls must return the
  // same type.
  return c.plain ? op(beast::get_lowest_layer(c.ws)) : op(c.ws.next_layer());
}

// One request of at most 1 MiB straight from the TCP stream; none when it failed.
net::awaitable<std::optional<peer::Request>> readPlainRequest(beast::tcp_stream& stream) {
  beast::flat_buffer buffer;
  beast::http::request_parser<beast::http::string_body> parser;
  // The header and the body are each held to the limit separately.
  parser.header_limit(1 << 20);
  parser.body_limit(1 << 20);
  auto [ec, n] =
      co_await beast::http::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return parser.release();
}

// gone is set before the timer is cancelled, so a writer woken from its pause finds it set and
// stops.
void clientWent(Core& core, Connection& c, std::size_t index) {
  c.gone = true;
  c.wake.cancel();
  core.update(index, [](PeerExchange& e) { e.gone = PeerClock::now(); });
}

// Reads whatever the client sends until it goes; the agent sends nothing
// while it waits for an answer, so this only notices the end.
net::awaitable<void> watchClient(Core* core, std::shared_ptr<Connection> c, std::size_t index) {
  char scratch[4096];
  for (;;) {
    auto [ec, n] = co_await onStream(*c, [&](auto& stream) {
      return stream.async_read_some(net::buffer(scratch), net::as_tuple(net::use_awaitable));
    });
    if (ec) break;
  }
  // The read also fails when writeScript closes the socket; just an end that came from the client
  // is recorded.
  if (!c->closedHere) clientWent(*core, *c, index);
}

// Sends head, then repeat over and over, up to total bytes, in pieces of chunk bytes with a pause
// of gap after each. With head "AB", repeat "xyz", total 9 and chunk 4, the pieces are "ABxy",
// "zxyz" and "x".
net::awaitable<void> writeScript(Core* core, std::shared_ptr<Connection> c, std::size_t index,
                                 ByteScript script) {
  // A total shorter than the head is raised to its size, so the head is not cut short by it.
  const std::size_t total = std::max(script.total, script.head.size());
  // A chunk of 0 counts as 1; with 0 no piece would ever hold a byte and nothing would be sent.
  const std::size_t chunk = std::max<std::size_t>(script.chunk, 1);
  std::string piece;
  std::size_t sent = 0;
  while (sent < total && !c->gone) {
    piece.clear();
    // A piece may be put together from several parts: the end of the head, then stretches of
    // repeat. It never holds more than chunk bytes in memory, however large total is.
    while (piece.size() < chunk && sent + piece.size() < total) {
      std::size_t at = sent + piece.size();
      std::size_t room = std::min(chunk - piece.size(), total - at);
      if (at < script.head.size()) {
        piece.append(script.head, at, std::min(room, script.head.size() - at));
      } else if (!script.repeat.empty()) {
        // Where in repeat this byte falls. In the example above, byte 4 is 2 past the head, so the
        // piece resumes at "z".
        std::size_t offset = (at - script.head.size()) % script.repeat.size();
        piece.append(script.repeat, offset, std::min(room, script.repeat.size() - offset));
      } else {
        break;
      }
    }
    // With nothing to repeat, the script ends after the head even if total is larger.
    if (piece.empty()) break;
    auto [ec, n] = co_await onStream(*c, [&](auto& stream) {
      return net::async_write(stream, net::buffer(piece), net::as_tuple(net::use_awaitable));
    });
    if (ec) break;
    sent += n;
    // Counts whole pieces the stream has accepted, not bytes the client has read; a piece whose
    // write failed is left out.
    core->update(index, [sent](PeerExchange& e) { e.bytesSent = sent; });
    // gone is checked again because the client may have left during the write. The cancel would
    // then have come before this wait began, and the writer would sleep out the whole gap.
    if (script.gap.count() > 0 && !c->gone) {
      c->wake.expires_after(script.gap);
      co_await c->wake.async_wait(net::as_tuple(net::use_awaitable));
    }
  }
  // Without thenClose the connection stays open after the last byte, and watchClient goes on until
  // the client leaves.
  if (script.thenClose && !c->gone) {
    c->closedHere = true;
    error_code ignored;
    // Closes the TCP socket directly, without a TLS close notification, which also ends the
    // watcher's pending read.
    beast::get_lowest_layer(c->ws).socket().close(ignored);
  }
}

net::awaitable<void> serveUpgrade(Core* core, std::shared_ptr<Connection> c, std::size_t index,
                                  peer::Request req, PeerRequest request) {
  auto [ec] = co_await c->ws.async_accept(req, net::as_tuple(net::use_awaitable));
  // An upgrade that fails is recorded as the client going, and no socket is offered to accept.
  if (ec) {
    clientWent(*core, *c, index);
    co_return;
  }
  auto st = std::make_shared<PeerSocket::State>(core->shared_from_this());
  st->request = std::move(request);
  // Named: g++ 12 destroys a temporary made inside a co_await expression twice.
  std::function<void()> onReadEnd = [core, c, index] { clientWent(*core, *c, index); };
  co_await peer::serveChannel(std::move(st), c->ws, std::move(onReadEnd));
}

// Copies everything into strings of its own, since the request itself may later be moved into the
// upgrade.
PeerRequest describe(const peer::Request& req, std::size_t index) {
  PeerRequest r;
  r.index = index;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  r.headers = peer::headersOf(req);
  r.body = req.body();
  return r;
}

net::awaitable<void> serve(Core* core, tcp::socket socket) {
  using namespace net::experimental::awaitable_operators;
  // Taken before the TLS handshake and the reading of the request, so the recorded time is that of
  // the connection.
  const auto accepted = PeerClock::now();
  auto c = std::make_shared<Connection>(std::move(socket), core->tls);
  c->plain = core->plain;
  // Not a conditional expression: g++ 12 mishandles a co_await in one.
  std::optional<peer::Request> req;
  if (c->plain) {
    req = co_await readPlainRequest(beast::get_lowest_layer(c->ws));
  } else {
    req = co_await peer::readRequest(c->ws);
  }
  // A connection that yields no readable request leaves no exchange and uses up no index.
  if (!req) co_return;

  std::size_t index = 0;
  PeerRequest request;
  {
    // The index is taken and the entry added under one lock, so the index is the entry's position.
    // The exchange gets a copy of request; the local one goes on to the script and the upgrade.
    std::lock_guard lock(core->mu);
    index = core->exchanges.size();
    request = describe(*req, index);
    core->exchanges.push_back(PeerExchange{request, accepted, std::nullopt, 0});
    core->cv.notify_all();
  }
  // Called without mu, so a script may use the functions that take the lock. It runs on the peer's
  // thread, and other connections wait while it does.
  PeerReply reply = core->script(request);
  // On a plain peer an upgrade reply falls through to the byte script as well.
  if (reply.kind == PeerReply::Kind::upgrade && !c->plain) {
    co_await serveUpgrade(core, c, index, std::move(*req), std::move(request));
  } else {
    // Runs both side by side and finishes when both have. Errors come back as values, so a failed
    // write does not cancel the watcher.
    co_await (watchClient(core, c, index) && writeScript(core, c, index, std::move(reply.script)));
  }
}

bool enqueue(const std::shared_ptr<PeerSocket::State>& st, bool binary, std::string payload,
             WaitLimit limit) {
  using Kind = peer::Outgoing::Kind;
  return peer::enqueue(
      st, peer::Outgoing{binary ? Kind::binary : Kind::text, std::move(payload), true, 0, nullptr},
      limit);
}

}  // namespace

// A status of 200 with body "hi" and no headers gives "HTTP/1.1 200 OK", "Content-Length: 2", an
// empty line and "hi". The length is added even when headers already carries one, which makes it
// possible to send two that disagree.
std::string HttpResponse(int status, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  namespace http = beast::http;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                    std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

// An absent header and one with an empty value both give an empty string.
std::string PeerRequest::header(std::string_view name) const {
  const std::string* value = peer::findHeader(headers, name);
  return value != nullptr ? *value : std::string();
}

// The reference points into the shared state and is good only while something still holds that
// state.
const PeerRequest& PeerSocket::request() const noexcept { return state_->request; }

bool PeerSocket::sendText(std::string payload, WaitLimit limit) {
  return enqueue(state_, false, std::move(payload), limit);
}

bool PeerSocket::sendBinary(std::string payload, WaitLimit limit) {
  return enqueue(state_, true, std::move(payload), limit);
}

std::optional<WsMessage> PeerSocket::receive(WaitLimit limit) {
  return peer::receive(*state_, limit);
}

bool PeerSocket::waitGone(WaitLimit limit) { return peer::waitEnded(*state_, limit); }

link::Result<std::unique_ptr<HostilePeer>> HostilePeer::start(devcloud::CertifiedKey certificate,
                                                              Script script) {
  auto core = std::make_shared<Core>();
  core->script = std::move(script);
  // A certificate that cannot be used is reported before any port is opened.
  if (auto err = core->useCertificate(certificate, "peer")) return err;
  auto port =
      core->start([raw = core.get()](tcp::socket socket) { return serve(raw, std::move(socket)); });
  if (!port) return port.error();
  return std::unique_ptr<HostilePeer>(new HostilePeer(std::move(core), *port));
}

link::Result<std::unique_ptr<HostilePeer>> HostilePeer::startPlain(Script script) {
  auto core = std::make_shared<Core>();
  core->script = std::move(script);
  // Has to be set before start, because serve reads it on the peer's thread without a lock.
  core->plain = true;
  auto port =
      core->start([raw = core.get()](tcp::socket socket) { return serve(raw, std::move(socket)); });
  if (!port) return port.error();
  return std::unique_ptr<HostilePeer>(new HostilePeer(std::move(core), *port));
}

HostilePeer::HostilePeer(std::shared_ptr<Core> core, std::uint16_t port)
    : core_(std::move(core)), port_(port) {}

// Stopping comes before core_ is released, since the running coroutines use the core by plain
// pointer.
HostilePeer::~HostilePeer() { core_->stop(); }

std::string HostilePeer::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

// Indexes count from 0 in the order requests were read, so index 2 waits for a third one. The
// result is a snapshot: bytesSent may still grow and gone may still be set afterwards.
std::optional<PeerExchange> HostilePeer::waitForRequest(std::size_t index, WaitLimit limit) {
  std::unique_lock lock(core_->mu);
  if (!core_->cv.wait_for(lock, limit, [&] { return core_->exchanges.size() > index; })) {
    return std::nullopt;
  }
  return core_->exchanges[index];
}

// An exchange whose script closed the connection itself is not marked gone by that, so waiting for
// it can run to the limit and give none.
std::optional<PeerExchange> HostilePeer::waitGone(std::size_t index, WaitLimit limit) {
  std::unique_lock lock(core_->mu);
  if (!core_->cv.wait_for(lock, limit, [&] {
        return core_->exchanges.size() > index && core_->exchanges[index].gone;
      })) {
    return std::nullopt;
  }
  return core_->exchanges[index];
}

std::vector<PeerExchange> HostilePeer::exchanges() const {
  std::lock_guard lock(core_->mu);
  return core_->exchanges;
}

std::optional<PeerSocket> HostilePeer::accept(WaitLimit limit) {
  auto channel = core_->take(limit);
  if (!channel) return std::nullopt;
  // The downcast holds because serveUpgrade makes its channels as PeerSocket::State. Connections
  // answered by a byte script never turn up here.
  return PeerSocket(std::static_pointer_cast<PeerSocket::State>(std::move(channel)));
}

}  // namespace kestrel::testsupport
