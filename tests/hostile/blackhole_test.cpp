// A control connection whose packets are dropped mid-session, neither
// acknowledged nor refused: the agent gives it up and says so within a
// minute (a heartbeat within 10 s, then 45 s of unacknowledged data), inside
// a network namespace of the test's own where a firewall rule drops them.
#include <unistd.h>

#include <string>

#include "agent_fixture.hpp"

namespace kestrel::hostile {
namespace {

// Drops every packet to or from a TCP port of the namespace's loopback, with
// nft or, failing that, iptables.
class packetDrop {
 public:
  // Empty when neither tool is installed.
  static std::string tool() {
    for (const char* path :
         {"/usr/sbin/nft", "/sbin/nft", "/usr/sbin/iptables", "/sbin/iptables"}) {
      if (::access(path, X_OK) == 0) return path;
    }
    return {};
  }

  // Runs the tool; its output when it failed.
  static std::optional<std::string> run(const std::vector<std::string>& args) {
    auto done = testsupport::RunCommand(tool(), args, 10s);
    if (done.status && testsupport::ExitedWith(*done.status, 0)) return std::nullopt;
    return done.output.empty() ? std::string("failed") : done.output;
  }

  static std::optional<std::string> set(std::uint16_t port, bool on) {
    const std::string p = std::to_string(port);
    if (tool().ends_with("nft")) {
      if (!on) return run({"delete", "table", "inet", "kestrel_blackhole"});
      return run(
          {"add table inet kestrel_blackhole; "
           "add chain inet kestrel_blackhole input "
           "{ type filter hook input priority 0; policy accept; }; "
           "add rule inet kestrel_blackhole input tcp dport " +
           p +
           " drop; "
           "add rule inet kestrel_blackhole input tcp sport " +
           p + " drop"});
    }
    const std::string op = on ? "-A" : "-D";
    if (auto failed = run({op, "INPUT", "-p", "tcp", "--dport", p, "-j", "DROP"})) return failed;
    return run({op, "INPUT", "-p", "tcp", "--sport", p, "-j", "DROP"});
  }
};

TEST_F(HostileAgentTest, BlackholedControlConnectionIsGivenUpWithinAMinute) {
  std::string why;
  auto ns = testsupport::NetworkNamespace::enter(why);
  if (!ns) GTEST_SKIP() << why;
  if (packetDrop::tool().empty()) {
    GTEST_SKIP() << "neither nft nor iptables is installed (Debian package nftables)";
  }
  startPeer();
  startAgent();
  auto control = acceptControl();
  ASSERT_TRUE(control);
  ASSERT_TRUE(expectLine(connectedLine));
  EXPECT_EQ(testsupport::UserTimeoutOfConnection(agent_->pid(), peer_->port()), 45000)
      << "TCP_USER_TIMEOUT of the agent's control connection";
  testsupport::PeakGrowth growth(agent_->pid());

  auto failed = packetDrop::set(peer_->port(), true);
  ASSERT_FALSE(failed) << "cannot drop packets: " << *failed;
  const auto from = PeerClock::now();
  auto line = agent_->waitForLine(retryLine, 75s);
  const auto took = PeerClock::now() - from;
  ASSERT_TRUE(line) << "the agent did not give up the blackholed connection in 75 s";
  std::printf("blackhole: the retry line came %.1f s after the packets were dropped\n",
              std::chrono::duration<double>(took).count());
  EXPECT_LE(took, 60s);
  expectPeakWithinLimit(growth, "blackholed control connection");

  failed = packetDrop::set(peer_->port(), false);
  ASSERT_FALSE(failed) << "cannot let packets through again: " << *failed;
  EXPECT_TRUE(acceptControl()) << "the agent did not come back";
  stopAgent();
}

}  // namespace
}  // namespace kestrel::hostile
