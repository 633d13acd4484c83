// The agent under a stand-in for the service manager, against the reference
// cloud: the status line follows the control connection, the count of open
// forwards and a stop for good.
#include "end_to_end.hpp"

namespace kestrel::endtoend {
namespace {

using testsupport::NotifySocket;

TEST_F(EndToEnd, StatusFollowsTheConnectionItsForwardsAndTheStop) {
  NotifySocket manager(NotifySocket::kind::path, dir.path());
  startCloud();
  startAgentNotifying(manager.address());
  std::uint16_t port = waitConnected();
  ASSERT_NE(port, 0);
  const std::string& log = agent->transcript();
  const auto at = log.find("Agent connected: ") + 17;
  const std::string connected = "STATUS=Connected as " + log.substr(at, log.find('\n', at) - at);

  ASSERT_TRUE(manager.waitFor(connected + "; 0 forwards open", 10s)) << manager.transcript();
  EXPECT_EQ(manager.transcript().rfind("READY=1\n--\n", 0), 0u) << manager.transcript();
  {
    clientConnection client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(client.roundTrip("ping"), "ping");
    // Within the window that spaces the counts, and then some.
    EXPECT_TRUE(manager.waitFor(connected + "; 1 forward open", 5s)) << manager.transcript();
  }
  EXPECT_TRUE(manager.waitFor(connected + "; 0 forwards open", 5s)) << manager.transcript();

  auto sent = operatorCommand({"disable", dir.path()});
  ASSERT_TRUE(sent.status && ExitedWith(*sent.status, 0)) << sent.output;
  auto [status, message] = agentEnds();
  EXPECT_TRUE(ExitedWith(status, 1)) << status;
  EXPECT_TRUE(manager.waitFor("STATUS=Stopped for good: disable", 5s)) << manager.transcript();
}

}  // namespace
}  // namespace kestrel::endtoend
