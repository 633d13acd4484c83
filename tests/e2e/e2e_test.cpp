// The agent and the reference cloud as built programs, run against each other
// on 127.0.0.1: enrollment, relays, policy updates, lifecycle commands,
// signals and a cloud restart.
#include "end_to_end.hpp"
#include "kestrel/state_files.hpp"

namespace kestrel::endtoend {
namespace {

// The megabyte (1 << 20 = 1,048,576 bytes) is sent from a second thread inside roundTrip while
// this one reads the echo. Sending it all before reading could fill the socket buffers in both
// directions and leave both ends blocked.
TEST_F(EndToEnd, EnrollsConnectsAndRelaysAMebibyteBothWays) {
  startCloud();
  startAgent();
  auto client = relayClient();
  ASSERT_TRUE(client);
  const std::string data = randomBytes(1 << 20);
  // Compared with == inside EXPECT_TRUE, so that a mismatch does not print two binary strings of a
  // megabyte each.
  EXPECT_TRUE(client->roundTrip(data) == data) << "the echo differs from what was sent";

  auto status = operatorCommand({"status", dir.path()});
  ASSERT_TRUE(status.status && ExitedWith(*status.status, 0)) << status.output;
  EXPECT_NE(status.output.find("enrolled, connected"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("exposed: web (port " + std::to_string(service.port()) + ")"),
            std::string::npos)
      << status.output;
  // Only the owner may read or write the device's private key.
  EXPECT_EQ(testsupport::ModeOf(stateFile(stateFiles::deviceKey)), 0600);
}

TEST_F(EndToEnd, PolicyUpdateCutsTheRelayOfARemovedTarget) {
  startCloud();
  startAgent();
  auto client = relayClient();
  ASSERT_TRUE(client);
  ASSERT_EQ(client->roundTrip("before"), "before");

  // The list given here replaces the earlier one: it names only ssh, which is what removes web,
  // the target the open client is using.
  auto update = operatorCommand({"update-targets", "--dir", dir.path(), "1", "ssh=22"});
  ASSERT_TRUE(update.status && ExitedWith(*update.status, 0)) << update.output;
  EXPECT_TRUE(agent->waitForLine("Target policy applied: version 1", 15s)) << agent->transcript();
  // The client connected before the update, so this shows that an established relay is cut, not
  // just that new ones are refused. A read that times out after ten seconds counts as still open
  // and fails.
  EXPECT_TRUE(client->endsWithoutData());
  // The device side of the same relay must be gone too, which the client's end alone cannot show.
  EXPECT_TRUE(service.waitIdle(10s));

  // Heartbeats come every ten seconds.
  EXPECT_TRUE(cloud->waitForLine("target policy version 1 (attempted 1)", 25s))
      << cloud->transcript();
  auto status = operatorCommand({"status", dir.path()});
  ASSERT_TRUE(status.status && ExitedWith(*status.status, 0)) << status.output;
  EXPECT_NE(status.output.find("policy version 1 (attempted 1)"), std::string::npos)
      << status.output;
  EXPECT_EQ(status.output.find("exposed: web"), std::string::npos) << status.output;
}

// A lifecycle command from the operator, and what the agent's state looks
// like after it.
struct lifecycleCase {
  // Serves three ends: the subcommand given to the cloud binary, the expected ending of the
  // agent's last message, and the test's name.
  const char* command;
  std::vector<const char*> removed;  // state files gone afterwards
  // The last message of a start with -resume; empty when that start connects.
  std::string resumedEnd;
};

// GoogleTest finds this by argument-dependent lookup and prints the command in place of the
// struct's raw bytes.
void PrintTo(const lifecycleCase& c, std::ostream* out) { *out << c.command; }

class EndToEndLifecycle : public EndToEnd, public ::testing::WithParamInterface<lifecycleCase> {};

TEST_P(EndToEndLifecycle, StopsTheAgentForGoodUntilAnExplicitResume) {
  const lifecycleCase& c = GetParam();
  startCloud();
  startAgent();
  // The port itself is not needed; a nonzero one shows that the agent is connected before the
  // command is sent.
  ASSERT_NE(waitConnected(), 0);

  auto sent = operatorCommand({c.command, dir.path()});
  ASSERT_TRUE(sent.status && ExitedWith(*sent.status, 0)) << sent.output;
  auto [status, message] = agentEnds();
  EXPECT_TRUE(ExitedWith(status, 1)) << status;
  EXPECT_TRUE(message.ends_with(c.command)) << message;
  for (const char* gone : c.removed) EXPECT_EQ(testsupport::ModeOf(stateFile(gone)), -1) << gone;
  // The stop marker has to outlast even the command that removes the other state files, since the
  // next start depends on it.
  EXPECT_NE(testsupport::ModeOf(stateFile(stateFiles::stopMarker)), -1);

  // A plain start must end by itself with the fixed reason. The new child process has its own
  // transcript, so agentEnds cannot pick up the first run's message.
  startAgent();
  std::tie(status, message) = agentEnds();
  EXPECT_TRUE(ExitedWith(status, 1)) << status;
  EXPECT_EQ(message, stoppedReason);

  startAgent(true);
  // After disable the identity is still there, so resuming connects and clears the marker. After
  // decommission the agent's state is gone and the resumed start ends with an error instead.
  if (c.resumedEnd.empty()) {
    ASSERT_TRUE(agent->waitForLine("Agent connected: ", 30s)) << agent->transcript();
    EXPECT_EQ(testsupport::ModeOf(stateFile(stateFiles::stopMarker)), -1);
  } else {
    std::tie(status, message) = agentEnds();
    EXPECT_TRUE(ExitedWith(status, 1)) << status;
    EXPECT_EQ(message, c.resumedEnd);
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, EndToEndLifecycle,
                         ::testing::Values(lifecycleCase{"disable", {}, ""},
                                           lifecycleCase{
                                               "decommission",
                                               {stateFiles::identity, stateFiles::deviceKey,
                                                stateFiles::deviceCert, stateFiles::deviceCsr,
                                                stateFiles::targetPolicy},
                                               "HTTPS cloud URL required"}),
                         [](const ::testing::TestParamInfo<lifecycleCase>& info) {
                           // GoogleTest allows only letters, digits and underscores in this name,
                           // so a command with a hyphen would need converting.
                           return std::string(info.param.command);
                         });

TEST_F(EndToEnd, SigtermDuringARelayEndsWithStatusZeroAndNothingOpen) {
  startCloud();
  startAgent();
  auto client = relayClient();
  ASSERT_TRUE(client);
  ASSERT_EQ(client->roundTrip("ping"), "ping");

  agent->signal(SIGTERM);
  std::string rest;
  // No value means the process outlived the ten seconds; otherwise this is a wait status, which
  // ExitedWith decodes.
  auto status = agent->finish(10s, rest);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM:\n" << agent->transcript();
  EXPECT_TRUE(ExitedWith(*status, 0)) << *status;
  EXPECT_NE(agent->transcript().find("Connection interrupted; retrying in"), std::string::npos)
      << agent->transcript();
  EXPECT_TRUE(service.waitIdle(10s)) << "the relay to the service is still open";
  EXPECT_TRUE(client->endsWithoutData());
}

TEST_F(EndToEnd, ReconnectsByItselfAfterTheCloudRestarts) {
  startCloud();
  startAgent();
  ASSERT_NE(waitConnected(), 0);

  cloud->signal(SIGTERM);
  std::string rest;
  auto stopped = cloud->finish(15s, rest);
  // The first cloud must be gone before another serves the same directory.
  ASSERT_TRUE(stopped && ExitedWith(*stopped, 0)) << cloud->transcript();
  EXPECT_TRUE(agent->waitForLine("Connection interrupted; retrying in", 15s))
      << agent->transcript();

  // Zero lies just below the accepted range, and the command must exit with 2 instead of serving.
  auto refused = operatorCommand({"serve", dir.path(), "--threads", "0"});
  ASSERT_TRUE(refused.status && ExitedWith(*refused.status, 2)) << refused.output;
  EXPECT_NE(refused.output.find("--threads must be 1-64"), std::string::npos) << refused.output;
  // Back on two threads, having started on the default one, so that the
  // device is served by both kinds of cloud here.
  startCloud({"--threads", "2"});
  // The agent process is still the first one, but the cloud's transcript is new, so the exposed
  // port can only come from the restarted cloud.
  auto client = relayClient();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->roundTrip("after the restart"), "after the restart");
}

}  // namespace
}  // namespace kestrel::endtoend
