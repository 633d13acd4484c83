// The control session: dialing the control endpoint, the watcher, the
// heartbeat, the read loop and its dispatch, and the teardown.
#include "kestrel/control_session.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <chrono>

#include "kestrel/forward.hpp"
#include "kestrel/lifecycle.hpp"
#include "kestrel/memory_policy.hpp"
#include "kestrel/policy/target_policy_state.hpp"
#include "kestrel/state_files.hpp"
#include "kestrel/wait_group.hpp"
#include "link/context.hpp"
#include "link/dial.hpp"
#include "link/files.hpp"
#include "link/log.hpp"
#include "link/openssl.hpp"
#include "link/records.hpp"
#include "link/task.hpp"
#include "link/tls.hpp"
#include "link/url.hpp"
#include "link/verify.hpp"
#include "link/websocket.hpp"

namespace net = boost::asio;

namespace kestrel {
namespace {

net::awaitable<void> CloseWhenDone(link::ContextPtr ctx, std::shared_ptr<link::WebSocket> ws) {
  co_await link::WaitDone(ctx);
  link::AbortSocket(*ws);
}

// Where the control connection reached the cloud, or the proxy to it: the
// session's data channels connect there too, instead of looking the name up
// again for every forward.
std::optional<link::CloudAddress> reachedAddress(const link::CloudRoute& route,
                                                 const std::string& url, link::WebSocket& ws) {
  auto parsed = link::ParseUrl(url);
  boost::system::error_code ec;
  auto address = link::TcpSocket(ws).remote_endpoint(ec);
  if (!parsed || ec) return std::nullopt;
  auto [host, port] = link::DialledAt(route, parsed->host, parsed->port);
  return link::CloudAddress{std::move(host), std::move(port), address};
}

// The key of the server's leaf certificate, which signs the cloud's commands.
link::Result<link::ossl::Pkey> commandKey(link::WebSocket& ws) {
  link::ossl::Cert leaf(SSL_get1_peer_certificate(ws.next_layer().native_handle()));
  if (!leaf) return link::Error::plain("unsupported control signature key");
  EVP_PKEY* key = X509_get0_pubkey(leaf.get());
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return link::Error::plain("unsupported control signature key");
  }
  EVP_PKEY_up_ref(key);
  return link::ossl::Pkey(key);
}

// What a session holds for one forward while its task runs: the forward's
// slot in the policy state, its share of the memory policy and its place in
// the wait group, taken together and given back together, the slot first, so
// whoever the wait group wakes finds the slot already free.
class sessionForward {
 public:
  sessionForward(policy::forwardSlot slot, std::shared_ptr<waitGroup> forwards,
                 std::shared_ptr<memoryPolicy> memory)
      : slot_(std::move(slot)), forwards_(std::move(forwards)), memory_(std::move(memory)) {
    forwards_->add();
    memory_->forwardStarted();
  }
  sessionForward(sessionForward&&) noexcept = default;  // the moved-from one gives back nothing
  sessionForward& operator=(sessionForward&&) = delete;
  ~sessionForward() {
    if (!forwards_) return;
    slot_.release();
    memory_->forwardEnded();
    forwards_->done();
  }

  const link::ContextPtr& ctx() const noexcept { return slot_.ctx(); }
  const std::shared_ptr<link::RelayBuffers>& relayBuffers() const noexcept {
    return memory_->relayBuffers();
  }

 private:
  policy::forwardSlot slot_;
  std::shared_ptr<waitGroup> forwards_;
  std::shared_ptr<memoryPolicy> memory_;
};

// One admitted forward: runs it and logs a failure nobody asked for; the
// forward's hold is given back on every way out.
net::awaitable<void> runForward(sessionForward admitted, sessionSettings::Forwarder run,
                                std::shared_ptr<const link::Dialer> dialer, std::string url,
                                link::Message msg) {
  // A local, so the hold is given back as the task returns, not later with
  // the task's frame.
  sessionForward held = std::move(admitted);
  forwardSettings forwarding;
  forwarding.buffers = held.relayBuffers();
  link::Error err = co_await run(held.ctx(), std::move(dialer), std::move(url), std::move(msg),
                                 std::move(forwarding));
  if (err && !held.ctx()->done()) link::LogLine("Forward failed: " + err.message());
}

struct session {
  std::string deviceId;
  std::shared_ptr<policy::targetPolicyState> policy;
  std::string configPath;
  config cfg;
  std::string stateDir;
  std::shared_ptr<const link::Dialer> dialer;
  std::string dataURL;  // of every forward's data channel
  link::ContextPtr ctx;
  std::shared_ptr<waitGroup> forwards;
  sessionSettings::Forwarder forwarder;
  link::ossl::Pkey key;
  std::shared_ptr<memoryPolicy> memory;

  // Handles one decoded message; an error ends the session.
  link::Error dispatch(const net::any_io_executor& ex, link::Message msg) {
    if (msg.Type == "open") return admit(ex, std::move(msg));
    if (msg.Type == "lifecycle") {
      if (auto err = link::VerifyCommand(deviceId, key.get(), msg)) return err;
      return obeyLifecycle(*msg.Command, cfg, configPath, stateDir);
    }
    if (msg.Type == "target-policy") {
      if (auto err = link::VerifyCommand(deviceId, key.get(), msg)) return err;
      const link::Command& command = *msg.Command;
      if (command.Action != "update-targets" || !command.TargetPolicy) {
        return link::Error::plain("invalid target policy command");
      }
      if (auto err = policy->apply(*command.TargetPolicy)) {
        link::LogLine("Target policy rejected: " + err.message());
      } else {
        link::LogLine("Target policy applied: version " +
                      std::to_string(command.TargetPolicy->Version));
      }
    }
    return {};
  }

  link::Error admit(const net::any_io_executor& ex, link::Message msg) {
    auto admitted = policy->begin(ctx, msg.TargetPort);
    if (!admitted) {
      link::LogLine("Forward rejected: " + admitted.error().message());
      return {};
    }
    sessionForward held(std::move(*admitted), forwards, memory);
    link::Spawn(ex, runForward(std::move(held), forwarder, dialer, dataURL, std::move(msg)));
    return {};
  }
};

net::awaitable<link::Error> readLoop(session& s, std::shared_ptr<link::WebSocket> ws) {
  auto ex = co_await net::this_coro::executor;
  boost::beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws->async_read(buffer, net::as_tuple(net::use_awaitable));
    if (ec) co_return link::Error::fromCode(ec);
    auto data = buffer.cdata();
    auto msg =
        link::DecodeMessage(std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (!msg) co_return msg.error();
    if (auto err = s.dispatch(ex, std::move(*msg))) co_return err;
  }
}

}  // namespace

link::Error tuneControlConnection(net::ip::tcp::socket& socket,
                                  std::chrono::milliseconds userTimeout) {
  return link::SetUserTimeout(socket, userTimeout);
}

net::awaitable<link::Error> connect(link::ContextPtr ctx, std::string deviceId,
                                    std::shared_ptr<policy::targetPolicyState> policy,
                                    std::string configPath, config cfg, std::string stateDir,
                                    sessionSettings settings) {
  auto ex = co_await net::this_coro::executor;
  auto tls = link::TLS(cfg.CAFile, link::JoinPath(stateDir, stateFiles::deviceCert),
                       link::JoinPath(stateDir, stateFiles::deviceKey));
  if (!tls) co_return link::Error::stopped("invalid local identity");
  auto proxy = proxyOf(cfg);
  if (!proxy) co_return proxy.error();
  auto dialer = std::make_shared<link::Dialer>(link::Dialer{
      *tls, settings.handshakeTimeout, {settings.resolver, std::nullopt, std::move(*proxy)}});

  std::string url = link::ToWebSocketUrl(cfg.CloudURL) + "/agent/control";
  link::WebSocketDial dialed = co_await link::DialWebSocket(ctx, *dialer, url);
  if (!dialed.ok()) {
    if (dialed.status == 401 || dialed.status == 403) {
      co_return link::Error::stopped("cloud rejected device identity");
    }
    co_return dialed.error;
  }
  std::shared_ptr<link::WebSocket> ws = std::move(dialed.socket);
  dialer->route.reached = reachedAddress(dialer->route, url, *ws);
  if (auto err = tuneControlConnection(link::TcpSocket(*ws), settings.userTimeout)) {
    link::AbortSocket(*ws);
    co_return err;
  }

  if (auto err = link::RemoveIfExists(link::JoinPath(stateDir, stateFiles::stopMarker))) {
    link::AbortSocket(*ws);
    co_return err;
  }

  std::string dataURL = dataChannelURL(cfg.CloudURL);
  session s{std::move(deviceId),
            std::move(policy),
            std::move(configPath),
            std::move(cfg),
            std::move(stateDir),
            dialer,
            std::move(dataURL),
            link::Context::childOf(ctx),
            std::make_shared<waitGroup>(ex),
            settings.forwarder,
            {},
            memoryPolicy::make(ex)};
  // The watcher and the heartbeat reporter end on their own once the
  // session context ends; nothing waits for them.
  link::Spawn(ex, CloseWhenDone(s.ctx, ws));

  link::Error ended;
  if (auto key = commandKey(*ws); !key) {
    ended = key.error();
  } else {
    s.key = std::move(*key);
    link::Spawn(ex, settings.reporter(ws, s.policy, s.ctx, settings.heartbeat));
    link::LogLine("Agent connected: " + link::EscapeForLog(s.deviceId));
    s.forwards->observe(
        [status = settings.status, id = s.deviceId](int open) { status(id, open); });
    settings.status(s.deviceId, 0);
    s.memory->connected();
    ws->read_message_max(controlMessageLimit);
    ended = co_await readLoop(s, ws);
  }

  s.ctx->cancel();
  co_await s.forwards->wait();
  s.ctx->cancel();
  link::AbortSocket(*ws);
  co_return ended;
}

}  // namespace kestrel
