// The dropping proxy: TLS on both legs, the request head read to tell the
// control channel apart, the cloud's frames passed on whole, and the four
// ways to end a control connection.
#include "testsupport/drop_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "link/task.hpp"

namespace kestrel::testsupport {

namespace net = boost::asio;
using net::ip::tcp;
using TlsStream = net::ssl::stream<tcp::socket>;
using namespace std::chrono_literals;

const char* DropName(DropKind kind) {
  switch (kind) {
    case DropKind::reset: return "reset";
    case DropKind::fin: return "FIN";
    case DropKind::closeFrame: return "close frame";
    case DropKind::silence: return "silence";
  }
  return "?";
}

namespace {

constexpr auto use = net::as_tuple(net::use_awaitable);
// How long a dropped connection may take to finish its close before the
// proxy closes it anyway.
constexpr auto closeGrace = 2s;
constexpr std::size_t headLimit = 16384;

struct ProxyConnection : std::enable_shared_from_this<ProxyConnection> {
  ProxyConnection(tcp::socket s, net::ssl::context& serverTls)
      : agent(std::move(s), serverTls), grace(agent.get_executor()) {}

  TlsStream agent;
  std::shared_ptr<net::ssl::context> cloudTls;
  std::optional<TlsStream> cloud;
  net::steady_timer grace;
  bool control = false;
  std::optional<DropKind> dropping;
  bool agentClosed = false;
  bool cloudClosed = false;

  void closeCloud() {
    if (cloudClosed || !cloud) return;
    cloudClosed = true;
    boost::system::error_code ec;
    cloud->lowest_layer().close(ec);
  }

  void closeAgent(bool reset = false) {
    if (agentClosed) return;
    agentClosed = true;
    boost::system::error_code ec;
    if (reset) agent.lowest_layer().set_option(tcp::socket::linger(true, 0), ec);
    agent.lowest_layer().close(ec);
    grace.cancel();
  }

  std::uint16_t agentPort() const {
    boost::system::error_code ec;
    auto remote = agent.lowest_layer().remote_endpoint(ec);
    return ec ? 0 : remote.port();
  }
};

// The end of an HTTP head in buf, or npos.
std::size_t headEnd(const std::string& buf) {
  auto at = buf.find("\r\n\r\n");
  return at == std::string::npos ? at : at + 4;
}

// The size of the first whole WebSocket frame in buf, or 0 when it has not
// all arrived.
std::size_t frameSize(const std::string& buf) {
  if (buf.size() < 2) return 0;
  const auto b1 = static_cast<unsigned char>(buf[1]);
  std::size_t header = 2 + ((b1 & 0x80) != 0 ? 4 : 0);
  std::uint64_t length = b1 & 0x7f;
  if (length == 126) {
    if (buf.size() < 4) return 0;
    header += 2;
    length = (static_cast<unsigned char>(buf[2]) << 8) | static_cast<unsigned char>(buf[3]);
  } else if (length == 127) {
    if (buf.size() < 10) return 0;
    header += 8;
    length = 0;
    for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(buf[i]);
  }
  const std::uint64_t total = header + length;
  return buf.size() >= total ? static_cast<std::size_t>(total) : 0;
}

}  // namespace

struct DropProxy::Core : std::enable_shared_from_this<Core> {
  explicit Core(DropProxyOptions o) : options(std::move(o)) {}

  DropProxyOptions options;
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::ssl::context serverTls{net::ssl::context::tls_server};
  std::vector<std::weak_ptr<ProxyConnection>> controls;  // oldest first
  std::atomic<std::uint64_t> controlCount{0};
  std::thread thread;

  net::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(use);
      if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      link::Spawn(io.get_executor(),
                  serve(std::make_shared<ProxyConnection>(std::move(socket), serverTls)));
    }
  }

  std::shared_ptr<net::ssl::context> cloudTlsNow() {
    auto tls = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
    tls->set_verify_mode(net::ssl::verify_none);
    if (options.clientIdentity) {
      if (auto id = options.clientIdentity()) {
        boost::system::error_code ec;
        tls->use_certificate_chain(net::buffer(id->first), ec);
        tls->use_private_key(net::buffer(id->second), net::ssl::context::pem, ec);
      }
    }
    return tls;
  }

  net::awaitable<void> serve(std::shared_ptr<ProxyConnection> c) {
    c->grace.expires_after(10s);
    c->grace.async_wait([c](boost::system::error_code ec) {
      if (!ec && !c->cloud) c->closeAgent();  // a handshake or head that never came
    });
    auto [hs] = co_await c->agent.async_handshake(net::ssl::stream_base::server, use);
    if (hs) co_return c->closeAgent();
    std::string head;
    while (headEnd(head) == std::string::npos && head.size() < headLimit) {
      char buf[4096];
      auto [ec, n] = co_await c->agent.async_read_some(net::buffer(buf), use);
      if (ec) co_return c->closeAgent();
      head.append(buf, n);
    }
    if (headEnd(head) == std::string::npos) co_return c->closeAgent();

    c->cloudTls = cloudTlsNow();
    c->cloud.emplace(c->agent.get_executor(), *c->cloudTls);
    auto [cec] = co_await c->cloud->lowest_layer().async_connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), options.cloudPort), use);
    if (!cec)
      std::tie(cec) = co_await c->cloud->async_handshake(net::ssl::stream_base::client, use);
    // Known as the newest before the cloud sees its head: once the cloud
    // counts the connection, a drop must find it.
    if (!cec && head.starts_with("GET /agent/control")) {
      c->control = true;
      ++controlCount;
      // A newer control connection replaces the older ones, as the cloud
      // does; an old one left silent is closed here for good.
      for (auto& weak : controls) {
        if (auto old = weak.lock()) {
          old->closeCloud();
          old->closeAgent(true);
        }
      }
      controls.clear();
      controls.push_back(c);
    }
    if (!cec)
      std::tie(cec, std::ignore) = co_await net::async_write(*c->cloud, net::buffer(head), use);
    c->grace.cancel();
    if (cec) {
      c->closeCloud();
      co_return c->closeAgent();
    }
    link::Spawn(io.get_executor(), agentToCloud(c));
    co_await cloudToAgent(c);
  }

  // The agent's bytes as they come. Once the connection is being dropped
  // they are read and thrown away, so the agent's close replies find a
  // reader, until the agent ends the connection.
  net::awaitable<void> agentToCloud(std::shared_ptr<ProxyConnection> c) {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await c->agent.async_read_some(net::buffer(buf), use);
      if (ec) break;
      if (c->dropping || c->cloudClosed) continue;
      auto [wec, written] = co_await net::async_write(*c->cloud, net::buffer(buf, n), use);
      if (wec && !c->dropping) break;
    }
    if (c->dropping != DropKind::silence) c->closeAgent();
    if (!c->dropping) c->closeCloud();
  }

  // The cloud's bytes: the response head as it comes, then whole frames
  // only, so whatever ends the connection finds it between two frames.
  net::awaitable<void> cloudToAgent(std::shared_ptr<ProxyConnection> c) {
    std::string pending;
    bool inHead = true;
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await c->cloud->async_read_some(net::buffer(buf), use);
      if (ec) break;
      pending.append(buf, n);
      std::size_t ready = 0;
      if (!c->control) {
        ready = pending.size();
      } else {
        if (inHead) {
          ready = headEnd(pending);
          if (ready == std::string::npos) continue;
          inHead = false;
        }
        for (std::size_t f; (f = frameSize(pending.substr(ready))) != 0;) ready += f;
      }
      if (ready == 0) continue;
      auto [wec, written] =
          co_await net::async_write(c->agent, net::buffer(pending.data(), ready), use);
      if (wec) break;
      pending.erase(0, ready);
    }
    co_await finish(c);
  }

  // The drop itself, once the cloud's leg is closed and no frame is half
  // written to the agent.
  net::awaitable<void> finish(std::shared_ptr<ProxyConnection> c) {
    if (!c->dropping) {
      c->closeAgent();
      co_return;
    }
    switch (*c->dropping) {
      case DropKind::reset: c->closeAgent(true); co_return;
      case DropKind::fin: {
        boost::system::error_code ec;
        c->agent.lowest_layer().shutdown(tcp::socket::shutdown_send, ec);
        break;
      }
      case DropKind::closeFrame: {
        // 1001, going away; a server's frame is not masked.
        static const char frame[] = {'\x88', '\x02', '\x03', '\xe9'};
        auto [ec, n] = co_await net::async_write(c->agent, net::buffer(frame), use);
        if (ec) co_return c->closeAgent();
        break;
      }
      case DropKind::silence: co_return;  // closed when the next control connection arrives
    }
    // The agent answers and goes; if it does not, the proxy goes.
    c->grace.expires_after(closeGrace);
    auto [ec] = co_await c->grace.async_wait(use);
    if (!ec) c->closeAgent();
  }

  // On the proxy's thread.
  bool dropNewest(DropKind kind) {
    if (controls.empty()) return false;
    auto c = controls.back().lock();
    if (!c || c->dropping || c->agentClosed) return false;
    if (kind == DropKind::silence) {
      if (!options.silence || !options.silence(c->agentPort())) return false;
      c->dropping = kind;
      return true;
    }
    c->dropping = kind;
    c->closeCloud();
    return true;
  }
};

DropProxy::DropProxy(DropProxyOptions options) : core_(std::make_shared<Core>(std::move(options))) {
  Core& core = *core_;
  core.serverTls.use_certificate_chain(net::buffer(core.options.serverCertPem));
  core.serverTls.use_private_key(net::buffer(core.options.serverKeyPem), net::ssl::context::pem);
  tcp::endpoint at(net::ip::make_address("127.0.0.1"), 0);
  core.acceptor.open(at.protocol());
  core.acceptor.set_option(tcp::acceptor::reuse_address(true));
  core.acceptor.bind(at);
  core.acceptor.listen();
  link::Spawn(core.io.get_executor(), core.acceptLoop());
  core.thread = std::thread([c = core_] { c->io.run(); });
}

DropProxy::~DropProxy() {
  std::promise<void> closed;
  net::post(core_->io, [c = core_, &closed] {
    boost::system::error_code ec;
    c->acceptor.close(ec);
    for (auto& weak : c->controls) {
      if (auto old = weak.lock()) {
        old->closeCloud();
        old->closeAgent();
      }
    }
    closed.set_value();
  });
  closed.get_future().wait_for(5s);
  // Whatever still runs is destroyed with the context.
  core_->io.stop();
  core_->thread.join();
}

std::uint16_t DropProxy::port() const { return core_->acceptor.local_endpoint().port(); }

std::string DropProxy::url() const { return "https://127.0.0.1:" + std::to_string(port()); }

bool DropProxy::drop(DropKind kind) {
  // Shared: a drop that outlasts the wait still has its promise.
  auto done = std::make_shared<std::promise<bool>>();
  auto result = done->get_future();
  net::post(core_->io, [c = core_, kind, done] { done->set_value(c->dropNewest(kind)); });
  // Longer than a silence's nft may take.
  if (result.wait_for(15s) != std::future_status::ready) return false;
  return result.get();
}

std::uint64_t DropProxy::controlConnections() const { return core_->controlCount; }

}  // namespace kestrel::testsupport
