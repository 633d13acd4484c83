// Signed commands on the control channel: the two lifecycle stops with the
// files they leave, and the commands that end a session without stopping.
#include <gtest/gtest.h>

#include <filesystem>

#include "control_fixture.hpp"
#include "kestrel/policy/remote_target_policy.hpp"
#include "kestrel/state_files.hpp"
#include "link/files.hpp"
#include "link/records.hpp"

namespace kestrel::controltest {
namespace {

class ControlCommands : public ControlTest {
 protected:
  void SetUp() override { startCloud(); }

  bool exists(const char* name) const { return link::FileExists(stateFile(name)).value(); }
};

TEST_F(ControlCommands, DisableLeavesTheCommandAsStopMarker) {
  provision();
  startConnected();
  auto sent = cloud_->disable(deviceId_);
  ASSERT_TRUE(sent) << sent.error().message();

  auto err = agentResult();
  EXPECT_EQ(err.message(), "disable");
  EXPECT_TRUE(link::FindStopped(err));
  EXPECT_EQ(ReadText(stateFile(stateFiles::stopMarker)), link::EncodeJSON(*sent));
  EXPECT_TRUE(exists(stateFiles::identity));
  EXPECT_EQ(device().connections, 1u);
}

TEST_F(ControlCommands, DisableWhoseMarkerCannotBeWrittenIsNotAStop) {
  provision();
  startConnected();
  // A directory where the marker's temporary file would go.
  std::filesystem::create_directories(stateFile(stateFiles::stopMarker) + std::string(".tmp/held"));
  ASSERT_TRUE(cloud_->disable(deviceId_));

  auto ended = sessionEnded(1);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_FALSE(link::FindStopped(*ended)) << ended->message();
  EXPECT_TRUE(hooks().waitForConnection(deviceId_, 2, bound));
  EXPECT_FALSE(exists(stateFiles::stopMarker));
  EXPECT_FALSE(stopAgent());
}

// Files of the identity set already gone when the command arrives.
class ControlDecommission : public ControlCommands,
                            public ::testing::WithParamInterface<std::vector<const char*>> {};

TEST_P(ControlDecommission, RemovesTheIdentityAndTheCloudUrl) {
  provision({{"web", 8080}}, [](config& cfg) {
    cfg.RemoteTargetPolicy = policy::remoteTargetPolicy{std::vector<policy::portRange>{{1, 9000}}};
    cfg.MaxConnections = 5;
  });
  // Enrollment has dropped the token from the supervisor's record; a session
  // handed a record that still holds one must clear it all the same.
  sessionConfig_ = [](config& cfg) { cfg.BootstrapToken = "bootstrap-1"; };
  startConnected();
  // An applied update leaves the fifth file of the identity set.
  ASSERT_TRUE(cloud_->updateTargets(deviceId_, 1, {{"web", 8081}}));
  ASSERT_TRUE(waitForMessage("Target policy applied: version 1"));
  const char* removed[] = {stateFiles::deviceKey, stateFiles::deviceCert, stateFiles::deviceCsr,
                           stateFiles::identity, stateFiles::targetPolicy};
  for (const char* name : removed) ASSERT_TRUE(exists(name)) << name;
  for (const char* name : GetParam()) std::filesystem::remove(stateFile(name));

  auto sent = cloud_->decommission(deviceId_);
  ASSERT_TRUE(sent) << sent.error().message();
  auto err = agentResult();
  EXPECT_EQ(err.message(), "decommission");
  EXPECT_TRUE(link::FindStopped(err));
  for (const char* name : removed) EXPECT_FALSE(exists(name)) << name;
  EXPECT_EQ(ReadText(stateFile(stateFiles::stopMarker)), link::EncodeJSON(*sent));

  // The whole record written back: only the URL and the token differ.
  config expected = provisioned_;
  expected.CloudURL.clear();
  expected.BootstrapToken.clear();
  const std::string written = ReadText(configPath_);
  EXPECT_EQ(written, link::EncodeJSON(expected));
  EXPECT_NE(written.find(R"("cloudUrl":"")"), std::string::npos);
  EXPECT_EQ(written.find("bootstrapToken"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    FilesGone, ControlDecommission,
    ::testing::Values(std::vector<const char*>{},
                      std::vector<const char*>{stateFiles::deviceCsr, stateFiles::identity}),
    [](const auto& info) { return info.param.empty() ? "None" : "CsrAndIdentity"; });

struct Refused {
  const char* name;
  const char* type;
  const char* action;
  std::function<void(link::Command&)> alter;
  devcloud::Signing signing;
  const char* error;  // the session's error; any non-stop error when empty
};

class ControlRefusedCommand : public ControlCommands,
                              public ::testing::WithParamInterface<Refused> {};

TEST_P(ControlRefusedCommand, EndsTheSessionWithoutStoppingAndTheAgentReconnects) {
  const Refused& c = GetParam();
  provision();
  startConnected();
  link::Command command = hooks().command(deviceId_, c.action);
  if (c.alter) c.alter(command);
  auto message = hooks().signedMessage(c.type, command, c.signing);
  ASSERT_TRUE(message) << message.error().message();
  ASSERT_FALSE(hooks().sendText(deviceId_, *message));

  auto ended = sessionEnded(1);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_FALSE(link::FindStopped(*ended)) << ended->message();
  if (*c.error != '\0') {
    EXPECT_EQ(ended->message(), c.error);
  }
  EXPECT_TRUE(hooks().waitForConnection(deviceId_, 2, bound));
  EXPECT_FALSE(exists(stateFiles::stopMarker));
  EXPECT_TRUE(exists(stateFiles::identity));
  EXPECT_FALSE(stopAgent());
}

void expired(link::Command& c) {
  c.ExpiresAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count() -
                1;
}
void otherDevice(link::Command& c) { c.DeviceID += "x"; }
void noTargetPolicy(link::Command& c) { c.TargetPolicy.reset(); }
void withTargetPolicy(link::Command& c) {
  c.TargetPolicy = link::TargetPolicy{1, link::json::IntMap{{"web", 8080}}};
}

using devcloud::Signing;
INSTANTIATE_TEST_SUITE_P(
    Commands, ControlRefusedCommand,
    ::testing::Values(
        Refused{"Expired", "lifecycle", "disable", expired, Signing::valid,
                "invalid control command"},
        Refused{"ForAnotherDevice", "lifecycle", "disable", otherDevice, Signing::valid,
                "invalid control command"},
        Refused{"SignedWithAnotherKey", "lifecycle", "disable", {}, Signing::wrongKey, ""},
        Refused{"CorruptedSignature", "lifecycle", "decommission", {}, Signing::corrupted, ""},
        Refused{"WithoutSignature", "target-policy", "update-targets", withTargetPolicy,
                Signing::missing, ""},
        Refused{"UpdateTargetsAsLifecycle", "lifecycle", "update-targets", withTargetPolicy,
                Signing::valid, "unknown control action"},
        Refused{"DisableAsTargetPolicy",
                "target-policy",
                "disable",
                {},
                Signing::valid,
                "invalid target policy command"},
        Refused{"UpdateWithoutPolicy", "target-policy", "update-targets", noTargetPolicy,
                Signing::valid, "invalid target policy command"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrel::controltest
