// An exception that escapes one of the agent's tasks ends the real process
// with one log line naming it and exit status 70 (EX_SOFTWARE), and nothing
// after it: a status the unit restarts after, unlike the 1 of a stop for good.
#include <sysexits.h>

#include "end_to_end.hpp"

namespace kestrel::endtoend {
namespace {

const std::string faultyBinary = KESTREL_FAULTY_BINARY;

struct faultCase {
  const char* task;
  const char* line;    // the last message of the process
  bool throughARelay;  // the task starts only when a client uses an exposed port
};

void PrintTo(const faultCase& c, std::ostream* out) { *out << c.task; }

class EndToEndFault : public EndToEnd, public ::testing::WithParamInterface<faultCase> {};

TEST_P(EndToEndFault, EndsTheProcessWithOneLineAndStatusSoftware) {
  const faultCase& c = GetParam();
  startCloud();
  startAgent(false, faultyBinary, {c.task});
  std::unique_ptr<clientConnection> client;
  if (c.throughARelay) {
    client = relayClient();
    ASSERT_TRUE(client);
  }
  auto [status, message] = agentEnds();
  EXPECT_TRUE(ExitedWith(status, EX_SOFTWARE)) << status << "\n" << agent->transcript();
  EXPECT_EQ(message, c.line) << agent->transcript();
  EXPECT_EQ(agent->transcript().find("unexpected exception"),
            agent->transcript().rfind("unexpected exception"))
      << agent->transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Tasks, EndToEndFault,
    ::testing::Values(
        faultCase{"heartbeat",
                  "unexpected exception std::runtime_error: injected heartbeat failure", false},
        faultCase{"forward", "unexpected exception std::bad_alloc: std::bad_alloc", true}),
    [](const ::testing::TestParamInfo<faultCase>& info) { return std::string(info.param.task); });

}  // namespace
}  // namespace kestrel::endtoend
