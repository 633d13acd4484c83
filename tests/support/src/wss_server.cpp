// The test WebSocket server: the accept loop, the upgrade, and a reader and a
// writer per connection, all on the server's own thread; handles reach them by
// posting, and see what they produce under one lock.
#include "testsupport/wss_server.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "link/websocket.hpp"

namespace kestrel::testsupport {

// The server's side is built on Asio's stock TLS stream and Beast, not on the
// agent's own TLS stream, so a fault shared by both ends cannot hide.
using PeerWebSocket =
    boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using net::ip::tcp;

enum class Kind { binary, text, frame, ping, close };

struct Ticket {
  bool done = false;
  bool ok = false;
};

struct Outgoing {
  Kind kind = Kind::binary;
  std::string payload;
  bool fin = true;
  std::uint16_t code = 0;
  std::shared_ptr<Ticket> ticket;
};

// What exists only while a connection is being served, on the server's thread.
struct Session {
  explicit Session(PeerWebSocket& socket)
      : ws(socket),
        wake(socket.get_executor(), net::steady_timer::time_point::max()),
        resume(socket.get_executor(), net::steady_timer::time_point::max()) {}
  PeerWebSocket& ws;
  net::steady_timer wake;    // cancelled when the outbox fills or reading ends
  net::steady_timer resume;  // cancelled when reading resumes
  std::deque<Outgoing> outbox;
  bool paused = false;
  bool readingEnded = false;
};

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

}  // namespace

struct WssServer::Core : std::enable_shared_from_this<Core> {
  WssServerOptions options;
  std::optional<net::io_context>
      io;  // reset once its thread has stopped, destroying unfinished tasks
  net::ssl::context tls{net::ssl::context::tls_server};
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::deque<std::shared_ptr<WssConnection::State>> accepted;
  std::vector<Handshake> handshakes;
  std::size_t tcpAccepted = 0;
};

struct WssConnection::State {
  std::shared_ptr<WssServer::Core> core;
  Handshake handshake;
  // Under core->mu.
  std::deque<WsMessage> inbox;
  bool ended = false;
  std::optional<std::uint16_t> closeCode;
  // On the server's thread only; null once the connection is no longer served.
  Session* session = nullptr;
};

namespace {

using State = WssConnection::State;
using Core = WssServer::Core;

void finish(Core& core, Ticket& ticket, bool ok) {
  std::lock_guard lock(core.mu);
  ticket.done = true;
  ticket.ok = ok;
  core.cv.notify_all();
}

net::awaitable<error_code> writeOne(PeerWebSocket& ws, const Outgoing& item) {
  auto token = net::as_tuple(net::use_awaitable);
  switch (item.kind) {
    case Kind::binary:
    case Kind::text: {
      ws.binary(item.kind == Kind::binary);
      auto [ec, n] = co_await ws.async_write(net::buffer(item.payload), token);
      co_return ec;
    }
    case Kind::frame: {
      ws.binary(true);
      auto [ec, n] = co_await ws.async_write_some(item.fin, net::buffer(item.payload), token);
      co_return ec;
    }
    case Kind::ping: {
      auto [ec] = co_await ws.async_ping({}, token);
      co_return ec;
    }
    case Kind::close: {
      auto [ec] = co_await ws.async_close(websocket::close_reason(item.code), token);
      co_return ec;
    }
  }
  co_return error_code();
}

net::awaitable<void> writeLoop(std::shared_ptr<State> st, Session* s) {
  for (;;) {
    if (s->outbox.empty()) {
      if (s->readingEnded) co_return;
      s->wake.expires_at(net::steady_timer::time_point::max());
      co_await s->wake.async_wait(net::as_tuple(net::use_awaitable));
      continue;
    }
    Outgoing item = std::move(s->outbox.front());
    s->outbox.pop_front();
    error_code ec = co_await writeOne(s->ws, item);
    finish(*st->core, *item.ticket, !ec);
  }
}

net::awaitable<void> readLoop(std::shared_ptr<State> st, Session* s) {
  Core& core = *st->core;
  beast::flat_buffer buffer;
  for (;;) {
    while (s->paused) {
      s->resume.expires_at(net::steady_timer::time_point::max());
      co_await s->resume.async_wait(net::as_tuple(net::use_awaitable));
    }
    auto [ec, n] = co_await s->ws.async_read(buffer, net::as_tuple(net::use_awaitable));
    if (ec) {
      {
        std::lock_guard lock(core.mu);
        st->ended = true;
        // Set whenever a close frame came, also as the answer to our own close.
        if (auto code = s->ws.reason().code; code != websocket::close_code::none) {
          st->closeCode = code;
        }
        core.cv.notify_all();
      }
      s->readingEnded = true;
      s->wake.cancel();
      co_return;
    }
    WsMessage message{s->ws.got_binary(), beast::buffers_to_string(buffer.data())};
    buffer.consume(buffer.size());
    std::lock_guard lock(core.mu);
    st->inbox.push_back(std::move(message));
    core.cv.notify_all();
  }
}

std::string clientCommonName(SSL* ssl) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return {};
  X509_NAME* name = X509_get_subject_name(cert);
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

net::awaitable<void> serve(Core* core, tcp::socket socket) {
  using namespace net::experimental::awaitable_operators;
  auto token = net::as_tuple(net::use_awaitable);
  PeerWebSocket ws(beast::tcp_stream(std::move(socket)), core->tls);
  auto [tlsErr] = co_await ws.next_layer().async_handshake(net::ssl::stream_base::server, token);
  if (tlsErr) co_return;

  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [readErr, n] = co_await http::async_read(ws.next_layer(), buffer, req, token);
  if (readErr) co_return;
  Handshake hs;
  hs.target = std::string(req.target());
  for (const auto& field : req) {
    hs.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  hs.clientCommonName = clientCommonName(ws.next_layer().native_handle());
  {
    std::lock_guard lock(core->mu);
    core->handshakes.push_back(hs);
  }

  if (core->options.refuseStatus != 0) {
    http::response<http::string_body> res;
    res.version(req.version());
    res.result(core->options.refuseStatus);
    res.set(http::field::content_type, "text/plain");
    res.body() = "refused";
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(ws.next_layer(), res, token);
    co_return;
  }

  auto [acceptErr] = co_await ws.async_accept(req, token);
  if (acceptErr) co_return;
  ws.auto_fragment(false);  // one frame per message; sendFrame makes fragments on purpose
  Session session(ws);
  auto st = std::make_shared<State>();
  st->core = core->shared_from_this();
  st->handshake = std::move(hs);
  st->session = &session;
  {
    std::lock_guard lock(core->mu);
    core->accepted.push_back(st);
    core->cv.notify_all();
  }
  co_await (readLoop(st, &session) && writeLoop(st, &session));
  st->session = nullptr;
}

net::awaitable<void> acceptLoop(Core* core, tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    {
      std::lock_guard lock(core->mu);
      ++core->tcpAccepted;
    }
    net::co_spawn(acceptor.get_executor(), serve(core, std::move(socket)), rethrow);
  }
}

// Runs f with the live session on the server's thread; false when the server has stopped.
template <class F>
bool onSession(const std::shared_ptr<State>& st, F f) {
  std::lock_guard lock(st->core->mu);
  if (st->core->stopped) return false;
  net::post(*st->core->io, [st, f = std::move(f)]() mutable {
    if (st->session != nullptr) f(*st->session);
  });
  return true;
}

bool enqueue(const std::shared_ptr<State>& st, Outgoing item, WaitLimit limit) {
  auto ticket = std::make_shared<Ticket>();
  item.ticket = ticket;
  Core& core = *st->core;
  std::unique_lock lock(core.mu);
  if (core.stopped || st->ended) return false;
  net::post(*core.io, [st, item = std::move(item)]() mutable {
    Session* s = st->session;
    if (s == nullptr || s->readingEnded) {
      finish(*st->core, *item.ticket, false);
      return;
    }
    s->outbox.push_back(std::move(item));
    s->wake.cancel();
  });
  return core.cv.wait_for(lock, limit, [&] { return ticket->done; }) && ticket->ok;
}

}  // namespace

std::optional<std::string> Handshake::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) return v;
  }
  return std::nullopt;
}

const Handshake& WssConnection::handshake() const noexcept { return state_->handshake; }

bool WssConnection::sendBinary(std::string payload, WaitLimit limit) {
  return enqueue(state_, Outgoing{Kind::binary, std::move(payload), true, 0, nullptr}, limit);
}

bool WssConnection::sendText(std::string payload, WaitLimit limit) {
  return enqueue(state_, Outgoing{Kind::text, std::move(payload), true, 0, nullptr}, limit);
}

bool WssConnection::sendFrame(std::string payload, bool fin, WaitLimit limit) {
  return enqueue(state_, Outgoing{Kind::frame, std::move(payload), fin, 0, nullptr}, limit);
}

bool WssConnection::ping(WaitLimit limit) {
  return enqueue(state_, Outgoing{Kind::ping, {}, true, 0, nullptr}, limit);
}

bool WssConnection::close(std::uint16_t code, WaitLimit limit) {
  return enqueue(state_, Outgoing{Kind::close, {}, true, code, nullptr}, limit);
}

std::optional<WsMessage> WssConnection::receive(WaitLimit limit) {
  Core& core = *state_->core;
  std::unique_lock lock(core.mu);
  core.cv.wait_for(lock, limit, [&] { return !state_->inbox.empty() || state_->ended; });
  if (state_->inbox.empty()) return std::nullopt;
  WsMessage m = std::move(state_->inbox.front());
  state_->inbox.pop_front();
  return m;
}

bool WssConnection::waitEnded(WaitLimit limit) {
  Core& core = *state_->core;
  std::unique_lock lock(core.mu);
  return core.cv.wait_for(lock, limit, [&] { return state_->ended; });
}

std::optional<std::uint16_t> WssConnection::receivedCloseCode(WaitLimit limit) {
  Core& core = *state_->core;
  std::unique_lock lock(core.mu);
  core.cv.wait_for(lock, limit, [&] { return state_->ended; });
  return state_->closeCode;
}

void WssConnection::pauseReading() {
  onSession(state_, [](Session& s) { s.paused = true; });
}

void WssConnection::resumeReading() {
  onSession(state_, [](Session& s) {
    s.paused = false;
    s.resume.cancel();
  });
}

void WssConnection::abort() {
  onSession(state_, [](Session& s) {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(s.ws).socket().close(ignored);
  });
}

link::Result<std::unique_ptr<WssServer>> WssServer::start(WssServerOptions options) {
  auto core = std::make_shared<Core>();
  core->options = std::move(options);
  core->io.emplace(1);
  const WssServerOptions& o = core->options;
  error_code ec;
  core->tls.use_certificate_chain(net::buffer(o.certificate.certPem), ec);
  if (ec) return link::Error::fromCode(ec, "server certificate");
  core->tls.use_private_key(net::buffer(o.certificate.keyPem), net::ssl::context::pem, ec);
  if (ec) return link::Error::fromCode(ec, "server key");
  if (!o.clientCAPem.empty()) {
    core->tls.add_certificate_authority(net::buffer(o.clientCAPem), ec);
    if (ec) return link::Error::fromCode(ec, "client CA");
    core->tls.set_verify_mode(net::ssl::verify_peer | net::ssl::verify_fail_if_no_peer_cert);
  }
  // Resumption of a session with a client certificate needs a context name.
  if (o.sessionContext) {
    static const unsigned char name[] = "kestrel-test-wss";
    SSL_CTX_set_session_id_context(core->tls.native_handle(), name, sizeof name - 1);
  }

  tcp::acceptor acceptor(*core->io);
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
  if (acceptor.open(endpoint.protocol(), ec); ec) return link::Error::fromCode(ec, "open");
  if (acceptor.bind(endpoint, ec); ec) return link::Error::fromCode(ec, "bind");
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
    return link::Error::fromCode(ec, "listen");
  }
  auto port = acceptor.local_endpoint().port();
  net::co_spawn(*core->io, acceptLoop(core.get(), std::move(acceptor)), rethrow);
  core->thread = std::thread([io = &*core->io] { io->run(); });
  return std::unique_ptr<WssServer>(new WssServer(std::move(core), port));
}

WssServer::WssServer(std::shared_ptr<Core> core, std::uint16_t port)
    : core_(std::move(core)), port_(port) {}

WssServer::~WssServer() {
  {
    std::lock_guard lock(core_->mu);
    core_->stopped = true;
  }
  core_->io->stop();
  core_->thread.join();
  // Cleared only now: until the thread stopped, a connection it was still
  // upgrading could be added, and one left here would keep the core alive
  // through its back pointer.
  core_->accepted.clear();
  core_->io.reset();
}

std::string WssServer::cloudUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::optional<WssConnection> WssServer::accept(WaitLimit limit) {
  std::unique_lock lock(core_->mu);
  if (!core_->cv.wait_for(lock, limit, [&] { return !core_->accepted.empty(); })) {
    return std::nullopt;
  }
  auto st = std::move(core_->accepted.front());
  core_->accepted.pop_front();
  return WssConnection(std::move(st));
}

std::vector<Handshake> WssServer::handshakes() const {
  std::lock_guard lock(core_->mu);
  return core_->handshakes;
}

std::size_t WssServer::connectionsAccepted() const {
  std::lock_guard lock(core_->mu);
  return core_->tcpAccepted;
}

}  // namespace kestrel::testsupport
