// Runs the built agent binary as a child process and watches its standard
// error, exit status and files.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kestrel/options.hpp"
#include "testsupport/child_process.hpp"
#include "testsupport/ports.hpp"
#include "testsupport/temp_dir.hpp"

using namespace std::chrono_literals;

namespace kestrel {
namespace {

using testsupport::ExitedWith;
using testsupport::LastLine;
using testsupport::LogMessage;
using testsupport::ModeOf;
using testsupport::WriteText;

const std::string agentBinary = KESTREL_BINARY;

// One run of the agent with its standard error on a pipe.
class agentProcess : public testsupport::ChildProcess {
 public:
  explicit agentProcess(const std::vector<std::string>& args, const std::string& workDir = "")
      : ChildProcess(agentBinary, args, workDir) {}
};

// Help ends parsing at once: "-nope" after "--help" is not reported, and the status is 0 instead
// of 2.
TEST(Process, CommandLineErrorsAndHelpEndBeforeAnythingElse) {
  const struct {
    std::vector<std::string> args;
    std::string line;
    int status;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope\n", 2},
      {{"-resume=maybe"}, "invalid boolean value \"maybe\" for -resume: parse error\n", 2},
      {{"-h"}, "", 0},
      {{"--help", "-nope"}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    testsupport::TempDir dir;
    agentProcess agent(c.args, dir.path());
    std::string out;
    auto status = agent.finish(10s, out);
    // finish gives no status when the process has not ended in time; stopping here keeps the next
    // line from reading an empty optional.
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(ExitedWith(*status, c.status)) << *status;
    // The whole output is compared, so a single log line besides the error and the usage text
    // would fail the case.
    EXPECT_EQ(out, c.line + usageText(agentBinary));
    // Nothing was touched: not even the default state directory.
    EXPECT_EQ(ModeOf(dir.file(".local")), -1);
  }
}

TEST(Process, WithoutArgumentsUsesDefaultPathsBelowWorkingDirectory) {
  testsupport::TempDir dir;
  agentProcess agent({}, dir.path());
  std::string out;
  auto status = agent.finish(10s, out);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(ExitedWith(*status, 1)) << *status;
  auto message = LogMessage(LastLine(out));
  ASSERT_TRUE(message.has_value()) << out;
  EXPECT_NE(message->find(".local/demo/agent.json"), std::string::npos) << *message;
  // The state directory is created, open to its owner only, even though the run fails on the
  // missing configuration.
  EXPECT_EQ(ModeOf(dir.file(".local/demo/agent")), 0700);
}

TEST(Process, StopMarkerWithoutResumeEndsWithStatusOneAndTheStopLine) {
  testsupport::TempDir dir;
  const std::string state = dir.file("state");
  std::filesystem::create_directories(state);
  ::chmod(state.c_str(), 0755);
  WriteText(state + "/stopped.json", "{}");
  // The configuration file does not exist, so the stop line as last message shows that the marker
  // decides the outcome and not the missing file.
  agentProcess agent({"-state", state, "-config", dir.file("missing.json")});
  std::string out;
  auto status = agent.finish(10s, out);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(ExitedWith(*status, 1)) << *status;
  EXPECT_EQ(LogMessage(LastLine(out)),
            std::optional<std::string>(
                "Agent stopped; administrator authorization and explicit resume required"))
      << out;
  // The directory was given mode 0755 above; the agent narrows an existing directory too, even in
  // a run that ends at the marker.
  EXPECT_EQ(ModeOf(state), 0700);
}

TEST(Process, RetriesWithBackoffAndEndsWithStatusZeroOnSigterm) {
  testsupport::TempDir dir;
  const std::string config = dir.file("agent.json");
  // The raw string is closed and reopened around each value that is known only at run time. The
  // URL points to an unused loopback port, so connection attempts fail without leaving the
  // machine.
  WriteText(config, R"({"serialNumber":"SN1","serialFile":")" + dir.file("serial") +
                        R"(","bootstrapToken":"tok","cloudUrl":"https://127.0.0.1:)" +
                        std::to_string(testsupport::UnusedLoopbackPort()) +
                        R"(","targets":{"web":8080}})");
  // Holds the same serial as the configuration, followed by a line feed.
  WriteText(dir.file("serial"), "SN1\n");
  agentProcess agent({"-config", config, "-state", dir.file("state")});
  // 1 s and 2 s plus jitter apart; the bound leaves room for a busy machine.
  for (const char* want :
       {"Connection interrupted; retrying in 1s", "Connection interrupted; retrying in 2s"}) {
    auto line = agent.readLine(10s);
    ASSERT_TRUE(line.has_value()) << "no line: " << want;
    EXPECT_EQ(LogMessage(*line), std::optional<std::string>(want)) << *line;
  }
  auto signalled = std::chrono::steady_clock::now();
  agent.signal(SIGTERM);
  // A repeated signal must not turn the orderly end into a death by signal; the status is still
  // expected to be 0.
  agent.signal(SIGTERM);
  std::string rest;
  auto status = agent.finish(5s, rest);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  // The second retry line has just announced a wait of at least 2 s, so ending within 1 s shows
  // that the signal cuts the wait short.
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1s);
  EXPECT_TRUE(ExitedWith(*status, 0)) << *status;
  // Nothing more is logged after the last retry line, neither another attempt nor a message about
  // the shutdown.
  EXPECT_EQ(rest, "");
}

}  // namespace
}  // namespace kestrel
