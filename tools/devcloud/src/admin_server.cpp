// The admin endpoint: plain HTTP on 127.0.0.1, one request per connection,
// served on a thread of its own so a slow operator action never holds up
// the cloud's relays.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <mutex>

#include "devcloud/accept_loop.hpp"
#include "devcloud/admin.hpp"
#include "devcloud/secrets.hpp"
#include "link/log.hpp"
#include "link/records.hpp"

namespace kestrel::devcloud {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using net::ip::tcp;
using namespace std::chrono_literals;

// Answers operator requests on a private io_context run by a single thread. start() opens the
// listener, queues the accept loop and then starts the thread; each accepted socket gets a serve()
// task that reads one request, passes it to handle() and writes the reply. handle() checks the
// token first and then calls the Cloud directly on this thread, so actions run one after another
// and the Cloud has to accept calls from a foreign thread. stop() ends the loop and joins the
// thread.
struct AdminServer::Impl {
  Impl(Cloud& c, std::string t) : cloud(c), token(std::move(t)) {}

  net::awaitable<void> serve(tcp::socket socket);
  AdminReply handle(const http::request<http::string_body>& req);
  void spawn(net::awaitable<void> task);

  // Not owned: the cloud must outlive this server's thread.
  Cloud& cloud;
  const std::string token;
  net::io_context io;
  const link::ContextPtr ctx = link::Context::root();
  std::thread thread;
  std::uint16_t port = 0;
  // Lets stop() be called explicitly and again by the destructor, with the shutdown done once.
  std::once_flag stopped;
};

namespace {

// An empty body counts as a request with default fields, so a bare POST acts on the default
// device.
link::Result<AdminRequest> decodeAdmin(const std::string& body) {
  if (body.empty()) return AdminRequest{};
  return link::DecodeFile<AdminRequest>(body);
}

AdminReply commandReply(const link::Result<link::Command>& sent) {
  if (!sent) return AdminReply{409, sent.error().message() + "\n"};
  return AdminReply{200, "Sent " + sent->Action + " to device " + sent->DeviceID + " (command " +
                             sent->ID + ")\n"};
}

}  // namespace

void AdminServer::Impl::spawn(net::awaitable<void> task) {
  // A task here answers one request; a failure drops that request's
  // connection, which the operator's client reports.
  net::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      // Rethrown only to read its text. Both handlers below are needed, because an exception
      // leaving this callback would pass out of io.run() and end the process.
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      link::LogLine(std::string("Admin endpoint: internal error: ") + x.what());
    } catch (...) {
      link::LogLine("Admin endpoint: internal error");
    }
  });
}

// The body is decoded and the device chosen before the path is looked at, so a POST to an unknown
// path can answer 400 or 409 before it gets to 404. The target is compared whole; a query string
// makes it unknown.
AdminReply AdminServer::Impl::handle(const http::request<http::string_body>& req) {
  std::string auth(req[http::field::authorization]);
  const std::string prefix = "Bearer ";
  // The prefix test comes first so that substr() runs only on a text of at least seven characters;
  // a missing header is an empty string and fails here.
  if (auth.compare(0, prefix.size(), prefix) != 0 ||
      !ConstantTimeEqual(auth.substr(prefix.size()), token)) {
    return AdminReply{401, "admin token required\n"};
  }
  const std::string target(req.target());
  if (target == "/admin/status" && req.method() == http::verb::get) {
    return AdminReply{200, FormatStatus(cloud.status(), cloud.url())};
  }
  if (req.method() != http::verb::post) return AdminReply{404, "unknown admin request\n"};
  auto request = decodeAdmin(req.body());
  if (!request) return AdminReply{400, request.error().message() + "\n"};
  std::string device = request->DeviceID.empty() ? cloud.defaultDevice() : request->DeviceID;
  if (device.empty()) return AdminReply{409, "no device to act on; name one with --device\n"};
  if (target == "/admin/disable") return commandReply(cloud.disable(device));
  if (target == "/admin/decommission") return commandReply(cloud.decommission(device));
  if (target == "/admin/update-targets") {
    // An absent and an empty table are both refused, so this endpoint never asks the cloud for an
    // empty target table.
    if (!request->Targets || request->Targets->empty()) {
      return AdminReply{400, "update-targets needs at least one name=port\n"};
    }
    return commandReply(cloud.updateTargets(device, request->Version, *request->Targets));
  }
  return AdminReply{404, "unknown admin request\n"};
}

net::awaitable<void> AdminServer::Impl::serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(64 * 1024);
  stream.expires_after(30s);
  auto [ec, n] =
      co_await http::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
  // A timeout, malformed request or body above 64 KiB closes the connection without a reply.
  if (ec) co_return;
  AdminReply reply = handle(parser.get());
  http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(false);
  res.body() = std::move(reply.body);
  res.prepare_payload();
  // Renewed because the time spent in handle() counts against the deadline set for reading.
  stream.expires_after(30s);
  co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
  beast::error_code ignored;
  // Marks the end of the reply for the client; the socket itself closes when the stream is
  // destroyed.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

link::Result<std::unique_ptr<AdminServer>> AdminServer::start(Cloud& cloud, std::string token,
                                                              std::uint16_t port) {
  if (token.empty()) return link::Error::plain("an admin token is required");
  auto impl = std::make_unique<Impl>(cloud, std::move(token));
  ListenOptions options;
  options.port = port;
  auto acceptor = OpenListener(impl->io, options);
  if (!acceptor) return link::Error::wrap("admin endpoint", acceptor.error());
  // Read back from the socket because a requested port of 0 is replaced by one the system picks.
  impl->port = (*acceptor)->local_endpoint().port();
  // The handlers keep this plain pointer. It stays valid when the unique_ptr moves into the
  // AdminServer, and stop() joins the thread before the Impl is destroyed.
  Impl* raw = impl.get();
  impl->spawn(ServeListener(
      impl->ctx, *acceptor, impl->io.get_executor(),
      [raw](tcp::socket socket) { raw->spawn(raw->serve(std::move(socket))); },
      [](std::string_view line) { link::LogLine(std::string("Admin endpoint: ") += line); }));
  // Started after the accept loop is queued; with nothing to do, run() would return at once and
  // the thread would end.
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<AdminServer>(new AdminServer(std::move(impl)));
}

AdminServer::AdminServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AdminServer::~AdminServer() { stop(); }

std::uint16_t AdminServer::port() const { return impl_->port; }

void AdminServer::stop() {
  std::call_once(impl_->stopped, [this] {
    // Requests under way are dropped with the io_context's tasks.
    impl_->ctx->cancel();
    // Makes run() return without waiting for open requests, so the join below is held up only by a
    // handler already executing. Call stop() from another thread, as the server's own cannot join
    // itself.
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
  });
}

}  // namespace kestrel::devcloud
