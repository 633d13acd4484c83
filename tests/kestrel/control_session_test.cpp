// The control session against the in-process cloud: how it dials and what a
// refused upgrade means, the command key, the client certificate, the read
// limit, the absence of a read deadline, and the stop marker after a resume.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>

#include "control_fixture.hpp"
#include "kestrel/state_files.hpp"
#include "link/files.hpp"

namespace kestrel::controltest {
namespace {

class ControlSession : public ControlTest {
 protected:
  void SetUp() override { startCloud(); }
};

TEST_F(ControlSession, PresentsTheEnrolledDeviceCertificate) {
  provision();
  startAgent();
  ASSERT_TRUE(hooks().waitForConnection(deviceId_, 1, bound));
  const std::string pem = ReadText(stateFile(stateFiles::deviceCert));
  ASSERT_FALSE(pem.empty());
  EXPECT_EQ(hooks().controlClientCertificate(deviceId_), pem);
  ASSERT_TRUE(waitForMessage("Agent connected: "));
  EXPECT_EQ(countMessages("Agent connected: " + deviceId_), 1u);
}

// The status the cloud refuses the first control upgrade with.
class ControlRefusedUpgrade : public ControlSession, public ::testing::WithParamInterface<int> {};

TEST_P(ControlRefusedUpgrade, RejectedIdentityStopsAndOtherStatusesRetry) {
  const int status = GetParam();
  provision();
  hooks().refuseControlUpgrades(status);
  startAgent();
  if (status == 401 || status == 403) {
    auto err = agentResult();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "cloud rejected device identity");
    EXPECT_TRUE(link::FindStopped(err));
    EXPECT_EQ(ReadText(stateFile(stateFiles::stopMarker)),
              R"({"reason":"cloud rejected device identity"})");
    EXPECT_EQ(countMessages("Connection interrupted"), 0u);
    EXPECT_EQ(countMessages("Agent connected"), 0u);
  } else {
    ASSERT_TRUE(hooks().waitForConnection(deviceId_, 1, bound));
    auto first = sessionEnded(1);
    ASSERT_TRUE(first);
    EXPECT_FALSE(link::FindStopped(*first)) << first->message();
    // The cloud counts the connection before the agent has read its answer.
    ASSERT_TRUE(waitForMessage("Agent connected"));
    EXPECT_EQ(sessionsEnded(), 1u);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Connection interrupted; retrying in 1s",
                                                    "Agent connected: " + deviceId_}));
  }
}

INSTANTIATE_TEST_SUITE_P(Statuses, ControlRefusedUpgrade, ::testing::Values(403, 401, 500, 404));

// Damage done to the local identity while the first session runs; the
// next session cannot build its TLS settings.
class ControlUnusableIdentity : public ControlSession,
                                public ::testing::WithParamInterface<const char*> {};

TEST_P(ControlUnusableIdentity, StopsTheAgentAtTheNextSession) {
  provision();
  startAgent();
  ASSERT_TRUE(hooks().waitForConnection(deviceId_, 1, bound));
  const std::string damaged =
      GetParam() == std::string("ca.pem") ? dir_.file("ca.pem") : stateFile(GetParam());
  WriteText(damaged, "not PEM");
  hooks().dropControl(deviceId_);

  auto err = agentResult();
  EXPECT_EQ(err.message(), "invalid local identity");
  EXPECT_TRUE(link::FindStopped(err));
  EXPECT_EQ(ReadText(stateFile(stateFiles::stopMarker)), R"({"reason":"invalid local identity"})");
  EXPECT_EQ(device().connections, 1u);
}

INSTANTIATE_TEST_SUITE_P(Files, ControlUnusableIdentity,
                         ::testing::Values(stateFiles::deviceKey, stateFiles::deviceCert, "ca.pem"),
                         [](const auto& info) {
                           std::string name = info.param;
                           name[name.find('.')] = '_';
                           return name;
                         });

TEST_F(ControlSession, StopMarkerThatCannotBeRemovedEndsTheSessionBeforeItStarts) {
  provision();
  // A non-empty directory in the marker's place: it exists, and removing it fails.
  std::filesystem::create_directories(stateFile(stateFiles::stopMarker) + "/held");
  startAgent(/*resume=*/true);
  ASSERT_TRUE(hooks().waitForConnection(deviceId_, 1, bound));
  auto ended = sessionEnded(1);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_FALSE(link::FindStopped(*ended)) << ended->message();
  EXPECT_TRUE(hooks().waitForConnection(deviceId_, 2, bound));
  EXPECT_FALSE(stopAgent());
  EXPECT_EQ(device().heartbeatCount, 0u);
  EXPECT_EQ(countMessages("Agent connected"), 0u);
}

class ControlEcdsaCloud : public ControlTest {
 protected:
  void SetUp() override {
    devcloud::Options options;
    options.serverKey = devcloud::KeyKind::ecP256;
    startCloud(options);
  }
};

TEST_F(ControlEcdsaCloud, EverySessionEndsBeforeItsFirstHeartbeatAndIsRetried) {
  provision();
  startAgent();
  for (std::size_t n : {1u, 2u}) {
    auto ended = sessionEnded(n);
    ASSERT_TRUE(ended) << "session " << n;
    EXPECT_EQ(ended->message(), "unsupported control signature key");
    EXPECT_FALSE(link::FindStopped(*ended));
  }
  EXPECT_TRUE(hooks().waitForConnection(deviceId_, 2, bound));
  EXPECT_EQ(device().heartbeatCount, 0u);
  EXPECT_EQ(countMessages("Agent connected"), 0u);
}

// An "open" for a port no target has, padded with white space after the
// object to exactly `size` bytes: the agent logs the refusal only if it read it.
std::string paddedOpen(std::size_t size) {
  std::string msg = R"({"type":"open","sessionId":"rs-big","targetPort":1,"nonce":"n"})";
  msg.append(size - msg.size(), ' ');
  return msg;
}

TEST_F(ControlSession, MessageOfTheLimitIsReadAndOneByteMoreClosesWith1009) {
  provision();
  startAgent();
  ASSERT_TRUE(hooks().waitForConnection(deviceId_, 1, bound));

  ASSERT_FALSE(hooks().sendText(deviceId_, paddedOpen(8192)));
  ASSERT_TRUE(waitForMessage("Forward rejected: target-not-authorized"));
  const std::uint64_t beats = device().heartbeatCount;
  EXPECT_TRUE(hooks().waitForHeartbeat(deviceId_, beats + 1, bound));
  EXPECT_EQ(device().connections, 1u);
  EXPECT_EQ(sessionsEnded(), 0u);
  EXPECT_FALSE(hooks().lastCloseCode(deviceId_));

  ASSERT_FALSE(hooks().sendText(deviceId_, paddedOpen(8193)));
  auto ended = sessionEnded(1);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(link::FindStopped(*ended));
  EXPECT_EQ(hooks().waitForCloseCode(deviceId_, bound), 1009);
  EXPECT_TRUE(hooks().waitForConnection(deviceId_, 2, bound));
  EXPECT_EQ(countMessages("Forward rejected"), 1u);
}

TEST_F(ControlSession, MessagesOfNoKnownTypeAreSkippedWithoutALine) {
  provision();
  startAgent();
  ASSERT_TRUE(hooks().waitForConnection(deviceId_, 1, bound));
  ASSERT_TRUE(waitForMessage("Agent connected"));
  const char* ignored[] = {
      R"({"type":"OPEN","targetPort":1})",
      R"({"type":"Lifecycle","command":{"action":"disable"}})",
      R"({"type":"heartbeat"})",
      R"({"type":""})",
      R"({"targetPort":1})",
      "null",
      R"({"type":"noise"} {"type":"open","targetPort":1})",
  };
  for (const char* payload : ignored) ASSERT_FALSE(hooks().sendText(deviceId_, payload));
  // Messages are read in order: once this one is answered, the others were read.
  sendOpen(1);
  ASSERT_TRUE(waitForMessage("Forward rejected: "));
  auto lines = messages();
  EXPECT_EQ(lines, (std::vector<std::string>{"Agent connected: " + deviceId_,
                                             "Forward rejected: target-not-authorized"}));
  EXPECT_EQ(sessionsEnded(), 0u);
  EXPECT_FALSE(link::FileExists(stateFile(stateFiles::stopMarker)).value());
}

struct Undecodable {
  const char* name;
  const char* payload;
};

void PrintTo(const Undecodable& u, std::ostream* os) { *os << u.payload; }

class ControlUndecodableMessage : public ControlSession,
                                  public ::testing::WithParamInterface<Undecodable> {};

TEST_P(ControlUndecodableMessage, EndsTheSessionAndTheAgentReconnects) {
  provision();
  startAgent();
  ASSERT_TRUE(hooks().waitForConnection(deviceId_, 1, bound));
  ASSERT_FALSE(hooks().sendText(deviceId_, GetParam().payload));
  auto ended = sessionEnded(1);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
  EXPECT_FALSE(link::FindStopped(*ended));
  EXPECT_TRUE(hooks().waitForConnection(deviceId_, 2, bound));
  EXPECT_EQ(countMessages("Forward rejected"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, ControlUndecodableMessage,
    ::testing::Values(Undecodable{"PortAsString", R"({"type":"open","targetPort":"1"})"},
                      Undecodable{"PortWithFraction", R"({"type":"open","targetPort":1.0})"},
                      Undecodable{"Array", "[]"}, Undecodable{"OnlyWhiteSpace", " \n"},
                      Undecodable{"Truncated", R"({"type":"open")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlSession, SilentCloudKeepsTheConnection) {
  provision();
  startAgent();
  // Eight heartbeats span several write timeouts while the cloud says nothing.
  ASSERT_TRUE(hooks().waitForHeartbeat(deviceId_, 8, bound));
  EXPECT_EQ(device().connections, 1u);
  EXPECT_TRUE(device().connected);
  EXPECT_EQ(sessionsEnded(), 0u);
  EXPECT_EQ(countMessages("Agent connected"), 1u);
  EXPECT_EQ(countMessages("Connection interrupted"), 0u);
}

TEST_F(ControlSession, ResumedAgentRemovesTheStopMarkerOnlyOnceConnected) {
  provision();
  const std::string marker = stateFile(stateFiles::stopMarker);
  std::filesystem::create_directories(stateDir_);
  WriteText(marker, R"({"reason":"disable"})");
  std::vector<bool> markedAtStart;  // written on the agent's thread, read once it has moved on
  beforeSession_ = [&] { markedAtStart.push_back(link::FileExists(marker).value()); };
  hooks().refuseControlUpgrades(500);
  startAgent(/*resume=*/true);
  ASSERT_TRUE(hooks().waitForConnection(deviceId_, 1, bound));
  // The session removes the marker before it logs the connected line.
  ASSERT_TRUE(waitForMessage("Agent connected"));
  EXPECT_FALSE(link::FileExists(marker).value());
  ASSERT_TRUE(sessionEnded(1));
  // The refused attempt left the marker in place for the second one.
  EXPECT_FALSE(stopAgent());
  EXPECT_EQ(markedAtStart, (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace kestrel::controltest
