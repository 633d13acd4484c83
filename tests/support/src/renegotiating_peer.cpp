// The renegotiating peer: Asio's stock TLS stream under Beast's WebSocket
// stream on a thread of its own; OpenSSL's message callback sees the
// client's answer as it arrives, whatever the read then makes of it.
#include "testsupport/renegotiating_peer.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <exception>
#include <future>
#include <thread>

namespace kestrel::testsupport {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = boost::beast::websocket;
using net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Accepts one TLS 1.2 WebSocket client, asks it to renegotiate and reports whether a ClientHello
// or an alert came back, and how soon. serve accepts and upgrades on the peer's thread and fulfils
// one promise; askToRenegotiate later spawns ask there, and the OpenSSL callback fulfils the other
// promise when the answer arrives. The test's thread waits on the matching futures. The order is
// start, waitUpgraded, then askToRenegotiate once.
struct RenegotiatingPeer::State {
  net::io_context io{1};
  // Keeps run() going after serve has ended; without it the thread would finish and ask would
  // never run.
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  ssl::context tls{ssl::context::tls_server};
  // Empty until a client is accepted, since the stream is built from its socket.
  std::optional<websocket::stream<ssl::stream<tcp::socket>>> ws;
  std::promise<void> upgraded;
  std::future<void> upgradedSeen = upgraded.get_future();
  // On the peer's thread only, until the answer is set.
  bool watching = false;
  bool answered = false;
  Clock::time_point askedAt;
  std::promise<RenegotiationAnswer> answer;
  std::future<RenegotiationAnswer> answerSeen = answer.get_future();
  std::thread thread;

  void answerWith(RenegotiationAnswer a) {
    // Makes the callback ignore later messages; a second set_value on the same promise would
    // throw.
    answered = true;
    a.after = Clock::now() - askedAt;
    answer.set_value(a);
  }

  void endConnection() {
    boost::system::error_code ignored;
    // Closes the TCP socket beneath both layers, with no WebSocket or TLS goodbye.
    ws->next_layer().next_layer().close(ignored);
  }
};

namespace {

// Every TLS message the client sends passes here; after the request the
// first handshake message or alert is its answer.
void onMessage(int writeP, int, int contentType, const void* buf, std::size_t len, SSL*,
               void* arg) {
  auto* st = static_cast<RenegotiatingPeer::State*>(arg);
  // Skips what the peer itself sends, and everything before the request: the ClientHello of the
  // first handshake would otherwise pass for the answer.
  if (writeP != 0 || !st->watching || st->answered || len == 0) return;
  const auto* bytes = static_cast<const unsigned char*>(buf);
  // The first byte of a handshake message is its type.
  if (contentType == SSL3_RT_HANDSHAKE && bytes[0] == SSL3_MT_CLIENT_HELLO) {
    st->answerWith({RenegotiationAnswer::Kind::clientHello, 0, {}});
  } else if (contentType == SSL3_RT_ALERT && len >= 2) {
    // An alert is two bytes, level and description, and the second is reported: 1, 100 gives 100,
    // which is no_renegotiation.
    st->answerWith({RenegotiationAnswer::Kind::alert, bytes[1], {}});
  }
}

net::awaitable<void> serve(RenegotiatingPeer::State* st) {
  auto token = net::as_tuple(net::use_awaitable);
  auto [aec, socket] = co_await st->acceptor.async_accept(token);
  if (aec) co_return;
  st->ws.emplace(std::move(socket), st->tls);
  SSL* ssl = st->ws->next_layer().native_handle();
  // Installed before the handshake, with st as its argument, because OpenSSL calls a plain
  // function that has no other way to the state.
  SSL_set_msg_callback(ssl, onMessage);
  SSL_set_msg_callback_arg(ssl, st);
  auto [hec] = co_await st->ws->next_layer().async_handshake(ssl::stream_base::server, token);
  if (hec) co_return;
  auto [uec] = co_await st->ws->async_accept(token);
  if (uec) co_return;
  st->upgraded.set_value();
}

net::awaitable<void> ask(RenegotiatingPeer::State* st) {
  auto token = net::as_tuple(net::use_awaitable);
  // Only marks the renegotiation as due; the handshake call below sends the request.
  if (SSL_renegotiate(st->ws->next_layer().native_handle()) != 1) co_return;
  // Set before anything is written, so the answer cannot arrive unwatched.
  st->watching = true;
  st->askedAt = Clock::now();
  // On a server this writes the HelloRequest and returns; the answer comes
  // to the read below.
  auto [hec] = co_await st->ws->next_layer().async_handshake(ssl::stream_base::server, token);
  if (!hec) {
    boost::beast::flat_buffer buffer;
    // OpenSSL handles incoming records only while something reads, so this read is what brings the
    // answer to the callback. Its own result does not matter.
    co_await st->ws->async_read(buffer, token);
  }
  st->endConnection();
}

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

}  // namespace

link::Result<std::unique_ptr<RenegotiatingPeer>> RenegotiatingPeer::start(
    const devcloud::CertifiedKey& certificate) {
  auto st = std::make_unique<State>();
  boost::system::error_code ec;
  st->tls.use_certificate_chain(net::buffer(certificate.certPem), ec);
  if (!ec) st->tls.use_private_key(net::buffer(certificate.keyPem), ssl::context::pem, ec);
  if (ec) return link::Error::fromCode(ec, "peer certificate");
  // TLS 1.3 has no renegotiation, so the version is capped at 1.2.
  if (SSL_CTX_set_max_proto_version(st->tls.native_handle(), TLS1_2_VERSION) != 1) {
    return link::Error::plain("peer TLS version");
  }
  st->acceptor.open(tcp::v4(), ec);
  if (!ec) st->acceptor.bind({net::ip::make_address("127.0.0.1"), 0}, ec);
  if (!ec) st->acceptor.listen(1, ec);
  if (ec) return link::Error::fromCode(ec, "peer listen");
  st->port = st->acceptor.local_endpoint().port();
  net::co_spawn(st->io, serve(st.get()), rethrow);
  st->thread = std::thread([s = st.get()] { s->io.run(); });
  return std::unique_ptr<RenegotiatingPeer>(new RenegotiatingPeer(std::move(st)));
}

RenegotiatingPeer::RenegotiatingPeer(std::unique_ptr<State> state) : state_(std::move(state)) {}

RenegotiatingPeer::~RenegotiatingPeer() {
  // Needed because the work guard would keep run() from returning.
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t RenegotiatingPeer::port() const noexcept { return state_->port; }

bool RenegotiatingPeer::waitUpgraded(std::chrono::milliseconds limit) {
  // A failed accept, handshake or upgrade leaves the promise unset, so it shows as false once the
  // limit has passed. Waiting does not use up the future, so the call can be repeated.
  return state_->upgradedSeen.wait_for(limit) == std::future_status::ready;
}

std::optional<RenegotiationAnswer> RenegotiatingPeer::askToRenegotiate(
    std::chrono::milliseconds limit) {
  // Requires an upgraded connection, because ask dereferences the stream without a check.
  net::co_spawn(state_->io, ask(state_.get()), rethrow);
  if (state_->answerSeen.wait_for(limit) != std::future_status::ready) return std::nullopt;
  // get() empties the future, so an answer can be fetched only once per peer.
  return state_->answerSeen.get();
}

}  // namespace kestrel::testsupport
