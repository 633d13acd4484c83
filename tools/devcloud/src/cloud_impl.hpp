// The cloud's insides, shared by the translation units that serve its
// connections: one TLS port (enrollment, control and data channels),
// exposed-port listeners, and the relays between them. Every connection runs
// on a strand of its own; the state below the mutex is shared by all of them
// and by the callers of the public API.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devcloud/cloud.hpp"
#include "link/context.hpp"

namespace kestrel::devcloud {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using WebSocket = boost::beast::websocket::stream<TlsStream>;
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// One accepted TLS connection. Its watcher closes the socket when ctx ends,
// which is how every other task ends it.
struct Connection {
  Connection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls);
  void close();

  std::string remote;  // "address:port" for log lines
  WebSocket ws;
  link::ContextPtr ctx;
};

struct Outgoing {
  std::string payload;
  bool binary = false;
  std::function<void(link::Error)> done;  // may be empty
};

// A device's control connection as the rest of the cloud reaches it. send()
// and setPaused() may be called from any thread; everything else belongs to
// the connection's strand.
struct ControlLink : std::enable_shared_from_this<ControlLink> {
  ControlLink(std::shared_ptr<Connection> connection, std::string deviceId, std::uint64_t number);
  void send(Outgoing message);
  void setPaused(bool paused);

  std::shared_ptr<Connection> connection;
  const boost::asio::any_io_executor executor;  // the connection's strand
  const std::string deviceId;
  const std::uint64_t number;
  std::deque<Outgoing> queue;
  boost::asio::steady_timer wake;    // the writer waits on it for the queue
  boost::asio::steady_timer resume;  // a paused reader waits on it
  bool paused = false;
  bool closed = false;
  std::optional<Heartbeat> lastLogged;  // the last heartbeat that made a log line
};

// An exposed-port connection waiting for its data channel.
struct PendingOpen {
  std::string deviceId;
  std::int64_t targetPort = 0;
  std::string nonce;
  std::string client;  // the TCP client, for log lines
  std::shared_ptr<boost::asio::ip::tcp::socket> socket;
  link::ContextPtr wake;  // cancelled when claimed, abandoned or at stop
  bool claimed = false;   // guarded by Impl::mutex
};

struct RelayEntry {
  std::string deviceId;
  std::int64_t targetPort = 0;
  link::ContextPtr ctx;  // cancelling it cuts the relay
};

struct ExposedListener {
  std::string name;
  std::int64_t targetPort = 0;
  std::uint16_t port = 0;
  link::ContextPtr ctx;  // cancelling it closes the listener
};

// A target table sent to the device and not yet confirmed by a heartbeat.
struct PendingTargets {
  std::int64_t version = 0;
  link::json::IntMap targets;
};

struct DeviceRuntime {
  std::shared_ptr<ControlLink> control;  // the current control connection
  std::optional<PendingTargets> pendingTargets;
  std::uint64_t accepted = 0;      // control connections numbered so far
  std::uint64_t connections = 0;   // of those, the ones announced (ports exposed)
  std::uint64_t connectOrder = 0;  // when it last connected, for defaultDevice()
  std::string clientCertPem;
  std::optional<int> lastCloseCode;
  std::deque<Heartbeat> heartbeats;
  std::uint64_t heartbeatCount = 0;
  std::vector<ExposedListener> exposed;            // the target table's listeners
  std::map<std::string, std::uint16_t> lastPorts;  // a reconnect gets the same ports back
};

// Who the client certificate of a connection says the peer is.
struct PeerIdentity {
  std::string deviceId;
  std::string certPem;
  std::string refusal;  // why it is not an enrolled device; empty when it is
};

struct RelayCounts {
  std::uint64_t toDevice = 0;
  std::uint64_t fromDevice = 0;
};

// Waits until ctx ends, then calls close; for watchers that end a
// connection or listener from outside.
boost::asio::awaitable<void> closeWhenDone(link::ContextPtr ctx, std::function<void()> close);

struct Cloud::Impl {
  explicit Impl(Options o);
  ~Impl();

  link::Error init();
  void runThreads();
  void stop();

  void log(std::string_view line) const;
  // Starts a task on ex and counts it until it ends, so stop() can wait for all.
  void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task);
  // Under mutex: writes the registry to the state file when there is one.
  void saveState();
  std::shared_ptr<ControlLink> controlOf(const std::string& deviceId) const;
  DeviceStatus statusOf(const DeviceRecord& record) const;  // under mutex
  link::Result<link::Command> sendCommand(link::Command command);

  // The TLS port (server_http.cpp).
  link::Error setupTls();
  link::Error listen();
  boost::asio::awaitable<void> acceptConnections(std::shared_ptr<boost::asio::ip::tcp::acceptor> a,
                                                 link::ContextPtr ctx);
  boost::asio::awaitable<void> serveConnection(std::shared_ptr<Connection> c);
  boost::asio::awaitable<void> converse(std::shared_ptr<Connection> c);
  boost::asio::awaitable<bool> respond(std::shared_ptr<Connection> c, int status, std::string body,
                                       bool keepAlive);
  PeerIdentity identify(Connection& c) const;
  int takeRefusal(std::deque<int>& refusals);  // under mutex

  // Control channels (server_control.cpp).
  boost::asio::awaitable<void> serveControl(std::shared_ptr<Connection> c, HttpRequest req);
  boost::asio::awaitable<void> readControl(std::shared_ptr<ControlLink> link);
  boost::asio::awaitable<void> writeControl(std::shared_ptr<ControlLink> link);
  boost::asio::awaitable<void> wakeControlAtEnd(std::shared_ptr<ControlLink> link);
  void onControlMessage(const std::shared_ptr<ControlLink>& link, std::string payload, bool binary);

  // Exposed ports, data channels and relays (server_relay.cpp).
  void syncExposed(const std::string& deviceId);
  // Makes a sent target table the device's once a heartbeat reports it
  // applied, or forgets it once one reports it refused.
  void settlePendingTargets(const std::string& deviceId, const Heartbeat& h);
  link::Result<std::uint16_t> exposeExtra(const std::string& deviceId, std::int64_t targetPort);
  link::Result<std::shared_ptr<boost::asio::ip::tcp::acceptor>> openListener(std::uint16_t port);
  boost::asio::awaitable<void> serveExposed(std::shared_ptr<boost::asio::ip::tcp::acceptor> a,
                                            std::string deviceId, std::int64_t targetPort,
                                            link::ContextPtr ctx);
  boost::asio::awaitable<void> acceptExposed(std::shared_ptr<boost::asio::ip::tcp::acceptor> a,
                                             std::string deviceId, std::int64_t targetPort,
                                             link::ContextPtr ctx);
  boost::asio::awaitable<void> relayClient(std::string deviceId, std::int64_t targetPort,
                                           boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<void> serveData(std::shared_ptr<Connection> c, HttpRequest req);
  void cutRelays(const std::string& deviceId, const link::json::IntMap& table);  // under mutex
  void dropPending(const std::string& deviceId);                                 // under mutex

  Options options;
  Pki pki;
  std::optional<devcloud::CertificateAuthority> ca;
  std::optional<CommandSigner> signer;
  boost::asio::ssl::context tls;
  // Everything that holds sockets or timers is declared after io, so it is
  // destroyed before it.
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  link::ContextPtr root = link::Context::root();
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
  std::size_t runningTasks = 0;
  Registry registry;
  std::map<std::string, DeviceRuntime> devices;
  std::map<std::string, std::shared_ptr<PendingOpen>> pending;
  std::map<std::uint64_t, RelayEntry> relays;
  std::vector<link::ContextPtr> extraListeners;
  std::uint64_t nextRelay = 0;
  std::uint64_t connectOrder = 0;
  std::uint64_t dataAccepted = 0;
  std::uint64_t dataRefused = 0;
  std::deque<int> controlRefusals;
  std::deque<int> dataRefusals;
  std::optional<DataRequest> lastData;
};

}  // namespace kestrel::devcloud
