// The agent binary behind a hostile HTTP proxy: an answer to CONNECT that
// refuses, one that trickles, one with endless headers. Every attempt ends
// within its limit plus a second, the agent's peak memory grows by at most
// 4 MiB, and the agent goes on trying.
#include <string>

#include "agent_fixture.hpp"

namespace kestrel::hostile {
namespace {

using testsupport::endlessBytes;

// The enrollment exchange, CONNECT included, is bounded by 10 seconds.
constexpr std::chrono::seconds attemptLimit{10};

const std::string refusal = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";

struct proxyCase {
  const char* name;
  ByteScript answer;
};

void PrintTo(const proxyCase& c, std::ostream* out) { *out << c.name; }

const proxyCase proxyCases[] = {
    {"Refuses502", ByteScript{refusal}},
    {"TricklesItsAnswerOneByteASecond",
     ByteScript{"HTTP/1.1 200 Connection established\r\nX-Slow: y\r\n\r\n",
                {},
                0,
                1,
                std::chrono::seconds(1)}},
    {"SendsEndlessHeaders", ByteScript{"HTTP/1.1 200 Connection established\r\n",
                                       "X-Pad: " + std::string(1000, 'p') + "\r\n", endlessBytes}},
};

class HostileProxy : public HostileAgentTest, public ::testing::WithParamInterface<proxyCase> {};

// The first attempt is refused plainly, so the measure starts from an agent
// that has been through one CONNECT already; the second gets the hostile
// answer, and the third must come.
TEST_P(HostileProxy, AttemptEndsInTimeWithinBoundedMemoryAndTheAgentRetries) {
  const proxyCase& c = GetParam();
  auto started = testsupport::HostilePeer::startPlain([answer = c.answer](const PeerRequest& r) {
    return PeerReply::bytes(r.index == 1 ? answer : ByteScript{refusal});
  });
  ASSERT_TRUE(started) << started.error().message();
  peer_ = std::move(*started);
  // A cloud name only the proxy could resolve: the agent looks up the proxy alone.
  writeConfig("https://cloud.kestrel.test:8443", 8080);
  std::string config = testsupport::ReadText(dir_.file("agent.json"));
  config.back() = ',';
  config += "\"proxyUrl\":\"http://u:pass-word@127.0.0.1:" + std::to_string(peer_->port()) + "\"}";
  testsupport::WriteText(dir_.file("agent.json"), config);

  startAgent();
  ASSERT_TRUE(expectLine(retryLine));
  testsupport::PeakGrowth growth(agent_->pid());
  auto first = peer_->waitForRequest(0, prompt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->request.method, "CONNECT");
  EXPECT_EQ(first->request.target, "cloud.kestrel.test:8443");
  EXPECT_EQ(first->request.header("Proxy-Authorization"), "Basic dTpwYXNzLXdvcmQ=");

  ASSERT_TRUE(peer_->waitForRequest(1, 5s)) << "no second attempt";
  expectEndedWithin(1, attemptLimit, c.name);
  EXPECT_TRUE(expectLine(retryLine, 2s));
  expectPeakWithinLimit(growth, c.name);
  EXPECT_TRUE(peer_->waitForRequest(2, prompt)) << "no attempt after the hostile one";
  EXPECT_EQ(agent_->transcript().find("pass-word"), std::string::npos);
  EXPECT_EQ(testsupport::ModeOf(dir_.file("state/stopped.json")), -1);
  stopAgent();
}

INSTANTIATE_TEST_SUITE_P(Answers, HostileProxy, ::testing::ValuesIn(proxyCases),
                         [](const ::testing::TestParamInfo<proxyCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kestrel::hostile
