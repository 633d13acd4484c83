// What the scripted TLS peers of the tests (WssServer, HostilePeer) share:
// the thread with its io_context, the TLS server settings, the lock the
// test's thread waits under, the listener on 127.0.0.1, the request read,
// and each upgraded WebSocket connection with its reader, its writer and
// the queue of what the test's thread sends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "devcloud/certificate_authority.hpp"
#include "link/error.hpp"
#include "testsupport/wss_server.hpp"

namespace kestrel::testsupport::peer {

// The peers are built on Asio's stock TLS stream and Beast, not on the
// agent's own TLS stream, so a fault shared by both ends cannot hide.
using PeerWebSocket =
    boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>;
using Request = boost::beast::http::request<boost::beast::http::string_body>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Channel;

// A peer's thread and what the test's thread shares with it.
struct Host : std::enable_shared_from_this<Host> {
  using Serve = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

  Host() { io.emplace(1); }
  virtual ~Host() = default;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The certificate chain and key the peer presents; an error names who.
  link::Error useCertificate(const devcloud::CertifiedKey& certificate, const std::string& who);
  // Listens on 127.0.0.1 (of the network namespace of the calling thread)
  // on an ephemeral port and starts the thread, which hands every accepted
  // connection to serve. The port.
  link::Result<std::uint16_t> start(Serve serve);
  // Ends every connection and stops the thread, for good.
  void stop();

  // The next upgraded connection not yet handed out; null when none came
  // within the limit.
  std::shared_ptr<Channel> take(WaitLimit limit);

  std::optional<boost::asio::io_context> io;  // reset once its thread has stopped
  boost::asio::ssl::context tls{boost::asio::ssl::context::tls_server};
  std::thread thread;

  mutable std::mutex mu;
  std::condition_variable cv;
  // Under mu.
  bool stopped = false;
  std::size_t tcpAccepted = 0;
  std::deque<std::shared_ptr<Channel>> upgraded;
};

struct Ticket {
  bool done = false;
  bool ok = false;
};

// What the test's thread sends on an upgraded connection.
struct Outgoing {
  enum class Kind { binary, text, frame, ping, close };
  Kind kind = Kind::binary;
  std::string payload;
  bool fin = true;         // of a frame: whether it ends its message
  std::uint16_t code = 0;  // of a close
  std::shared_ptr<Ticket> ticket;
};

// What exists only while a connection is being served, on the peer's thread.
struct Session {
  explicit Session(PeerWebSocket& socket)
      : ws(socket),
        wake(socket.get_executor(), boost::asio::steady_timer::time_point::max()),
        resume(socket.get_executor(), boost::asio::steady_timer::time_point::max()) {}
  PeerWebSocket& ws;
  boost::asio::steady_timer wake;    // cancelled when the outbox fills or reading ends
  boost::asio::steady_timer resume;  // cancelled when reading resumes
  std::deque<Outgoing> outbox;
  bool paused = false;
  bool readingEnded = false;
};

// One upgraded connection, seen from both threads; each peer adds what it
// records of the request.
struct Channel {
  explicit Channel(std::shared_ptr<Host> owner) : host(std::move(owner)) {}
  virtual ~Channel() = default;

  std::shared_ptr<Host> host;
  // Under host->mu.
  std::deque<WsMessage> inbox;
  bool ended = false;
  std::optional<std::uint16_t> closeCode;  // of the close frame the client sent
  // On the peer's thread only; null once the connection is no longer served.
  Session* session = nullptr;
};

// The TLS handshake and one HTTP request of at most 1 MiB; none when either failed.
boost::asio::awaitable<std::optional<Request>> readRequest(PeerWebSocket& ws);
HeaderList headersOf(const Request& request);
// The first value of the header with this name (any letter case); null when absent.
const std::string* findHeader(const HeaderList& headers, std::string_view name);

// Serves the upgraded connection ws as channel until both its reader and
// its writer have ended: hands the channel out (Host::take), keeps what the
// client sends in the inbox, and writes what enqueue queues. onReadEnd runs on
// the peer's thread once the client has gone.
boost::asio::awaitable<void> serveChannel(std::shared_ptr<Channel> channel, PeerWebSocket& ws,
                                          std::function<void()> onReadEnd);

// Each returns once the item is written; false when it failed, the
// connection has ended, the peer has stopped or the limit passed.
bool enqueue(const std::shared_ptr<Channel>& channel, Outgoing item, WaitLimit limit);
// The next message received; none when the connection ended first or the limit passed.
std::optional<WsMessage> receive(Channel& channel, WaitLimit limit);
// Whether the connection has ended within the limit.
bool waitEnded(Channel& channel, WaitLimit limit);

// Runs f with the live session on the peer's thread; false when the peer has stopped.
template <class F>
bool onSession(const std::shared_ptr<Channel>& channel, F f) {
  std::lock_guard lock(channel->host->mu);
  if (channel->host->stopped) return false;
  boost::asio::post(*channel->host->io, [channel, f = std::move(f)]() mutable {
    if (channel->session != nullptr) f(*channel->session);
  });
  return true;
}

}  // namespace kestrel::testsupport::peer
