// The test peers' shared core: the thread, the listener and accept loop, the
// request read, and per upgraded connection a reader and a writer on the
// peer's thread that the test's thread reaches by posting and sees under
// the one lock.
#include "peer_host.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <exception>

namespace kestrel::testsupport::peer {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using net::ip::tcp;

// Far more than any request the agent sends.
constexpr std::size_t maxRequest = 1 << 20;

// Carries a test peer's connections from accept to close on one thread. The accept loop gives each
// socket to the caller's serve coroutine, which can read the request with readRequest and pass an
// upgraded stream to serveChannel; that publishes a channel for take and runs a reader and a
// writer until both end. The test's thread sends by posting an item with a ticket and waiting for
// the ticket to settle, and receives from the inbox. Shared fields change under the host's mutex,
// while the session belongs to the peer's thread and is reached by posting.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

net::awaitable<void> AcceptLoop(Host* host, tcp::acceptor acceptor, Host::Serve serve) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    {
      // Counted before any TLS, so connections whose handshake later fails are included.
      std::lock_guard lock(host->mu);
      ++host->tcpAccepted;
    }
    net::co_spawn(acceptor.get_executor(), serve(std::move(socket)), rethrow);
  }
}

// Wakes the sender waiting in enqueue. The ticket is shared with the queued item, so it still
// exists if that sender has already given up.
void settle(Host& host, Ticket& ticket, bool ok) {
  std::lock_guard lock(host.mu);
  ticket.done = true;
  ticket.ok = ok;
  host.cv.notify_all();
}

net::awaitable<error_code> writeOne(PeerWebSocket& ws, const Outgoing& item) {
  auto token = net::as_tuple(net::use_awaitable);
  switch (item.kind) {
    case Outgoing::Kind::binary:
    case Outgoing::Kind::text: {
      ws.binary(item.kind == Outgoing::Kind::binary);
      auto [ec, n] = co_await ws.async_write(net::buffer(item.payload), token);
      co_return ec;
    }
    case Outgoing::Kind::frame: {
      ws.binary(true);
      // Writes one fragment: "he" with fin false and then "llo" with fin true reach the client as
      // the single message "hello".
      auto [ec, n] = co_await ws.async_write_some(item.fin, net::buffer(item.payload), token);
      co_return ec;
    }
    case Outgoing::Kind::ping: {
      auto [ec] = co_await ws.async_ping({}, token);
      co_return ec;
    }
    case Outgoing::Kind::close: {
      // Completes after the closing handshake, not as soon as the close frame is out, so the
      // ticket settles only then.
      auto [ec] = co_await ws.async_close(websocket::close_reason(item.code), token);
      co_return ec;
    }
  }
  co_return error_code();
}

net::awaitable<void> writeLoop(std::shared_ptr<Channel> channel, Session* s) {
  for (;;) {
    // The outbox is checked before readingEnded, so items queued before the end are still tried
    // and their tickets settled.
    if (s->outbox.empty()) {
      if (s->readingEnded) co_return;
      // The timer serves as a condition variable: it never expires by itself, and cancel() ends
      // the wait. No wake-up is lost, because nothing else runs on this thread between the check
      // of the outbox and the wait.
      s->wake.expires_at(net::steady_timer::time_point::max());
      co_await s->wake.async_wait(net::as_tuple(net::use_awaitable));
      continue;
    }
    Outgoing item = std::move(s->outbox.front());
    s->outbox.pop_front();
    // One item at a time, since Beast allows a single write in progress per stream.
    error_code ec = co_await writeOne(s->ws, item);
    settle(*channel->host, *item.ticket, !ec);
  }
}

net::awaitable<void> readLoop(std::shared_ptr<Channel> channel, Session* s,
                              std::function<void()> onReadEnd) {
  Host& host = *channel->host;
  beast::flat_buffer buffer;
  for (;;) {
    // Looked at only between messages: a read already waiting when the pause is set still delivers
    // its message.
    while (s->paused) {
      s->resume.expires_at(net::steady_timer::time_point::max());
      co_await s->resume.async_wait(net::as_tuple(net::use_awaitable));
    }
    auto [ec, n] = co_await s->ws.async_read(buffer, net::as_tuple(net::use_awaitable));
    if (ec) break;
    WsMessage message{s->ws.got_binary(), beast::buffers_to_string(buffer.data())};
    buffer.consume(buffer.size());
    // Taken after the round's last co_await and released at its end, so the lock is not held while
    // the coroutine is suspended.
    std::lock_guard lock(host.mu);
    channel->inbox.push_back(std::move(message));
    host.cv.notify_all();
  }
  {
    std::lock_guard lock(host.mu);
    channel->ended = true;
    // Set whenever a close frame came, also as the answer to our own close.
    if (auto code = s->ws.reason().code; code != websocket::close_code::none) {
      channel->closeCode = code;
    }
    host.cv.notify_all();
  }
  // An idle writer leaves only when it sees this flag, so the cancel must follow; otherwise
  // serveChannel would wait for it forever.
  s->readingEnded = true;
  s->wake.cancel();
  if (onReadEnd) onReadEnd();
}

}  // namespace

link::Error Host::useCertificate(const devcloud::CertifiedKey& certificate,
                                 const std::string& who) {
  error_code ec;
  tls.use_certificate_chain(net::buffer(certificate.certPem), ec);
  if (ec) return link::Error::fromCode(ec, who + " certificate");
  tls.use_private_key(net::buffer(certificate.keyPem), net::ssl::context::pem, ec);
  if (ec) return link::Error::fromCode(ec, who + " key");
  return {};
}

link::Result<std::uint16_t> Host::start(Serve serve) {
  error_code ec;
  tcp::acceptor acceptor(*io);
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
  if (acceptor.open(endpoint.protocol(), ec); ec) return link::Error::fromCode(ec, "open");
  if (acceptor.bind(endpoint, ec); ec) return link::Error::fromCode(ec, "bind");
  if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec) {
    return link::Error::fromCode(ec, "listen");
  }
  // Read before the acceptor moves into the coroutine, which owns it from then on.
  std::uint16_t port = acceptor.local_endpoint().port();
  net::co_spawn(*io, AcceptLoop(this, std::move(acceptor), std::move(serve)), rethrow);
  thread = std::thread([context = &*io] { context->run(); });
  return port;
}

void Host::stop() {
  {
    // enqueue and onSession test this flag and post under the same lock, so once it is set neither
    // touches io again and the reset below cannot meet a late post.
    std::lock_guard lock(mu);
    stopped = true;
  }
  io->stop();
  // Not joinable when start failed or was not called.
  if (thread.joinable()) thread.join();
  // Cleared only now: until the thread stopped, a connection it was still
  // upgrading could be added, and one left here would keep the host alive
  // through its back pointer.
  upgraded.clear();
  // Destroys the suspended coroutines, which closes their sockets and drops the channel references
  // they hold.
  io.reset();
}

std::shared_ptr<Channel> Host::take(WaitLimit limit) {
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, limit, [&] { return !upgraded.empty(); })) return nullptr;
  auto channel = std::move(upgraded.front());
  upgraded.pop_front();
  return channel;
}

net::awaitable<std::optional<Request>> readRequest(PeerWebSocket& ws) {
  auto token = net::as_tuple(net::use_awaitable);
  auto [tlsErr] = co_await ws.next_layer().async_handshake(net::ssl::stream_base::server, token);
  if (tlsErr) co_return std::nullopt;
  // This limit bounds the buffer and body_limit bounds the body; passing either makes the read
  // fail, and the caller gets none.
  beast::flat_buffer buffer(maxRequest);
  http::request_parser<http::string_body> parser;
  parser.body_limit(maxRequest);
  auto [readErr, n] = co_await http::async_read(ws.next_layer(), buffer, parser, token);
  if (readErr) co_return std::nullopt;
  co_return parser.release();
}

HeaderList headersOf(const Request& request) {
  HeaderList headers;
  for (const auto& field : request) {
    headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return headers;
}

// The pointer leads into headers and holds only while that list lives unchanged.
const std::string* findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) return &v;
  }
  return nullptr;
}

net::awaitable<void> serveChannel(std::shared_ptr<Channel> channel, PeerWebSocket& ws,
                                  std::function<void()> onReadEnd) {
  using namespace net::experimental::awaitable_operators;
  Host& host = *channel->host;
  Session session(ws);
  // Points into this coroutine's frame. It is set before the channel is handed out, so work posted
  // by the test's thread finds it.
  channel->session = &session;
  {
    std::lock_guard lock(host.mu);
    host.upgraded.push_back(channel);
    host.cv.notify_all();
  }
  co_await (readLoop(channel, &session, std::move(onReadEnd)) && writeLoop(channel, &session));
  // Cleared before the frame goes, on the thread that runs posted work, so a late post sees null
  // and not a dead session.
  channel->session = nullptr;
  for (auto& left : session.outbox) settle(host, *left.ticket, false);
}

bool enqueue(const std::shared_ptr<Channel>& channel, Outgoing item, WaitLimit limit) {
  auto ticket = std::make_shared<Ticket>();
  item.ticket = ticket;
  Host& host = *channel->host;
  std::unique_lock lock(host.mu);
  if (host.stopped || channel->ended) return false;
  // Posted with the lock held, which keeps stop from resetting io in between. The wait below
  // releases the lock, which settle needs.
  net::post(*host.io, [channel, item = std::move(item)]() mutable {
    Session* s = channel->session;
    // Checked again, because the connection may have ended between the test above and this
    // handler's turn.
    if (s == nullptr || s->readingEnded) {
      settle(*channel->host, *item.ticket, false);
      return;
    }
    s->outbox.push_back(std::move(item));
    s->wake.cancel();
  });
  // After a timeout the item stays queued, so false does not prove that it was never sent.
  return host.cv.wait_for(lock, limit, [&] { return ticket->done; }) && ticket->ok;
}

std::optional<WsMessage> receive(Channel& channel, WaitLimit limit) {
  Host& host = *channel.host;
  std::unique_lock lock(host.mu);
  host.cv.wait_for(lock, limit, [&] { return !channel.inbox.empty() || channel.ended; });
  // Looks at the inbox and not at the wait's result, so messages that came before the end are
  // still delivered: after two messages and a close, two calls return them and the third returns
  // none.
  if (channel.inbox.empty()) return std::nullopt;
  WsMessage m = std::move(channel.inbox.front());
  channel.inbox.pop_front();
  return m;
}

bool waitEnded(Channel& channel, WaitLimit limit) {
  Host& host = *channel.host;
  std::unique_lock lock(host.mu);
  return host.cv.wait_for(lock, limit, [&] { return channel.ended; });
}

}  // namespace kestrel::testsupport::peer
