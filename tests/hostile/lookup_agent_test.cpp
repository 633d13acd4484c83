// SIGTERM ends the agent binary within 2 seconds while it waits on a name
// lookup that never answers: inside namespaces of the test's own, the
// resolver configuration names a DNS server on the loopback that reads every
// query and answers none.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "agent_fixture.hpp"

namespace kestrel::hostile {
namespace {

TEST_F(HostileAgentTest, SigtermEndsTheAgentWhileANameLookupHangs) {
  std::string why;
  auto ns = testsupport::NetworkNamespace::enter(why);
  if (!ns) GTEST_SKIP() << why;
  if (::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/unshare (util-linux)";

  int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(dns, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(dns, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);

  testsupport::WriteText(dir_.file("resolv.conf"),
                         "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
  writeConfig("https://cloud.kestrel.test", 8080);
  // A mount namespace of the agent's own sees the configuration in place of
  // the system's.
  startAgent({"/usr/bin/unshare", "--mount", "--", "/bin/sh", "-c",
              "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", dir_.file("resolv.conf")});

  pollfd query{dns, POLLIN, 0};
  bool asked = ::poll(&query, 1, 15000) == 1;
  ::close(dns);
  ASSERT_TRUE(asked) << "the agent never asked the DNS server";

  const auto from = PeerClock::now();
  agent_->signal(SIGTERM);
  std::string rest;
  auto status = agent_->finish(10s, rest);
  const auto took = PeerClock::now() - from;
  ASSERT_TRUE(status) << "the agent still runs 10 s after SIGTERM";
  std::printf("hung lookup: the agent ended %.3f s after SIGTERM\n",
              std::chrono::duration<double>(took).count());
  EXPECT_LE(took, 2s);
  EXPECT_TRUE(testsupport::ExitedWith(*status, 0)) << "wait status " << *status;
}

}  // namespace
}  // namespace kestrel::hostile
