// The test HTTPS server on Beast, with one io_context thread.
#include "testsupport/https_server.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "link/openssl.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::ip::tcp;

namespace kestrel::testsupport {

using Stream = beast::ssl_stream<beast::tcp_stream>;

// Runs a TLS server on a loopback port for tests: one thread drives the io_context, an accept loop
// spawns a coroutine per connection, and each coroutine reads requests in turn, records them,
// calls the handler and writes its reply. The test's thread reads the recorded requests under the
// mutex, and shuts down by posting to the io thread. The coroutines own the state by shared_ptr
// and are themselves held by the io_context inside it, so they must all end before the state can
// be freed; the destructor brings that about.
struct HttpsServer::State {
  State(HttpsServerOptions o, Handler h)
      : options(std::move(o)),
        handler(std::move(h)),
        tls(net::ssl::context::tls_server),
        acceptor(io) {}

  HttpsServerOptions options;
  Handler handler;
  net::io_context io;
  net::ssl::context tls;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::thread thread;

  // Touched only on the io thread.
  std::map<std::uint64_t, std::weak_ptr<Stream>> live;
  // Each connection takes the next number as its key in live, so its coroutine later erases
  // exactly its own entry.
  std::uint64_t nextId = 0;
  bool stopping = false;

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<HttpRequest> requests;
};

namespace {

std::string peerCertificatePem(SSL* ssl) {
  // The get0 call lends the certificate without adding a reference, so it is not freed here. A
  // client that presented none gives an empty string.
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return {};
  link::ossl::Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return link::ossl::BioText(bio.get());
}

// Discards what the client sends, a byte at a time, until a read fails because the client left or
// the destructor closed the socket. The loop gives up after 1,048,576 bytes.
net::awaitable<void> waitForClientToLeave(std::shared_ptr<Stream> stream) {
  char byte;
  for (int i = 0; i < 1 << 20; ++i) {
    auto [ec, n] =
        co_await stream->async_read_some(net::buffer(&byte, 1), net::as_tuple(net::use_awaitable));
    if (ec) co_return;
  }
}

net::awaitable<void> serve(std::shared_ptr<HttpsServer::State> state, tcp::socket socket) {
  // A connection accepted just before shutdown may first run after the closing loop, which could
  // not find it in live; it must end here or join() would wait for it.
  if (state->stopping) co_return;
  auto stream = std::make_shared<Stream>(std::move(socket), state->tls);
  std::uint64_t id = state->nextId++;
  state->live[id] = stream;
  auto [hec] = co_await stream->async_handshake(net::ssl::stream_base::server,
                                                net::as_tuple(net::use_awaitable));
  // Kept across requests, because a read may also fetch the first bytes of the next request.
  beast::flat_buffer buffer;
  // A failed handshake skips the loop but still reaches the close and erase below.
  while (!hec) {
    http::request<http::string_body> req;
    auto [rec, rn] =
        co_await http::async_read(*stream, buffer, req, net::as_tuple(net::use_awaitable));
    if (rec) break;

    HttpRequest seen;
    seen.method = std::string(req.method_string());
    seen.target = std::string(req.target());
    for (const auto& field : req) {
      seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    seen.body = req.body();
    seen.clientCertificate = peerCertificatePem(stream->native_handle());
    {
      // Recorded before the handler runs, so a waiting test sees the request even while its reply
      // is held back. The lock ends with this block, which lets the handler call requests()
      // without deadlock.
      std::lock_guard lock(state->mutex);
      state->requests.push_back(seen);
    }
    state->arrived.notify_all();

    // Runs on the io thread: a handler that blocks holds up every connection.
    HttpReply reply = state->handler(seen);
    http::response<http::string_body> res(static_cast<http::status>(reply.status), req.version());
    // insert keeps fields of the same name side by side, so a header listed twice is sent twice.
    for (const auto& [name, value] : reply.headers) res.insert(name, value);
    res.body() = std::move(reply.body);
    // Takes the length from the body, so it must follow the move above. With stallBody the client
    // is promised bytes that never come.
    res.prepare_payload();
    res.keep_alive(req.keep_alive() && !reply.stallBody);

    if (reply.stallBody) {
      http::response_serializer<http::string_body> serializer(res);
      auto [wec, wn] =
          co_await http::async_write_header(*stream, serializer, net::as_tuple(net::use_awaitable));
      // Called even when the header write failed, so a test waiting for it is not left hanging.
      if (reply.afterHeaders) reply.afterHeaders();
      if (!wec) co_await waitForClientToLeave(stream);
      break;
    }
    auto [wec, wn] = co_await http::async_write(*stream, res, net::as_tuple(net::use_awaitable));
    // Without stallBody this runs after the whole response, body included, was written.
    if (reply.afterHeaders) reply.afterHeaders();
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  beast::get_lowest_layer(*stream).socket().close(ignored);
  state->live.erase(id);
}

net::awaitable<void> AcceptLoop(std::shared_ptr<HttpsServer::State> state) {
  for (;;) {
    auto [ec, socket] = co_await state->acceptor.async_accept(net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    // An exception from a connection, such as one thrown by the handler, leaves run() on the
    // server's thread and ends the process.
    net::co_spawn(state->io, serve(state, std::move(socket)), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
}

link::Error fromCode(const beast::error_code& ec, std::string_view what) {
  return link::Error::fromCode(ec, what);
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) return v;
  }
  return {};
}

link::Result<std::unique_ptr<HttpsServer>> HttpsServer::start(HttpsServerOptions options,
                                                              Handler handler) {
  auto state = std::make_shared<State>(std::move(options), std::move(handler));
  beast::error_code ec;
  state->tls.use_certificate_chain(net::buffer(state->options.certPem), ec);
  if (ec) return fromCode(ec, "server certificate");
  state->tls.use_private_key(net::buffer(state->options.keyPem), net::ssl::context::pem, ec);
  if (ec) return fromCode(ec, "server key");
  if (!state->options.clientCaPem.empty()) {
    state->tls.add_certificate_authority(net::buffer(state->options.clientCaPem), ec);
    if (ec) return fromCode(ec, "client CA");
    // verify_peer alone would still accept a client that sends no certificate; the second flag
    // makes the handshake fail then.
    state->tls.set_verify_mode(net::ssl::verify_peer | net::ssl::verify_fail_if_no_peer_cert, ec);
    if (ec) return fromCode(ec, "client verification");
  }

  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  // Each step runs only while ec is clear, so the first failure is the one reported.
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fromCode(ec, "listen");
  // Port 0 let the system choose; the real number is known only after the bind.
  state->port = state->acceptor.local_endpoint().port();

  // Spawned before the thread starts, since run() returns at once when it has no work.
  net::co_spawn(state->io, AcceptLoop(state), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  state->thread = std::thread([s = state.get()] { s->io.run(); });
  return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(state)));
}

HttpsServer::HttpsServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

HttpsServer::~HttpsServer() {
  // Closing the listener and the connections lets every task end, so run() returns.
  net::post(state_->io, [s = state_.get()] {
    s->stopping = true;
    beast::error_code ignored;
    s->acceptor.close(ignored);
    // Closing only makes the pending operations fail. The coroutines resume after this handler and
    // erase their entries then, so the map does not change during the loop.
    for (auto& [id, weak] : s->live) {
      if (auto stream = weak.lock()) beast::get_lowest_layer(*stream).socket().close(ignored);
    }
  });
  state_->thread.join();
}

std::uint16_t HttpsServer::port() const noexcept { return state_->port; }

std::string HttpsServer::url() const { return "https://127.0.0.1:" + std::to_string(port()); }

std::vector<HttpRequest> HttpsServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

bool HttpsServer::waitForRequests(std::size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mutex);
  // Counts all requests since the start: with two recorded, waiting for 3 needs one more, and
  // waiting for 2 returns at once.
  return state_->arrived.wait_for(lock, bound, [&] { return state_->requests.size() >= n; });
}

}  // namespace kestrel::testsupport
