// The agent and the reference cloud as built programs with tinyproxy between
// them: every connection to the cloud is one CONNECT through the proxy, and
// a proxy's refusal is an attempt the agent retries, never a stop.
#include "end_to_end.hpp"
#include "kestrel/state_files.hpp"
#include "testsupport/tinyproxy.hpp"

namespace kestrel::endtoend {
namespace {

using testsupport::NotifySocket;
using testsupport::tinyproxy;

constexpr const char* password = "s3cret9";  // written %733cret9 in the URL

struct proxyCase {
  const char* name;
  const char* userInfo;   // of the agent's proxy URL
  const char* cloudHost;  // of the agent's cloud URL
  bool auth;              // the proxy asks for kestrel and the password
  bool portAllowed;       // the proxy may CONNECT to the cloud's port
  int refusal;            // the proxy's status to the agent; 0: a tunnel
};

void PrintTo(const proxyCase& c, std::ostream* out) { *out << c.name; }

class ProxyEndToEnd : public EndToEnd, public ::testing::WithParamInterface<proxyCase> {
 protected:
  // Replaces the setup of EndToEnd: the cloud's init writes the proxy into
  // the agent's provisioning file, and tinyproxy runs before anything else.
  void SetUp() override {
    if (!tinyproxy::installed()) {
      GTEST_SKIP() << "tinyproxy is not installed (" << testsupport::tinyproxyBinary
                   << ", Debian package tinyproxy-bin)";
    }
    const proxyCase& c = GetParam();
    cloudPort = testsupport::UnusedLoopbackPort();
    testsupport::tinyproxyOptions options;
    options.connectPorts = {c.portAllowed ? cloudPort : std::uint16_t{1}};
    if (c.auth) {
      options.user = "kestrel";
      options.password = password;
    }
    std::string why;
    proxy = tinyproxy::start(dir.path(), options, why);
    ASSERT_TRUE(proxy) << why;

    proxyUrl =
        "http://" + std::string(c.userInfo) + "127.0.0.1:" + std::to_string(proxy->port()) + "/";
    auto init = RunCommand(cloudBinary,
                           {"init", dir.path(), "--port", std::to_string(cloudPort),
                            "--service-port", std::to_string(service.port()), "--proxy", proxyUrl},
                           60s);
    ASSERT_TRUE(init.status && ExitedWith(*init.status, 0)) << init.output;
    std::string config = testsupport::ReadText(dir.file("agent.json"));
    ASSERT_TRUE(config.ends_with(R"(,"proxyUrl":")" + proxyUrl + "\"}")) << config;
    const std::string numeric = "\"https://127.0.0.1:";
    ASSERT_NE(config.find(numeric), std::string::npos) << config;
    config.replace(config.find(numeric), numeric.size(),
                   "\"https://" + std::string(c.cloudHost) + ":");
    testsupport::WriteText(dir.file("agent.json"), config);
  }

  std::uint16_t cloudPort = 0;
  std::string proxyUrl;
  std::unique_ptr<tinyproxy> proxy;
};

using ProxyRelay = ProxyEndToEnd;

TEST_P(ProxyRelay, EveryConnectionToTheCloudIsOneConnectThroughTheProxy) {
  const proxyCase& c = GetParam();
  startCloud();
  startAgent();
  auto client = relayClient();
  ASSERT_TRUE(client);
  const std::string data = randomBytes(256 << 10);
  EXPECT_TRUE(client->roundTrip(data) == data) << "the echo differs from what was sent";
  EXPECT_TRUE(cloud->waitForLine("Heartbeat from device ", 15s)) << cloud->transcript();

  // Enrollment, the control channel and the one data channel, each asking
  // for the cloud by the name in the cloud URL.
  const std::string request =
      "CONNECT " + std::string(c.cloudHost) + ":" + std::to_string(cloudPort) + " HTTP/1.1";
  EXPECT_EQ(proxy->connects(), std::vector<std::string>(3, request)) << proxy->log();
  // Enrollment rewrote the file: the token is gone, the proxy key kept its text.
  const std::string config = testsupport::ReadText(dir.file("agent.json"));
  EXPECT_EQ(config.find("bootstrapToken"), std::string::npos) << config;
  EXPECT_TRUE(config.ends_with(R"(,"proxyUrl":")" + proxyUrl + "\"}")) << config;

  agent->signal(SIGTERM);
  std::string rest;
  auto status = agent->finish(10s, rest);
  ASSERT_TRUE(status && ExitedWith(*status, 0)) << agent->transcript();
  EXPECT_EQ(agent->transcript().find(password), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Tunnels, ProxyRelay,
    ::testing::Values(proxyCase{"CloudNamedLocalhost", "", "localhost", false, true, 0},
                      proxyCase{"BasicCredentials", "kestrel:%733cret9@", "127.0.0.1", true, true,
                                0}),
    [](const ::testing::TestParamInfo<proxyCase>& info) { return std::string(info.param.name); });

using ProxyRefusal = ProxyEndToEnd;

TEST_P(ProxyRefusal, IsAnAttemptThatFailedAndIsRetried) {
  const proxyCase& c = GetParam();
  NotifySocket manager(NotifySocket::kind::path, dir.path());
  startCloud();
  startAgentNotifying(manager.address());
  const std::string last = "; last attempt: proxy returned " + std::to_string(c.refusal);
  ASSERT_TRUE(manager.waitFor("STATUS=Retrying in 1s" + last, 15s)) << manager.transcript();
  EXPECT_TRUE(manager.waitFor("STATUS=Retrying in 2s" + last, 15s)) << manager.transcript();
  EXPECT_EQ(testsupport::ModeOf(stateFile(stateFiles::stopMarker)), -1);
  EXPECT_EQ(testsupport::ModeOf(stateFile(stateFiles::identity)), -1);

  agent->signal(SIGTERM);
  std::string rest;
  auto status = agent->finish(10s, rest);
  ASSERT_TRUE(status && ExitedWith(*status, 0)) << agent->transcript();
  EXPECT_EQ(agent->transcript().find("3cret9"), std::string::npos) << agent->transcript();
  EXPECT_EQ(manager.transcript().find("3cret9"), std::string::npos) << manager.transcript();
  EXPECT_EQ(manager.transcript().find("wrong"), std::string::npos) << manager.transcript();
  EXPECT_GE(proxy->connects().size(), 2u) << proxy->log();
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ProxyRefusal,
    ::testing::Values(proxyCase{"WrongPassword401", "kestrel:wrong@", "127.0.0.1", true, true, 401},
                      proxyCase{"RefusedPort403", "", "127.0.0.1", false, false, 403},
                      proxyCase{"NoCredentials407", "", "127.0.0.1", true, true, 407}),
    [](const ::testing::TestParamInfo<proxyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrel::endtoend
