// The bench for control session tests: the reference cloud in process, one
// device provisioned with it, the supervisor running the real enrollment and
// control sessions on the agent's own thread with short heartbeat and retry
// timings, every session's outcome recorded, and the agent's log captured.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devcloud/cloud.hpp"
#include "devcloud/test_hooks.hpp"
#include "kestrel/config.hpp"
#include "kestrel/control_session.hpp"
#include "link/context.hpp"
#include "link/error.hpp"
#include "testsupport/supervised_agent.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrel::controltest {

using namespace std::chrono_literals;
using testsupport::ModeOf;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// The bound of every wait for something the agent or the cloud should do.
inline constexpr std::chrono::milliseconds bound = 5s;

// A TCP service on 127.0.0.1 standing in for a local target: its
// connections are accepted on the test's thread and driven with blocking calls.
class localService {
 public:
  localService();
  std::int64_t port() const;
  // The next connection the agent made; none within the limit.
  std::optional<boost::asio::ip::tcp::socket> accept(std::chrono::milliseconds limit = bound);

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

// A blocking client connection to 127.0.0.1:port (an exposed port of the cloud).
std::optional<boost::asio::ip::tcp::socket> connectTo(boost::asio::io_context& io,
                                                      std::uint16_t port);

class ControlTest : public ::testing::Test {
 protected:
  static constexpr const char* serialNumber = "SN-CTRL-1";

  void TearDown() override;

  // Starts the in-process cloud on an ephemeral port; its log is kept apart
  // from the agent's and shown only when a test fails.
  void startCloud(devcloud::Options options = {});
  // Provisions the device with the cloud (the same target table on both
  // sides) and writes its provisioning file: the serial source, the cloud's
  // CA bundle and URL, and a bootstrap token, so the agent's first pass
  // enrolls for real. adjust may change the record before it is written.
  void provision(link::json::IntMap targets = {{"web", 8080}},
                 const std::function<void(config&)>& adjust = {});
  // Runs the supervisor with the production pieces, except that sessions get
  // settings_ and back-off waits are cut to a few milliseconds.
  void startAgent(bool resume = false);
  // Starts the agent and waits for its first control connection.
  void startConnected() {
    startAgent();
    ASSERT_TRUE(hooks().waitForConnection(deviceId_, 1, bound));
  }
  // The cloud's waits and scripting.
  devcloud::TestHooks& hooks() { return cloud_->testHooks(); }
  // Cancels the root context and waits for run to return.
  link::Error stopAgent();
  // Waits for run to return on its own.
  link::Error agentResult();

  // The error that ended session number n (1 = first); none within the limit.
  std::optional<link::Error> sessionEnded(std::size_t n, std::chrono::milliseconds limit = bound);
  std::size_t sessionsEnded() const;

  // Logged messages without their date and time, in order.
  std::vector<std::string> messages() const;
  std::size_t countMessages(std::string_view prefix) const;
  // Until at least `count` messages start with prefix.
  bool waitForMessage(std::string_view prefix, std::size_t count = 1,
                      std::chrono::milliseconds limit = bound);

  // The cloud's record of the device; fails the test when it has none.
  devcloud::DeviceStatus device() const;
  // Heartbeat number n of the device (over all its connections).
  devcloud::Heartbeat heartbeat(std::uint64_t n);
  // Sends an "open" for port on the control connection, as text or binary.
  void sendOpen(std::int64_t port, bool binary = false);

  std::string stateFile(std::string_view name) const;
  // Built by the supervisor; touched only on the agent's thread.
  const std::shared_ptr<policy::targetPolicyState>& policyState() const {
    return agent_->policyState();
  }

  // Session timings: a heartbeat every 150 ms, given up after 300 ms.
  sessionSettings settings_{5s, heartbeatSettings{150ms, 300ms}};
  // Run on the agent's thread around every session: before connect, and
  // after it returned, before the supervisor sees the outcome.
  std::function<void()> beforeSession_;
  std::function<void()> afterSession_;
  // Changes each session's own copy of the configuration before it starts.
  std::function<void(config&)> sessionConfig_;

  std::unique_ptr<devcloud::Cloud> cloud_;
  std::string deviceId_;
  TempDir dir_;
  std::string configPath_ = dir_.file("agent.json");
  std::string stateDir_ = dir_.file("state");
  config provisioned_;  // the provisioning file as first written
  link::ContextPtr root_ = link::Context::root();

 private:
  // The supervisor's connect: the real session with settings_, its outcome recorded.
  static boost::asio::awaitable<link::Error> recordedSession(
      ControlTest* test, link::ContextPtr ctx, std::string deviceId,
      std::shared_ptr<policy::targetPolicyState> policy, std::string configPath, config cfg,
      std::string stateDir);

  std::size_t countMessagesLocked(std::string_view prefix) const;  // under mutex_

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a log line or a session's end
  std::vector<std::string> log_;
  std::vector<std::string> cloudLog_;
  std::vector<link::Error> sessions_;
  std::unique_ptr<testsupport::SupervisedAgent> agent_;  // after the cloud: stops first
};

}  // namespace kestrel::controltest
