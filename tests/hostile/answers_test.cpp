// The agent binary against a peer that answers its requests with hostile
// bytes: every attempt ends within its limit plus a second, the agent's
// peak memory grows by at most 4 MiB, and the agent goes on.
#include <string>

#include "agent_fixture.hpp"

namespace kestrel::hostile {
namespace {

using testsupport::endlessBytes;
using testsupport::HttpResponse;

// Both the enrollment exchange and the WebSocket handshake are bounded by
// 10 seconds.
constexpr std::chrono::seconds attemptLimit{10};

ByteScript endless(std::string head, std::string repeat) {
  return ByteScript{std::move(head), std::move(repeat), endlessBytes};
}

const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
// A chunk extension of token characters never ends the chunk-size line.
const std::string extension(4096, 'x');
const std::string trailer = "X-Trailer: and-another-one\r\n";

enum class Dial { enrollment, control };

// What the agent must do with each answer: end the attempt within the
// limit plus a second, its peak memory grown by at most 4 MiB, log the
// retry line and try again.
struct answerCase {
  const char* name;
  Dial dial;
  ByteScript answer;
  std::chrono::seconds limit = attemptLimit;
};

void PrintTo(const answerCase& c, std::ostream* out) { *out << c.name; }

const answerCase answerCases[] = {
    {"EnrollmentChunkSizeLineThatNeverEnds", Dial::enrollment,
     endless("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + chunked + "1;x=",
             extension)},
    {"EnrollmentEndlessTrailers", Dial::enrollment,
     endless("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + chunked + "0\r\n", trailer)},
    {"ControlRefusalChunkSizeLineThatNeverEnds", Dial::control,
     endless("HTTP/1.1 500 Internal Server Error\r\n" + chunked + "1;x=", extension)},
    {"ControlRefusalEndlessTrailers", Dial::control,
     endless("HTTP/1.1 500 Internal Server Error\r\n" + chunked + "0\r\n", trailer)},
    {"ControlSwitchingProtocolsWithoutUpgradeHeaders", Dial::control,
     endless("HTTP/1.1 101 Switching Protocols\r\n\r\n", extension)},
    {"ControlHeadersTrickledOneByteASecond", Dial::control,
     ByteScript{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n",
                {},
                0,
                1,
                std::chrono::seconds(1)}},
};

class HostileAnswer : public HostileAgentTest, public ::testing::WithParamInterface<answerCase> {};

// The first attempt is refused plainly, so the case starts from an agent
// that has made one whole exchange already; the second attempt gets the
// hostile answer, the third a proper one.
TEST_P(HostileAnswer, AttemptEndsInTimeWithinBoundedMemoryAndTheAgentRetries) {
  const answerCase& c = GetParam();
  Answer scripted = [answer = c.answer, dial = c.dial](const PeerRequest& r, int nth) {
    if (nth == 0) return PeerReply::answer(HttpResponse(503, "not now"));
    if (nth == 1) return PeerReply::bytes(answer);
    return dial == Dial::enrollment ? enrollment(r) : PeerReply::upgrade();
  };
  if (c.dial == Dial::enrollment) {
    startPeer(scripted);
  } else {
    startPeer({}, scripted);
  }
  startAgent();
  ASSERT_TRUE(expectLine(retryLine));
  testsupport::PeakGrowth growth(agent_->pid());

  const std::size_t hostile = c.dial == Dial::enrollment ? 1 : 2;
  expectEndedWithin(hostile, c.limit, c.name);
  EXPECT_TRUE(expectLine(retryLine, 2s));
  expectPeakWithinLimit(growth, c.name);

  EXPECT_TRUE(peer_->waitForRequest(hostile + 1, prompt)) << "no attempt after the hostile one";
  EXPECT_TRUE(expectLine(connectedLine));
  stopAgent();
}

INSTANTIATE_TEST_SUITE_P(Answers, HostileAnswer, ::testing::ValuesIn(answerCases),
                         [](const ::testing::TestParamInfo<answerCase>& info) {
                           return std::string(info.param.name);
                         });

// Several forwards whose data channels are refused with a body of 8 MB
// each, all at once, beside a forward that keeps relaying.
TEST_F(HostileAgentTest, DataChannelsRefusedWithEightMegabyteBodiesAtOnce) {
  constexpr int refused = 4;
  const std::string head = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 8388608\r\n\r\n";
  startPeer({}, {}, [head](const PeerRequest& r, int) {
    if (!r.header("X-Session-Id").starts_with("refused-")) return PeerReply::upgrade();
    return PeerReply::bytes({head, std::string(65536, 'r'), head.size() + (8u << 20), 65536});
  });
  auto live = startRelaying();
  ASSERT_TRUE(live);

  const std::size_t first = peer_->exchanges().size();
  for (int i = 0; i < refused; ++i) {
    ASSERT_TRUE(sendOpen(live->control, "refused-" + std::to_string(i)));
  }
  for (int i = 0; i < refused; ++i) {
    ASSERT_TRUE(peer_->waitForRequest(first + i, prompt)) << "data dial " << i << " never came";
    expectEndedWithin(first + i, attemptLimit, "refused data channel " + std::to_string(i));
  }
  for (int i = 0; i < refused; ++i) {
    EXPECT_TRUE(expectLine("Forward failed: relay data connection failed: "));
  }
  expectPeakWithinLimit(live->growth, "four 8 MB refusals at once");

  EXPECT_TRUE(echoes(live->kept, "still relaying"));
  EXPECT_EQ(agent_->transcript().find(retryLine), std::string::npos) << "the session ended";
  stopAgent();
}

TEST_F(HostileAgentTest, SessionIdentifierWithALineBreakIsRefusedBeforeAnyDial) {
  startPeer();
  auto live = startRelaying();
  ASSERT_TRUE(live);
  const std::size_t exchanges = peer_->exchanges().size();
  const std::size_t local = echo_->accepted();

  const auto sent = PeerClock::now();
  ASSERT_TRUE(sendOpen(live->control, "split\r\nX-Injected: 1"));
  ASSERT_TRUE(expectLine("Forward failed: relay data connection failed: invalid session header"));
  EXPECT_LE(PeerClock::now() - sent, 1s);
  // The forward fails before it dials, so anything dialled would be here by now.
  EXPECT_EQ(peer_->exchanges().size(), exchanges) << "a data channel was dialled";
  EXPECT_EQ(echo_->accepted(), local) << "the local service was dialled";
  expectPeakWithinLimit(live->growth, "line break in a session identifier");

  EXPECT_TRUE(echoes(live->kept, "still relaying"));
  EXPECT_TRUE(openRelay(live->control, "after"));
  stopAgent();
}

TEST_F(HostileAgentTest, DeviceIdentifierWithALineFeedAndAnEscapeIsLoggedEscaped) {
  startPeer([](const PeerRequest& r, int nth) {
    if (nth == 0) return PeerReply::answer(HttpResponse(503, "not now"));
    return enrollment(r, "dev\nice\x1b[31m");
  });
  startAgent();
  ASSERT_TRUE(expectLine(retryLine));
  testsupport::PeakGrowth growth(agent_->pid());

  auto line = agent_->waitForLine(connectedLine, prompt);
  ASSERT_TRUE(line) << "the agent did not connect";
  EXPECT_EQ(testsupport::LogMessage(*line), "Agent connected: dev\\x0aice\\x1b[31m");
  EXPECT_EQ(agent_->transcript().find('\x1b'), std::string::npos) << "a raw escape reached the log";
  ASSERT_TRUE(acceptControl());
  expectPeakWithinLimit(growth, "device identifier with a line feed and an escape");
  stopAgent();
}

}  // namespace
}  // namespace kestrel::hostile
