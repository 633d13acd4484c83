// The control session bench: cloud, provisioning, the supervisor on the
// agent's thread, and the recorded sessions and log.
#include "control_fixture.hpp"

#include <boost/asio/co_spawn.hpp>

#include <cstdio>

#include "kestrel/policy/target_policy_state.hpp"
#include "link/files.hpp"
#include "link/log.hpp"
#include "link/records.hpp"
#include "testsupport/data_channel_fixture.hpp"

namespace net = boost::asio;
using net::ip::tcp;

namespace kestrel::controltest {

localService::localService()
    : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {}

std::int64_t localService::port() const { return acceptor_.local_endpoint().port(); }

std::optional<tcp::socket> localService::accept(std::chrono::milliseconds limit) {
  return testsupport::AcceptWithin(acceptor_, io_, limit);
}

std::optional<tcp::socket> connectTo(net::io_context& io, std::uint16_t port) {
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return std::nullopt;
  return s;
}

void ControlTest::TearDown() {
  if (agent_ && agent_->pending()) {
    root_->cancel();
    (void)agent_->result(bound);
  }
  agent_.reset();
  if (cloud_) cloud_->stop();
  link::SetLogSink(nullptr);
  if (HasFailure()) {
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "--- agent log\n");
    for (const auto& line : log_) std::fprintf(stderr, "%s", line.c_str());
    std::fprintf(stderr, "--- sessions ended with\n");
    for (const auto& err : sessions_) std::fprintf(stderr, "%s\n", err.message().c_str());
    std::fprintf(stderr, "--- cloud log\n");
    for (const auto& line : cloudLog_) std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void ControlTest::startCloud(devcloud::Options options) {
  options.log = [this](std::string_view line) {
    std::lock_guard lock(mutex_);
    cloudLog_.emplace_back(line);
  };
  auto started = devcloud::Cloud::start(std::move(options));
  ASSERT_TRUE(started) << started.error().message();
  cloud_ = std::move(*started);
}

void ControlTest::provision(link::json::IntMap targets,
                            const std::function<void(config&)>& adjust) {
  auto id = cloud_->provisionDevice(serialNumber, "bootstrap-1", targets);
  ASSERT_TRUE(id) << id.error().message();
  deviceId_ = *id;
  WriteText(dir_.file("serial"), std::string(serialNumber) + "\n");
  WriteText(dir_.file("ca.pem"), cloud_->pki().caCertPem);
  config cfg;
  cfg.SerialNumber = serialNumber;
  cfg.SerialFile = dir_.file("serial");
  cfg.BootstrapToken = "bootstrap-1";
  cfg.CloudURL = cloud_->url();
  cfg.CAFile = dir_.file("ca.pem");
  cfg.Targets = std::move(targets);
  if (adjust) adjust(cfg);
  provisioned_ = cfg;
  ASSERT_FALSE(link::saveJSON(configPath_, cfg));
}

net::awaitable<link::Error> ControlTest::recordedSession(
    ControlTest* test, link::ContextPtr ctx, std::string deviceId,
    std::shared_ptr<policy::targetPolicyState> policy, std::string configPath, config cfg,
    std::string stateDir) {
  if (test->beforeSession_) test->beforeSession_();
  if (test->sessionConfig_) test->sessionConfig_(cfg);
  link::Error err =
      co_await connect(std::move(ctx), std::move(deviceId), std::move(policy),
                       std::move(configPath), std::move(cfg), std::move(stateDir), test->settings_);
  if (test->afterSession_) test->afterSession_();
  {
    std::lock_guard lock(test->mutex_);
    test->sessions_.push_back(err);
  }
  test->changed_.notify_all();
  co_return err;
}

void ControlTest::startAgent(bool resume) {
  link::SetLogSink([this](std::string_view line) {
    {
      std::lock_guard lock(mutex_);
      log_.emplace_back(line);
    }
    changed_.notify_all();
  });
  agent_.reset();  // its thread before a new one starts
  agent_ = std::make_unique<testsupport::SupervisedAgent>(
      root_, configPath_, stateDir_, resume,
      [this](link::ContextPtr ctx, std::string deviceId,
             std::shared_ptr<policy::targetPolicyState> policy, std::string configPath, config cfg,
             std::string stateDir) {
        return recordedSession(this, std::move(ctx), std::move(deviceId), std::move(policy),
                               std::move(configPath), std::move(cfg), std::move(stateDir));
      },
      settings_.resolver);
}

link::Error ControlTest::stopAgent() {
  root_->cancel();
  return agentResult();
}

link::Error ControlTest::agentResult() { return agent_->result(bound); }

std::optional<link::Error> ControlTest::sessionEnded(std::size_t n,
                                                     std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return sessions_.size() >= n; })) return std::nullopt;
  return sessions_[n - 1];
}

std::size_t ControlTest::sessionsEnded() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

namespace {

// The message of a log line: "YYYY/MM/DD HH:MM:SS " before, a line feed after.
std::string_view messageOf(std::string_view line) { return line.substr(20, line.size() - 21); }

}  // namespace

std::vector<std::string> ControlTest::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& line : log_) out.emplace_back(messageOf(line));
  return out;
}

std::size_t ControlTest::countMessagesLocked(std::string_view prefix) const {
  std::size_t n = 0;
  for (const auto& line : log_) n += messageOf(line).starts_with(prefix) ? 1 : 0;
  return n;
}

std::size_t ControlTest::countMessages(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  return countMessagesLocked(prefix);
}

bool ControlTest::waitForMessage(std::string_view prefix, std::size_t count,
                                 std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return countMessagesLocked(prefix) >= count; });
}

devcloud::DeviceStatus ControlTest::device() const {
  auto d = cloud_->device(deviceId_);
  EXPECT_TRUE(d) << "the cloud knows no device " << deviceId_;
  return d ? *d : devcloud::DeviceStatus{};
}

devcloud::Heartbeat ControlTest::heartbeat(std::uint64_t n) {
  auto h = hooks().waitForHeartbeat(deviceId_, n, bound);
  EXPECT_TRUE(h) << "heartbeat " << n << ": " << h.error().message();
  return h ? *h : devcloud::Heartbeat{};
}

void ControlTest::sendOpen(std::int64_t port, bool binary) {
  link::Message open;
  open.Type = "open";
  open.SessionID = "rs-test";
  open.TargetPort = port;
  open.Nonce = "nonce-test";
  std::string payload = link::EncodeJSON(open) + "\n";
  auto err = binary ? hooks().sendBinary(deviceId_, payload) : hooks().sendText(deviceId_, payload);
  EXPECT_FALSE(err) << err.message();
}

std::string ControlTest::stateFile(std::string_view name) const {
  return link::JoinPath(stateDir_, name);
}

}  // namespace kestrel::controltest
