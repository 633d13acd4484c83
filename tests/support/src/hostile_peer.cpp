// The hostile peer: the accept loop, the request read, and per answer either
// a scripted writer beside a reader that notices the client going, or a
// WebSocket session with its reader and writer. All of it on the peer's own
// thread; the test's thread sees the records under one lock.
#include "testsupport/hostile_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "link/websocket.hpp"

namespace kestrel::testsupport {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using net::ip::tcp;

// Far more than any request the agent sends.
constexpr std::size_t maxRequest = 1 << 20;

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// The peer's side is built on Asio's stock TLS stream and Beast, not on
// the agent's own TLS stream, as an independent peer should be.
using PeerWebSocket = beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One accepted connection, on the peer's thread. The WebSocket stream is
// made at once so an upgrade can take over the TLS stream under it.
struct Connection {
  Connection(tcp::socket socket, net::ssl::context& tls)
      : ws(beast::tcp_stream(std::move(socket)), tls),
        wake(ws.get_executor(), net::steady_timer::time_point::max()) {}
  PeerWebSocket ws;
  net::steady_timer wake;  // a pause of the writer, cut short when the client goes
  bool gone = false;
  bool closedHere = false;
};

struct Ticket {
  bool done = false;
  bool ok = false;
};

struct Outgoing {
  bool binary = false;
  std::string payload;
  std::shared_ptr<Ticket> ticket;
};

}  // namespace

struct HostilePeer::Core : std::enable_shared_from_this<Core> {
  Script script;
  std::optional<net::io_context> io;  // reset once its thread has stopped
  net::ssl::context tls{net::ssl::context::tls_server};
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::vector<PeerExchange> exchanges;
  std::deque<std::shared_ptr<PeerSocket::State>> upgraded;

  void update(std::size_t index, const std::function<void(PeerExchange&)>& change) {
    std::lock_guard lock(mu);
    change(exchanges[index]);
    cv.notify_all();
  }
};

struct PeerSocket::State {
  std::shared_ptr<HostilePeer::Core> core;
  std::size_t index = 0;
  PeerRequest request;
  // Under core->mu.
  std::deque<WsMessage> inbox;
  bool gone = false;
  // On the peer's thread only; null once the connection is no longer served.
  Connection* connection = nullptr;
  std::deque<Outgoing> outbox;
};

namespace {

using Core = HostilePeer::Core;
using SocketState = PeerSocket::State;

void clientWent(Core& core, Connection& c, std::size_t index) {
  c.gone = true;
  c.wake.cancel();
  core.update(index, [](PeerExchange& e) { e.gone = PeerClock::now(); });
}

// Reads whatever the client sends until it goes; the agent sends nothing
// while it waits for an answer, so this only notices the end.
net::awaitable<void> watchClient(std::shared_ptr<Core> core, std::shared_ptr<Connection> c,
                                 std::size_t index) {
  char scratch[4096];
  for (;;) {
    auto [ec, n] = co_await c->ws.next_layer().async_read_some(net::buffer(scratch),
                                                               net::as_tuple(net::use_awaitable));
    if (ec) break;
  }
  if (!c->closedHere) clientWent(*core, *c, index);
}

net::awaitable<void> writeScript(std::shared_ptr<Core> core, std::shared_ptr<Connection> c,
                                 std::size_t index, ByteScript script) {
  const std::size_t total = std::max(script.total, script.head.size());
  const std::size_t chunk = std::max<std::size_t>(script.chunk, 1);
  std::string piece;
  std::size_t sent = 0;
  while (sent < total && !c->gone) {
    piece.clear();
    while (piece.size() < chunk && sent + piece.size() < total) {
      std::size_t at = sent + piece.size();
      std::size_t room = std::min(chunk - piece.size(), total - at);
      if (at < script.head.size()) {
        piece.append(script.head, at, std::min(room, script.head.size() - at));
      } else if (!script.repeat.empty()) {
        std::size_t offset = (at - script.head.size()) % script.repeat.size();
        piece.append(script.repeat, offset, std::min(room, script.repeat.size() - offset));
      } else {
        break;
      }
    }
    if (piece.empty()) break;
    auto [ec, n] = co_await net::async_write(c->ws.next_layer(), net::buffer(piece),
                                             net::as_tuple(net::use_awaitable));
    if (ec) break;
    sent += n;
    core->update(index, [sent](PeerExchange& e) { e.bytesSent = sent; });
    if (script.gap.count() > 0 && !c->gone) {
      c->wake.expires_after(script.gap);
      co_await c->wake.async_wait(net::as_tuple(net::use_awaitable));
    }
  }
  if (script.thenClose && !c->gone) {
    c->closedHere = true;
    error_code ignored;
    beast::get_lowest_layer(c->ws).socket().close(ignored);
  }
}

void settle(Core& core, Ticket& ticket, bool ok) {
  std::lock_guard lock(core.mu);
  ticket.done = true;
  ticket.ok = ok;
  core.cv.notify_all();
}

net::awaitable<void> readMessages(std::shared_ptr<SocketState> st, std::shared_ptr<Connection> c) {
  Core& core = *st->core;
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await c->ws.async_read(buffer, net::as_tuple(net::use_awaitable));
    if (ec) break;
    WsMessage m{c->ws.got_binary(), beast::buffers_to_string(buffer.data())};
    buffer.consume(buffer.size());
    std::lock_guard lock(core.mu);
    st->inbox.push_back(std::move(m));
    core.cv.notify_all();
  }
  {
    std::lock_guard lock(core.mu);
    st->gone = true;
  }
  clientWent(core, *c, st->index);
}

net::awaitable<void> writeMessages(std::shared_ptr<SocketState> st, std::shared_ptr<Connection> c) {
  for (;;) {
    if (st->outbox.empty()) {
      if (c->gone) co_return;
      c->wake.expires_at(net::steady_timer::time_point::max());
      co_await c->wake.async_wait(net::as_tuple(net::use_awaitable));
      continue;
    }
    Outgoing item = std::move(st->outbox.front());
    st->outbox.pop_front();
    c->ws.binary(item.binary);
    auto [ec, n] =
        co_await c->ws.async_write(net::buffer(item.payload), net::as_tuple(net::use_awaitable));
    settle(*st->core, *item.ticket, !ec);
  }
}

net::awaitable<void> serveUpgrade(std::shared_ptr<Core> core, std::shared_ptr<Connection> c,
                                  std::size_t index, http::request<http::string_body> req,
                                  PeerRequest request) {
  using namespace net::experimental::awaitable_operators;
  auto [ec] = co_await c->ws.async_accept(req, net::as_tuple(net::use_awaitable));
  if (ec) {
    clientWent(*core, *c, index);
    co_return;
  }
  auto st = std::make_shared<SocketState>();
  st->core = core;
  st->index = index;
  st->request = std::move(request);
  st->connection = c.get();
  {
    std::lock_guard lock(core->mu);
    core->upgraded.push_back(st);
    core->cv.notify_all();
  }
  co_await (readMessages(st, c) && writeMessages(st, c));
  st->connection = nullptr;
  for (auto& left : st->outbox) settle(*core, *left.ticket, false);
  st->outbox.clear();
}

PeerRequest describe(const http::request<http::string_body>& req, std::size_t index) {
  PeerRequest r;
  r.index = index;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& field : req) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = req.body();
  return r;
}

net::awaitable<void> serve(std::shared_ptr<Core> core, tcp::socket socket) {
  using namespace net::experimental::awaitable_operators;
  const auto accepted = PeerClock::now();
  auto c = std::make_shared<Connection>(std::move(socket), core->tls);
  auto token = net::as_tuple(net::use_awaitable);
  auto [tlsErr] = co_await c->ws.next_layer().async_handshake(net::ssl::stream_base::server, token);
  if (tlsErr) co_return;

  beast::flat_buffer buffer(maxRequest);
  http::request_parser<http::string_body> parser;
  parser.body_limit(maxRequest);
  auto [readErr, n] = co_await http::async_read(c->ws.next_layer(), buffer, parser, token);
  if (readErr) co_return;
  http::request<http::string_body> req = parser.release();

  std::size_t index = 0;
  PeerRequest request;
  {
    std::lock_guard lock(core->mu);
    index = core->exchanges.size();
    request = describe(req, index);
    core->exchanges.push_back(PeerExchange{request, accepted, std::nullopt, 0});
    core->cv.notify_all();
  }
  PeerReply reply = core->script(request);
  if (reply.kind == PeerReply::Kind::upgrade) {
    co_await serveUpgrade(core, c, index, std::move(req), std::move(request));
  } else {
    co_await (watchClient(core, c, index) && writeScript(core, c, index, std::move(reply.script)));
  }
}

net::awaitable<void> acceptLoop(std::shared_ptr<Core> core, tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    net::co_spawn(acceptor.get_executor(), serve(core, std::move(socket)), rethrow);
  }
}

bool enqueue(const std::shared_ptr<SocketState>& st, Outgoing item, WaitLimit limit) {
  auto ticket = std::make_shared<Ticket>();
  item.ticket = ticket;
  Core& core = *st->core;
  std::unique_lock lock(core.mu);
  if (core.stopped || st->gone) return false;
  net::post(*core.io, [st, item = std::move(item)]() mutable {
    Connection* c = st->connection;
    if (c == nullptr || c->gone) {
      settle(*st->core, *item.ticket, false);
      return;
    }
    st->outbox.push_back(std::move(item));
    c->wake.cancel();
  });
  return core.cv.wait_for(lock, limit, [&] { return ticket->done; }) && ticket->ok;
}

}  // namespace

std::string httpResponse(int status, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                    std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

std::string PeerRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) return v;
  }
  return {};
}

const PeerRequest& PeerSocket::request() const noexcept { return state_->request; }

bool PeerSocket::sendText(std::string payload, WaitLimit limit) {
  return enqueue(state_, Outgoing{false, std::move(payload), nullptr}, limit);
}

bool PeerSocket::sendBinary(std::string payload, WaitLimit limit) {
  return enqueue(state_, Outgoing{true, std::move(payload), nullptr}, limit);
}

std::optional<WsMessage> PeerSocket::receive(WaitLimit limit) {
  Core& core = *state_->core;
  std::unique_lock lock(core.mu);
  core.cv.wait_for(lock, limit, [&] { return !state_->inbox.empty() || state_->gone; });
  if (state_->inbox.empty()) return std::nullopt;
  WsMessage m = std::move(state_->inbox.front());
  state_->inbox.pop_front();
  return m;
}

bool PeerSocket::waitGone(WaitLimit limit) {
  Core& core = *state_->core;
  std::unique_lock lock(core.mu);
  return core.cv.wait_for(lock, limit, [&] { return state_->gone; });
}

link::Result<std::unique_ptr<HostilePeer>> HostilePeer::start(devcloud::CertifiedKey certificate,
                                                              Script script) {
  auto core = std::make_shared<Core>();
  core->script = std::move(script);
  core->io.emplace(1);
  error_code ec;
  core->tls.use_certificate_chain(net::buffer(certificate.certPem), ec);
  if (ec) return link::Error::fromCode(ec, "peer certificate");
  core->tls.use_private_key(net::buffer(certificate.keyPem), net::ssl::context::pem, ec);
  if (ec) return link::Error::fromCode(ec, "peer key");

  tcp::acceptor acceptor(*core->io);
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
  if (acceptor.open(endpoint.protocol(), ec); ec) return link::Error::fromCode(ec, "open");
  if (acceptor.bind(endpoint, ec); ec) return link::Error::fromCode(ec, "bind");
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
    return link::Error::fromCode(ec, "listen");
  }
  auto port = acceptor.local_endpoint().port();
  net::co_spawn(*core->io, acceptLoop(core, std::move(acceptor)), rethrow);
  core->thread = std::thread([io = &*core->io] { io->run(); });
  return std::unique_ptr<HostilePeer>(new HostilePeer(std::move(core), port));
}

HostilePeer::HostilePeer(std::shared_ptr<Core> core, std::uint16_t port)
    : core_(std::move(core)), port_(port) {}

HostilePeer::~HostilePeer() {
  {
    std::lock_guard lock(core_->mu);
    core_->stopped = true;
  }
  core_->io->stop();
  core_->thread.join();
  // Cleared only now: until the thread stopped, a connection it was still
  // upgrading could be added, and one left here would keep the core alive
  // through its back pointer.
  core_->upgraded.clear();
  core_->io.reset();
}

std::string HostilePeer::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::optional<PeerExchange> HostilePeer::waitForRequest(std::size_t index, WaitLimit limit) {
  std::unique_lock lock(core_->mu);
  if (!core_->cv.wait_for(lock, limit, [&] { return core_->exchanges.size() > index; })) {
    return std::nullopt;
  }
  return core_->exchanges[index];
}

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
  std::unique_lock lock(core_->mu);
  if (!core_->cv.wait_for(lock, limit, [&] { return !core_->upgraded.empty(); })) {
    return std::nullopt;
  }
  auto st = std::move(core_->upgraded.front());
  core_->upgraded.pop_front();
  return PeerSocket(std::move(st));
}

}  // namespace kestrel::testsupport
