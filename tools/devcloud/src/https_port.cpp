// Connections on the TLS port, HTTP requests and enrollment.
#include "https_port.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "devcloud/accept_loop.hpp"
#include "link/dial.hpp"
#include "link/records.hpp"

namespace kestrel::devcloud {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using net::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Accepts TCP connections on one port, runs the TLS handshake and routes HTTP requests by path.
// open starts the accept loop, accepted wraps each socket in a Connection with its own context,
// and serve runs converse beside a watcher that closes the connection when that context ends.
// converse must therefore cancel the context on its way out, or serve would wait for the watcher
// indefinitely. The two agent paths give the connection to their endpoint and end the request
// loop, while activations are answered inside it.
constexpr auto handshakeTimeout = 10s;
constexpr auto requestTimeout = 30s;
constexpr std::uint64_t requestBodyLimit = 64 * 1024;

// Without a '?' find returns npos and the whole target is kept; "/a?x=1" gives "/a".
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

HttpsPort::HttpsPort(net::io_context& io, TaskGroup& tasks, std::shared_ptr<ssl::context> tls,
                     DeviceTable& devices, const CertificateAuthority& ca, ControlEndpoint& control,
                     RelayBroker& relays, LogLine log)
    : io_(io),
      tasks_(tasks),
      tls_(std::move(tls)),
      devices_(devices),
      ca_(ca),
      control_(control),
      relays_(relays),
      log_(std::move(log)) {}

link::Result<std::uint16_t> HttpsPort::open(std::uint16_t port, int receiveBufferBytes) {
  ListenOptions options;
  options.port = port;
  options.receiveBufferBytes = receiveBufferBytes;
  auto a = OpenListener(io_, options);
  if (!a) return a.error();
  // Read back from the socket, since a request for port 0 gets a port chosen by the system.
  const std::uint16_t bound = (*a)->local_endpoint().port();
  auto ex = (*a)->get_executor();
  tasks_.spawn(ex, ServeListener(
                       link::Context::childOf(tasks_.root()), *a, io_.get_executor(),
                       [this](tcp::socket s) { accepted(std::move(s)); }, log_));
  return bound;
}

void HttpsPort::accepted(tcp::socket socket) {
  link::TuneSocket(socket, link::Peer::local);
  // Taken before the socket is moved into the stream, so a failure can still name the peer.
  const std::string remote = remoteText(socket);
  auto stream = link::NewTlsStream(std::move(socket), tls_);
  if (!stream) {
    log_("TLS connection with " + remote + " failed: " + stream.error().message());
    return;
  }
  auto c = std::make_shared<Connection>(std::move(*stream), link::Context::childOf(tasks_.root()));
  tasks_.spawn(c->ws.get_executor(), serve(c));
}

net::awaitable<void> HttpsPort::serve(std::shared_ptr<Connection> c) {
  using namespace net::experimental::awaitable_operators;
  // Made outside the co_await expression, as g++ 12 requires.
  auto work = converse(c);
  auto watcher = CloseWhenDone(c->ctx, [c] { c->close(); });
  // Waits for both sides. A cancelled context makes the watcher close the connection, which fails
  // the pending read in converse; a finished converse cancels the context, which releases the
  // watcher.
  co_await (std::move(work) && std::move(watcher));
}

net::awaitable<void> HttpsPort::converse(std::shared_ptr<Connection> c) {
  c->expireAfter(handshakeTimeout);
  auto [hec] = co_await c->ws.next_layer().async_handshake(ssl::stream_base::server,
                                                           net::as_tuple(net::use_awaitable));
  if (hec) {
    // Once the context is done, the failure is just the effect of closing the connection, so it is
    // not logged.
    if (!c->ctx->done()) log_("TLS handshake with " + c->remote + " failed: " + hec.message());
    c->ctx->cancel();
    co_return;
  }
  // Outlives the loop because one read may already take in bytes of the next request. The parser
  // is made anew each round, as it handles a single message.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // A body above 64 KiB makes async_read fail, which ends the connection without a response.
    parser.body_limit(requestBodyLimit);
    c->expireAfter(requestTimeout);
    auto [rec, n] = co_await http::async_read(c->ws.next_layer(), buffer, parser,
                                              net::as_tuple(net::use_awaitable));
    if (rec) break;
    HttpRequest req = parser.release();
    // Copied, because pathOf returns a view into req, and req is moved away below.
    const std::string path(pathOf(req.target()));
    if (path == "/agent/control") {
      co_await control_.serve(c, std::move(req));
      // The endpoint has the connection until it returns; no further HTTP request is read from it
      // afterwards.
      break;
    }
    if (path == "/agent/data") {
      co_await relays_.serveData(c, std::move(req));
      break;
    }
    bool open = false;
    if (path != "/api/v1/device-activations") {
      open = co_await c->respond(404, "not found\n", req.keep_alive());
    } else if (req.method() != http::verb::post) {
      open = co_await c->respond(405, "POST required\n", req.keep_alive());
    } else {
      open = co_await activate(c, std::move(req));
    }
    if (!open) break;
  }
  c->ctx->cancel();
}

net::awaitable<bool> HttpsPort::activate(std::shared_ptr<Connection> c, HttpRequest req) {
  ActivationOutcome outcome;
  auto request = link::DecodeFile<ActivationRequest>(req.body());
  if (!request) {
    outcome.status = 400;
    outcome.logLine = "Activation refused: unreadable request from " + c->remote + ": " +
                      request.error().message();
  } else {
    outcome = devices_.activate(*request, ca_);
  }
  log_(outcome.logLine);
  // The detailed reason goes to the log alone; the peer gets a fixed text unless the status is
  // 200.
  std::string body = outcome.status == 200   ? link::EncodeJSON(outcome.identity)
                     : outcome.status == 403 ? "activation refused\n"
                                             : "activation failed\n";
  co_return co_await c->respond(outcome.status, std::move(body), req.keep_alive());
}

}  // namespace kestrel::devcloud
