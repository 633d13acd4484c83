// The agent as a process of its own, behind the dropping proxy, against the
// reference cloud in this process: its control connection reset or ended
// with a FIN a hundred times while relays carry data, and its descriptors
// and memory read from /proc/PID before and after (the agent trims its heap
// on request first, as the in-process soak does before each reading).
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "devcloud/cloud.hpp"
#include "devcloud/test_hooks.hpp"
#include "kestrel/config.hpp"
#include "link/files.hpp"
#include "soak_support.hpp"
#include "testsupport/child_process.hpp"
#include "testsupport/drop_proxy.hpp"
#include "testsupport/local_service.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrel::soak {
namespace {

using namespace std::chrono_literals;
using testsupport::DropKind;

const std::string soakAgent = KESTREL_SOAK_AGENT;
constexpr auto bound = 20s;

class AgentSoakTest : public ::testing::TestWithParam<DropKind> {
 protected:
  void SetUp() override {
    service_ = std::make_unique<testsupport::LocalService>(testsupport::LocalService::Mode::echo);
    devcloud::Options options;
    options.log = [](std::string_view) {};
    auto started = devcloud::Cloud::start(std::move(options));
    ASSERT_TRUE(started) << started.error().message();
    cloud_ = std::move(*started);

    proxy_ = std::make_unique<testsupport::DropProxy>(proxyFor(*cloud_, dir_));
    // Everything goes through the proxy; it drops only the control channel.
    auto id = provisionDevice(*cloud_, dir_, service_->port(), proxy_->url());
    ASSERT_TRUE(id) << id.error().message();
    deviceId_ = *id;
  }

  void TearDown() override {
    clients_.reset();
    if (agent_) {
      agent_->signal(SIGTERM);
      std::string rest;
      (void)agent_->finish(bound, rest);
    }
    if (cloud_) cloud_->stop();
    proxy_.reset();
  }

  std::uint64_t connections() {
    auto d = cloud_->device(deviceId_);
    return d ? d->connections : 0;
  }

  // The clients closed and every relay over; with `settle`, up to three
  // seconds more for descriptors still closing to come back to it.
  usage quiet(std::int64_t settle = -1) {
    clients_->pause();
    EXPECT_TRUE(cloud_->testHooks().waitForActiveRelays(0, bound));
    usage u = readUsage(agent_->pid());
    for (int i = 0; i < 300 && u.descriptors > settle * 105 / 100; ++i) {
      std::this_thread::sleep_for(10ms);
      u = readUsage(agent_->pid());
    }
    // The agent hands its freed heap back first and says how much it holds.
    agent_->signal(SIGUSR2);
    auto held = agent_->waitForLine("Soak heap in use: ", bound);
    EXPECT_TRUE(held) << "the agent did not answer the usage request:\n" << agent_->transcript();
    if (held) {
      const std::string figure = held->substr(held->find(": ") + 2);
      u = readUsage(agent_->pid());
      u.heapInUse = std::stoll(figure);
    }
    u.admitted = static_cast<std::int64_t>(cloud_->testHooks().activeRelays());
    return u;
  }

  void dropTimes(int n) {
    for (int i = 0; i < n && !HasFatalFailure(); ++i) {
      const std::uint64_t before = connections();
      // Some data through the relays since the last drop, so each drop
      // cuts live relays.
      const std::uint64_t from = clients_->bytesEchoed();
      for (int j = 0; j < 2000 && (clients_->bytesEchoed() < from + relayProgress ||
                                   cloud_->testHooks().activeRelays() == 0);
           ++j) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_TRUE(proxy_->drop(GetParam())) << "drop " << i;
      ASSERT_TRUE(cloud_->testHooks().waitForConnection(deviceId_, before + 1, bound))
          << "the agent did not come back after drop " << i;
    }
  }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::LocalService> service_;
  std::unique_ptr<devcloud::Cloud> cloud_;
  std::unique_ptr<testsupport::DropProxy> proxy_;
  std::string deviceId_;
  std::unique_ptr<testsupport::ChildProcess> agent_;
  std::unique_ptr<relayClients> clients_;
};

TEST_P(AgentSoakTest, DropsLeaveNothingBehind) {
  const int drops = std::min(dropsPerKind(20), 100);
  agent_ = std::make_unique<testsupport::ChildProcess>(
      soakAgent,
      std::vector<std::string>{"-config", dir_.file("agent.json"), "-state", dir_.file("state")});
  ASSERT_TRUE(agent_->waitForLine("Agent connected: ", bound)) << agent_->transcript();
  ASSERT_TRUE(cloud_->testHooks().waitForConnection(deviceId_, 1, bound));
  clients_ = std::make_unique<relayClients>(
      relayCount, [this] { return cloud_->exposedPort(deviceId_, "web"); });

  for (int i = 0; i < 2000 && clients_->bytesEchoed() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GT(clients_->bytesEchoed(), 0u) << "no relay carried data before the drops:\n"
                                         << agent_->transcript();
  // The first drops still grow caches and the heap.
  ASSERT_NO_FATAL_FAILURE(dropTimes(20));
  const usage before = quiet();
  clients_->resume();
  ASSERT_NO_FATAL_FAILURE(dropTimes(drops));
  const usage after = quiet(before.descriptors);

  // The agent's log so far; it keeps running until the tear-down.
  agent_->signal(SIGTERM);
  std::string rest;
  auto status = agent_->finish(bound, rest);
  const std::string log = agent_->transcript() + rest;
  agent_.reset();

  printHeading(std::string("agent process soak, ") + testsupport::DropName(GetParam()) +
               " (admitted = the cloud's running relays)");
  printRow(testsupport::DropName(GetParam()), drops, before, after);
  std::printf("relays: %llu connections, %llu bytes echoed\n",
              static_cast<unsigned long long>(clients_->connections()),
              static_cast<unsigned long long>(clients_->bytesEchoed()));

  EXPECT_TRUE(status && testsupport::ExitedWith(*status, 0)) << log;
  EXPECT_LE(after.descriptors, before.descriptors * 105 / 100) << "descriptors leaked";
  const auto grew = memoryGrowth(before, after);
  EXPECT_FALSE(grew) << *grew;
  EXPECT_EQ(after.admitted, 0);
  EXPECT_EQ(log.find("connection-limit-reached"), std::string::npos) << log;
  EXPECT_EQ(clients_->corrupt(), 0u) << "first: " << clients_->firstCorruption();
  EXPECT_GT(clients_->bytesEchoed(), 0u) << log;
}

INSTANTIATE_TEST_SUITE_P(Kinds, AgentSoakTest, ::testing::Values(DropKind::reset, DropKind::fin),
                         [](const auto& info) {
                           return std::string(info.param == DropKind::reset ? "Reset" : "Fin");
                         });

}  // namespace
}  // namespace kestrel::soak
