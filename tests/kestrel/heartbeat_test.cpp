// The heartbeat reporter against the in-process cloud: the exact bytes, the
// policy report it carries, and the write deadline that drops a cloud which
// stopped reading.
#include <gtest/gtest.h>

#include "control_fixture.hpp"
#include "kestrel/heartbeat.hpp"
#include "kestrel/policy/remote_target_policy.hpp"

namespace kestrel::controltest {
namespace {

class ControlHeartbeat : public ControlTest {
 protected:
  void SetUp() override { startCloud(); }
};

TEST_F(ControlHeartbeat, FirstOneIsWrittenAtOnceWithTheExactBytes) {
  // A period far beyond every wait below: the first heartbeat must not wait for a tick.
  settings_.heartbeat.period = 30s;
  provision();
  startAgent();
  ASSERT_TRUE(hooks().waitForConnection(deviceId_, 1, bound));
  auto first = hooks().waitForHeartbeat(deviceId_, 1, bound);
  ASSERT_TRUE(first) << first.error().message();
  const std::string expected =
      R"({"type":"heartbeat","agentVersion":"0.2.0","capabilities":[],"targetPolicyVersion":0,)"
      R"("targetPolicyAttemptedVersion":0,"targetPolicyError":""})";
  ASSERT_EQ(expected.size(), 141u);
  EXPECT_EQ(first->raw, expected + "\n");
  EXPECT_FALSE(first->binary);

  // Once the session has answered a message, still no second heartbeat:
  // the next one waits for the first tick.
  sendOpen(1);
  ASSERT_TRUE(waitForMessage("Forward rejected: "));
  EXPECT_EQ(device().heartbeatCount, 1u);
}

TEST(ControlHeartbeatTicker, LateTicksNeverComeInABurst) {
  using clock = std::chrono::steady_clock;
  const clock::time_point t0{};
  const auto period = 10s;
  struct Case {
    const char* name;
    clock::duration now;   // since the tick just served
    clock::duration next;  // since the tick just served
  } cases[] = {
      {"on time", 1s, 10s},
      {"exactly at the next tick", 10s, 10s},
      {"one tick overdue", 15s, 10s},
      {"several ticks overdue: one is kept, the rest dropped", 47s, 40s},
      {"just before the fifth tick", 49999ms, 40s},
      {"suspended for a day", 24h + 3s, 24h},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextTick(t0, t0 + c.now, period) - t0, c.next) << c.name;
  }
  // A period that is not positive cannot stall the ticker.
  EXPECT_EQ(nextTick(t0, t0 + 5s, clock::duration::zero()), t0 + 5s);
}

// Waits for a heartbeat after number `after` whose payload is `raw` and
// returns its number; 0 when none came within the bound.
std::uint64_t laterHeartbeatWith(devcloud::TestHooks& hooks, const std::string& deviceId,
                                 std::uint64_t after, const std::string& raw) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (std::uint64_t n = after + 1; std::chrono::steady_clock::now() < until; ++n) {
    auto h = hooks.waitForHeartbeat(deviceId, n, bound);
    if (!h) return 0;
    if (h->raw == raw) return n;
  }
  return 0;
}

std::string reportBytes(std::int64_t version, std::int64_t attempted, const std::string& error) {
  return R"({"type":"heartbeat","agentVersion":"0.2.0","capabilities":["target-policy-v1"],)"
         R"("targetPolicyVersion":)" +
         std::to_string(version) + R"(,"targetPolicyAttemptedVersion":)" +
         std::to_string(attempted) + R"(,"targetPolicyError":")" + error + "\"}\n";
}

TEST_F(ControlHeartbeat, CarriesThePolicyReportAfterEachUpdate) {
  provision({{"web", 8080}}, [](config& cfg) {
    cfg.RemoteTargetPolicy =
        policy::remoteTargetPolicy{std::vector<policy::portRange>{{8000, 8999}}};
  });
  startAgent();
  EXPECT_EQ(heartbeat(1).raw, reportBytes(0, 0, ""));

  struct Step {
    const char* name;
    std::int64_t version;
    link::json::IntMap targets;
    const char* logged;
    std::string report;  // what the heartbeats carry afterwards
  } steps[] = {
      {"applied",
       3,
       {{"web", 8080}, {"api", 8443}},
       "Target policy applied: version 3",
       reportBytes(3, 3, "")},
      {"outside the permission",
       4,
       {{"ssh", 22}},
       "Target policy rejected: target-outside-local-permission",
       reportBytes(3, 4, "target-outside-local-permission")},
      {"stale",
       2,
       {{"web", 8080}},
       "Target policy rejected: stale-target-policy",
       reportBytes(3, 2, "stale-target-policy")},
      {"same version again",
       3,
       {{"web", 8080}, {"api", 8443}},
       "Target policy applied: version 3",
       reportBytes(3, 3, "")},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const std::size_t loggedBefore = countMessages(step.logged);
    ASSERT_TRUE(cloud_->updateTargets(deviceId_, step.version, step.targets));
    ASSERT_TRUE(waitForMessage(step.logged, loggedBefore + 1));
    const std::uint64_t seen = device().heartbeatCount;
    EXPECT_NE(laterHeartbeatWith(hooks(), deviceId_, seen, step.report), 0u);
  }
  // Every heartbeat announced the capability, and all came on one connection.
  for (const auto& h : hooks().heartbeats(deviceId_)) {
    EXPECT_EQ(h.Capabilities, std::vector<std::string>{"target-policy-v1"});
  }
  EXPECT_EQ(device().connections, 1u);
}

TEST_F(ControlHeartbeat, CloudThatStopsReadingIsDroppedWhenAWriteMissesItsDeadline) {
  cloud_.reset();
  devcloud::Options options;
  options.receiveBufferBytes = 4096;
  startCloud(options);
  // Heartbeats fast enough to fill the socket buffers within a moment.
  settings_.heartbeat = heartbeatSettings{20us, 300ms};
  provision();
  startAgent();
  ASSERT_TRUE(hooks().waitForHeartbeat(deviceId_, 1, bound));
  hooks().pauseReading(deviceId_, true);

  auto ended = sessionEnded(1, 10s);
  ASSERT_TRUE(ended) << "the session outlived a cloud that stopped reading";
  EXPECT_TRUE(*ended);
  EXPECT_FALSE(link::FindStopped(*ended));
  EXPECT_TRUE(hooks().waitForConnection(deviceId_, 2, bound));
  EXPECT_EQ(countMessages("Connection interrupted; retrying in 1s"), 1u);
}

}  // namespace
}  // namespace kestrel::controltest
