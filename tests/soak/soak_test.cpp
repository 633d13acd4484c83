// The agent's supervisor and sessions in process, against the reference
// cloud, with relays carrying data the whole time while the control
// connection is dropped over and over, one way per case. Afterwards the
// process holds as many descriptors, about as much memory and as many
// admitted forwards as after its warm-up, no forward was refused for the
// limit, and every relay client got back an intact prefix of what it sent.
//
// Silence needs packets that vanish: the case runs in a network namespace
// of its own where an nftables set drops the control connection's packets,
// and the session's TCP user timeout is made short.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "devcloud/cloud.hpp"
#include "devcloud/test_hooks.hpp"
#include "kestrel/control_session.hpp"
#include "kestrel/forward.hpp"
#include "kestrel/policy/target_policy_state.hpp"
#include "link/files.hpp"
#include "link/log.hpp"
#include "soak_support.hpp"
#include "testsupport/agent_process.hpp"
#include "testsupport/child_process.hpp"
#include "testsupport/drop_proxy.hpp"
#include "testsupport/local_service.hpp"
#include "testsupport/supervised_agent.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrel::soak {
namespace {

using namespace std::chrono_literals;
using testsupport::DropKind;

constexpr std::chrono::milliseconds bound = 10s;
constexpr std::chrono::milliseconds settleTime = 12s;

// Drops the packets of chosen connections, each for a while, with an
// nftables set whose elements expire on their own. A connection is named by
// both its ports: a port alone would also silence any later connection
// given the same number while the element lasts (the proxy's to the cloud,
// a data channel), which then stalls until its handshake times out.
struct packetSink {
  static std::optional<std::string> run(const std::string& script) {
    auto done = testsupport::RunCommand("/usr/sbin/nft", {script}, 10s);
    if (done.status && testsupport::ExitedWith(*done.status, 0)) return std::nullopt;
    return done.output.empty() ? std::string("nft failed") : done.output;
  }
  static std::optional<std::string> install() {
    return run(
        "add table inet soak; "
        "add set inet soak silent { type inet_service . inet_service; flags timeout; }; "
        "add chain inet soak input { type filter hook input priority 0; policy accept; }; "
        "add rule inet soak input tcp sport . tcp dport @silent drop; "
        "add rule inet soak input tcp dport . tcp sport @silent drop");
  }
  // The agent's connection to the proxy, both ways.
  static bool silence(std::uint16_t agentPort, std::uint16_t proxyPort) {
    return !run("add element inet soak silent { " + std::to_string(agentPort) + " . " +
                std::to_string(proxyPort) + " timeout 30s }");
  }
};

// The bench: the cloud in process with nothing kept per event (its log
// and heartbeat history would grow with the drops and hide what the agent
// does), the supervisor on the agent's own thread with the production
// pieces and a 20 ms back-off, and a log sink that only counts.
class SoakTest : public ::testing::TestWithParam<DropKind> {
 protected:
  void SetUp() override {
    if (GetParam() == DropKind::silence) {
      std::string why;
      namespace_ = testsupport::NetworkNamespace::enter(why);
      if (!namespace_) GTEST_SKIP() << why;
      if (::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft is not installed";
      auto failed = packetSink::install();
      ASSERT_FALSE(failed) << *failed;
    }
    service_ = std::make_unique<testsupport::LocalService>(testsupport::LocalService::Mode::echo);
    devcloud::Options options;
    options.log = [](std::string_view) {};
    options.heartbeatHistory = 4;
    auto started = devcloud::Cloud::start(std::move(options));
    ASSERT_TRUE(started) << started.error().message();
    cloud_ = std::move(*started);

    auto id = provisionDevice(*cloud_, dir_, service_->port(), cloud_->url());
    ASSERT_TRUE(id) << id.error().message();
    deviceId_ = *id;

    testsupport::DropProxyOptions proxy = proxyFor(*cloud_, dir_);
    // Called only for a drop, once the proxy is up.
    proxy.silence = [this](std::uint16_t agentPort) {
      return packetSink::silence(agentPort, proxy_->port());
    };
    proxy_ = std::make_unique<testsupport::DropProxy>(std::move(proxy));
  }

  void TearDown() override {
    clients_.reset();
    if (agent_ && agent_->pending()) {
      root_->cancel();
      EXPECT_FALSE(agent_->result(bound));
    }
    agent_.reset();
    if (cloud_) cloud_->stop();
    link::SetLogSink(nullptr);
    proxy_.reset();
    service_.reset();
    namespace_.reset();
  }

  // Enrollment goes to the cloud itself, control connections through the
  // proxy, data channels to the cloud again, so only the control
  // connection is dropped.
  void startAgent() {
    link::SetLogSink([this](std::string_view line) {
      if (line.find("connection-limit-reached") != std::string_view::npos) ++limitReached_;
    });
    sessionSettings settings{5s, heartbeatSettings{150ms, 300ms}};
    settings.userTimeout = 300ms;
    settings.forwarder = [url = dataChannelURL(cloud_->url())](
                             link::ContextPtr ctx, std::shared_ptr<const link::Dialer> dialer,
                             std::string, link::Message msg, forwardSettings forwarding) {
      return forward(std::move(ctx), std::move(dialer), url, std::move(msg), std::move(forwarding));
    };
    agent_ = std::make_unique<testsupport::SupervisedAgent>(
        root_, dir_.file("agent.json"), dir_.file("state"), false,
        [settings, url = proxy_->url()](link::ContextPtr ctx, std::string deviceId,
                                        std::shared_ptr<policy::targetPolicyState> policy,
                                        std::string configPath, config cfg, std::string stateDir) {
          cfg.CloudURL = url;
          return connect(std::move(ctx), std::move(deviceId), std::move(policy),
                         std::move(configPath), std::move(cfg), std::move(stateDir), settings);
        });
  }

  devcloud::TestHooks& hooks() { return cloud_->testHooks(); }

  // The cloud's count of the device's control connections so far.
  std::uint64_t connections() {
    auto d = cloud_->device(deviceId_);
    return d ? d->connections : 0;
  }

  // Until the relays have carried some data since the last drop, so each
  // drop cuts live relays; false when none did within two seconds.
  bool relaysRunning() {
    const std::uint64_t from = clients_->bytesEchoed();
    for (int i = 0; i < 2000; ++i) {
      if (clients_->bytesEchoed() >= from + relayProgress && hooks().activeRelays() > 0) {
        return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // The clients closed, every relay over and every slot given back, and
  // then `settleTime` for what is still closing to finish: the proxy's
  // two-second grace for a dropped connection, the cloud's ten-second wait
  // for the data channel of an "open" it sent down a silenced connection.
  // Both readings wait alike, so that neither finds more of that in
  // flight than the other. With `descriptors`, up to twelve seconds more
  // for the count to come down to it.
  usage quiet(std::int64_t descriptors = -1) {
    clients_->pause();
    EXPECT_TRUE(hooks().waitForActiveRelays(0, bound));
    std::int64_t admitted = -1;
    for (int i = 0; i < 1000; ++i) {
      admitted = static_cast<std::int64_t>(agent_->policyState()->admittedForwards());
      if (admitted == 0) break;
      std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(settleTime);
    usage u = readUsage(0);
    for (int i = 0; descriptors >= 0 && i < 1200 && u.descriptors > descriptors * 105 / 100; ++i) {
      std::this_thread::sleep_for(10ms);
      u = readUsage(0);
    }
    u.admitted = admitted;
    return u;
  }

  // Drops the control connection n times and waits for each reconnection.
  void dropTimes(int n, int& withoutRelay) {
    for (int i = 0; i < n && !HasFatalFailure(); ++i) {
      if (!relaysRunning()) ++withoutRelay;
      // The newest connection may be one that has just ended on its own,
      // with the agent's next one a back-off away; and a silence runs nft,
      // which a loaded machine may take seconds to start. So a drop that
      // finds nothing to drop is tried again for a while.
      std::uint64_t before = 0;
      bool dropped = false;
      for (int attempt = 0; attempt < 200 && !dropped; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(25ms);
        before = connections();
        dropped = proxy_->drop(GetParam());
      }
      ASSERT_TRUE(dropped) << "drop " << i;
      ASSERT_TRUE(hooks().waitForConnection(deviceId_, before + 1, bound))
          << "the agent did not come back after drop " << i;
    }
  }

  std::unique_ptr<testsupport::NetworkNamespace> namespace_;
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::LocalService> service_;
  std::unique_ptr<devcloud::Cloud> cloud_;
  std::unique_ptr<testsupport::DropProxy> proxy_;
  std::string deviceId_;
  link::ContextPtr root_ = link::Context::root();
  std::atomic<int> limitReached_{0};
  std::unique_ptr<testsupport::SupervisedAgent> agent_;
  std::unique_ptr<relayClients> clients_;
};

TEST_P(SoakTest, DropsLeaveNothingBehind) {
  const DropKind kind = GetParam();
  const int drops = dropsPerKind(20);
  // The first drops still grow caches and the heap; the figures compare
  // what comes after them.
  const int warmUp = 50;
  startAgent();
  ASSERT_TRUE(hooks().waitForConnection(deviceId_, 1, bound)) << "the agent never connected";
  clients_ = std::make_unique<relayClients>(
      relayCount, [this] { return cloud_->exposedPort(deviceId_, "web"); });

  int withoutRelay = 0;
  ASSERT_NO_FATAL_FAILURE(dropTimes(warmUp, withoutRelay));
  const usage before = quiet();
  clients_->resume();
  const auto from = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(dropTimes(drops, withoutRelay));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  const usage after = quiet(before.descriptors);

  printHeading(std::string("in-process soak, ") + testsupport::DropName(kind) + " (" +
               std::to_string(drops) + " drops in " + std::to_string(static_cast<int>(seconds)) +
               " s, after " + std::to_string(warmUp) + " warm-up drops)");
  printRow(testsupport::DropName(kind), drops, before, after);
  std::printf("relays: %llu connections, %llu bytes echoed, %d drops found no relay running\n",
              static_cast<unsigned long long>(clients_->connections()),
              static_cast<unsigned long long>(clients_->bytesEchoed()), withoutRelay);

  EXPECT_LE(after.descriptors, before.descriptors * 105 / 100) << "descriptors leaked";
  const auto grew = memoryGrowth(before, after);
  EXPECT_FALSE(grew) << *grew;
  EXPECT_EQ(before.admitted, 0);
  EXPECT_EQ(after.admitted, 0) << "forward slots leaked";
  EXPECT_EQ(limitReached_, 0) << "a forward was refused for the limit";
  EXPECT_EQ(clients_->corrupt(), 0u) << "first: " << clients_->firstCorruption();
  EXPECT_GT(clients_->bytesEchoed(), 0u);
  EXPECT_LT(withoutRelay, drops / 2 + 1) << "most drops found no relay to cut";
}

INSTANTIATE_TEST_SUITE_P(Kinds, SoakTest,
                         ::testing::Values(DropKind::reset, DropKind::fin, DropKind::closeFrame,
                                           DropKind::silence),
                         [](const auto& info) {
                           switch (info.param) {
                             case DropKind::reset: return std::string("Reset");
                             case DropKind::fin: return std::string("Fin");
                             case DropKind::closeFrame: return std::string("CloseFrame");
                             case DropKind::silence: return std::string("Silence");
                           }
                           return std::string("Unknown");
                         });

}  // namespace
}  // namespace kestrel::soak
