// Throughput of one relay against a plain TLS stream on loopback, both ways
// at once.
//
// PlainTls: a TLS client (on the agent's thread) and a TLS server (on the
// peers' thread) each push the same amount through one connection.
// Relay: a local TCP peer and a cloud WebSocket-over-TLS peer (both on the
// peers' thread) push through the agent's Transfer (on the agent's thread),
// which reads and writes exactly as a forward does.
//
// Bytes per second count both directions. "agent_cpu_s_per_GiB" is the CPU
// time of the agent's thread alone per GiB moved, the cost a device pays.
#include <pthread.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "devcloud/certificate_authority.hpp"
#include "link/context.hpp"
#include "link/dial.hpp"
#include "link/stream.hpp"
#include "link/transfer.hpp"
#include "link/websocket.hpp"
#include "testsupport/client_tls.hpp"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ssl = net::ssl;
using net::ip::tcp;

namespace kestrel {
namespace {

constexpr std::size_t bytesEachWay = 16 << 20;
constexpr std::size_t chunk = link::transferBufferSize;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "relay_bench: %s\n", what.c_str());
  std::abort();
}

// An io_context on its own thread whose CPU time can be read.
class Worker {
 public:
  explicit Worker(const char* name) : thread_([this] { io_.run(); }) {
    pthread_setname_np(thread_.native_handle(), name);
    if (pthread_getcpuclockid(thread_.native_handle(), &clock_) != 0) fail("no thread CPU clock");
  }
  ~Worker() { stop(); }
  // Joins the thread; the connections on this context may then be dropped from any thread.
  void stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    io_.stop();
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  net::io_context& io() { return io_; }
  template <class T>
  std::future<T> spawn(net::awaitable<T> task) {
    return net::co_spawn(io_, std::move(task), net::use_future);
  }
  double cpuSeconds() const {
    timespec t{};
    clock_gettime(clock_, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }

 private:
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  clockid_t clock_{};
};

struct Pki {
  std::string caPem;
  devcloud::CertifiedKey server;
  devcloud::CertifiedKey device;
};

const Pki& pki() {
  static const Pki made = [] {
    auto ca = devcloud::CertificateAuthority::create();
    if (!ca) fail(ca.error().message());
    auto server = ca->issueLocalServer(devcloud::KeyKind::rsa2048);
    auto device = ca->issueClient(devcloud::KeyKind::ecP256, "device-1");
    if (!server || !device) fail("cannot issue certificates");
    return Pki{ca->certPem(), *server, *device};
  }();
  return made;
}

ssl::context serverTLS() {
  ssl::context tls(ssl::context::tls_server);
  tls.use_certificate_chain(net::buffer(pki().server.certPem));
  tls.use_private_key(net::buffer(pki().server.keyPem), ssl::context::pem);
  return tls;
}

const std::vector<char>& payload() {
  static const std::vector<char> bytes = [] {
    std::vector<char> b(chunk);
    std::mt19937 gen(7);
    for (auto& c : b) c = static_cast<char>(gen());
    return b;
  }();
  return bytes;
}

// One chunk, whole: on a byte stream, or as one binary message from the
// cloud's side of a data channel.
template <class S>
auto sendChunk(S& s, net::const_buffer b) {
  return net::async_write(s, b, net::as_tuple(net::use_awaitable));
}
auto sendChunk(link::WebSocket& ws, net::const_buffer b) {
  return ws.async_write(b, net::as_tuple(net::use_awaitable));
}

// Pushes n bytes in chunks of one relay buffer.
template <class S>
net::awaitable<void> push(S& s, std::size_t n) {
  for (std::size_t sent = 0; sent < n;) {
    auto part = std::min(chunk, n - sent);
    auto [ec, m] = co_await sendChunk(s, net::buffer(payload().data(), part));
    if (ec) fail("push: " + ec.message());
    sent += m;
  }
}

template <class S>
net::awaitable<void> drain(S& s, std::size_t n) {
  std::vector<char> buffer(chunk);
  for (std::size_t got = 0; got < n;) {
    auto [ec, m] =
        co_await s.async_read_some(net::buffer(buffer), net::as_tuple(net::use_awaitable));
    if (ec) fail("drain: " + ec.message());
    got += m;
  }
}

void setNoDelay(tcp::socket& s) { s.set_option(tcp::no_delay(true)); }

// The timed part of both: in each iteration the ends a and b each push
// bytesEachWay and drain as much, on the threads given; the figures count
// both directions and the CPU time of the agent's thread.
template <class A, class B>
void exchange(benchmark::State& state, const Worker& agent, Worker& aThread, A& a, Worker& bThread,
              B& b) {
  const double cpuBefore = agent.cpuSeconds();
  for (auto _ : state) {
    auto aPush = aThread.spawn(push(a, bytesEachWay));
    auto aDrain = aThread.spawn(drain(a, bytesEachWay));
    auto bPush = bThread.spawn(push(b, bytesEachWay));
    auto bDrain = bThread.spawn(drain(b, bytesEachWay));
    aPush.get(), aDrain.get(), bPush.get(), bDrain.get();
  }
  const double moved =
      2.0 * static_cast<double>(bytesEachWay) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(moved));
  state.counters["agent_cpu_s_per_GiB"] =
      (agent.cpuSeconds() - cpuBefore) / (moved / static_cast<double>(1ull << 30));
}

// Both benchmarks: the two threads and the TLS settings of each side.
struct Bench {
  Worker agent{"agent"};
  Worker peers{"peers"};
  std::shared_ptr<ssl::context> serverTls = std::make_shared<ssl::context>(serverTLS());
  std::shared_ptr<ssl::context> clientTls = [] {
    auto tls = testsupport::ClientTLS(pki().caPem, &pki().device);
    if (!tls) fail(tls.error().message());
    return *tls;
  }();
};

void PlainTls(benchmark::State& state) {
  Bench bench;
  auto& [agent, peers, serverTls, clientTls] = bench;

  tcp::acceptor acceptor(peers.io(), {net::ip::make_address("127.0.0.1"), 0});
  ssl::stream<tcp::socket> client(agent.io(), *clientTls);
  client.next_layer().connect(acceptor.local_endpoint());
  ssl::stream<tcp::socket> server(acceptor.accept(), *serverTls);
  setNoDelay(client.next_layer());
  setNoDelay(server.next_layer());
  auto handshake = [](ssl::stream<tcp::socket>& s,
                      ssl::stream_base::handshake_type t) -> net::awaitable<void> {
    co_await s.async_handshake(t, net::use_awaitable);
  };
  auto clientUp = agent.spawn(handshake(client, ssl::stream_base::client));
  auto serverUp = peers.spawn(handshake(server, ssl::stream_base::server));
  clientUp.get();
  serverUp.get();

  exchange(state, agent, agent, client, peers, server);
  agent.stop();
  peers.stop();
}

void Relay(benchmark::State& state) {
  Bench bench;
  auto& [agent, peers, serverTls, clientTls] = bench;

  // The data channel: the agent dials, the cloud accepts.
  tcp::acceptor cloudListener(peers.io(), {net::ip::make_address("127.0.0.1"), 0});
  const auto url =
      "wss://127.0.0.1:" + std::to_string(cloudListener.local_endpoint().port()) + "/agent/data";
  auto dialed = agent.spawn(link::DialWebSocket(
      link::Context::root(), link::Dialer{clientTls, std::chrono::seconds(10)}, url, {}));
  auto cloudTls = link::NewTlsStream(cloudListener.accept(), serverTls);
  if (!cloudTls) fail(cloudTls.error().message());
  link::WebSocket cloud(std::move(*cloudTls));
  setNoDelay(link::TcpSocket(cloud));
  auto accepted = peers.spawn([](link::WebSocket& ws) -> net::awaitable<void> {
    co_await ws.next_layer().async_handshake(ssl::stream_base::server, net::use_awaitable);
    co_await ws.async_accept(net::use_awaitable);
    ws.binary(true);
    ws.auto_fragment(false);  // one frame per message, as the reference cloud sends them
    ws.read_message_max(0);
  }(cloud));
  accepted.get();
  auto dial = dialed.get();
  if (!dial.socket) fail("dial: " + dial.error.message());
  auto channel = std::make_shared<link::Stream>(link::NewStream(dial.socket));

  // The local target: the agent connects, the local peer accepts.
  tcp::acceptor localListener(peers.io(), {net::ip::make_address("127.0.0.1"), 0});
  tcp::socket local(agent.io());
  local.connect(localListener.local_endpoint());
  if (auto err = link::TuneSocket(local, link::Peer::local)) fail(err.message());
  tcp::socket localPeer = localListener.accept();
  setNoDelay(localPeer);

  auto relay = agent.spawn(
      [](tcp::socket& a, std::shared_ptr<link::Stream> b) -> net::awaitable<link::TransferCounts> {
        co_return co_await link::Transfer(a, *b);
      }(local, channel));

  exchange(state, agent, peers, localPeer, peers, cloud);

  net::post(agent.io(), [channel] { channel->Close(); });
  auto counts = relay.get();
  if (counts.aToB < static_cast<std::int64_t>(bytesEachWay * state.iterations())) {
    fail("relay lost bytes");
  }
  agent.stop();
  peers.stop();
}

BENCHMARK(PlainTls)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Relay)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrel

BENCHMARK_MAIN();
