// Runs the built agent binary as a child process and watches its standard
// error, exit status and files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "kestrel/options.hpp"
#include "temp_dir.hpp"

using namespace std::chrono_literals;

namespace kestrel {
namespace {

using testing::modeOf;
using testing::writeText;

const std::string agentBinary = KESTREL_BINARY;

// One run of the agent with its standard error on a pipe.
class agentProcess {
 public:
  explicit agentProcess(const std::vector<std::string>& args, const std::string& workDir = "") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDERR_FILENO);
      int devNull = ::open("/dev/null", O_WRONLY);
      ::dup2(devNull, STDOUT_FILENO);
      if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(127);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(agentBinary.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(agentBinary.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    stderr_ = fds[0];
  }
  agentProcess(const agentProcess&) = delete;
  agentProcess& operator=(const agentProcess&) = delete;
  ~agentProcess() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stderr_);
  }

  void signal(int sig) { ::kill(pid_, sig); }

  // The next whole line, without its line feed; nullopt at end of output or
  // when the deadline passes first.
  std::optional<std::string> readLine(std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      if (eof_ || !fill(deadline)) return std::nullopt;
    }
  }

  // Everything written until the process closes standard error, and its
  // wait status; nullopt when it did not end within the bound.
  std::optional<int> finish(std::chrono::milliseconds within, std::string& rest) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (!eof_) {
      if (!fill(deadline)) return std::nullopt;
    }
    rest = std::exchange(buffered_, {});
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  // Reads what is available; false when the deadline passed first.
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{stderr_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) return ready < 0 && errno == EINTR;
    char buf[4096];
    ssize_t n = ::read(stderr_, buf, sizeof buf);
    if (n <= 0) {
      eof_ = true;
    } else {
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  pid_t pid_ = -1;
  int stderr_ = -1;
  std::string buffered_;
  bool eof_ = false;
  bool reaped_ = false;
};

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

std::string lastLine(const std::string& text) {
  std::string trimmed = text;
  if (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");

// The message of a log line, or nullopt when the line is not date, time, message.
std::optional<std::string> logMessage(const std::string& line) {
  std::smatch m;
  if (!std::regex_match(line, m, stamped)) return std::nullopt;
  return m[1].str();
}

// A loopback port nobody listens on.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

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
    testing::tempDir dir;
    agentProcess agent(c.args, dir.path());
    std::string out;
    auto status = agent.finish(10s, out);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(exitedWith(*status, c.status)) << *status;
    EXPECT_EQ(out, c.line + usageText(agentBinary));
    // Nothing was touched: not even the default state directory.
    EXPECT_EQ(modeOf(dir.file(".local")), -1);
  }
}

TEST(Process, WithoutArgumentsUsesDefaultPathsBelowWorkingDirectory) {
  testing::tempDir dir;
  agentProcess agent({}, dir.path());
  std::string out;
  auto status = agent.finish(10s, out);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(exitedWith(*status, 1)) << *status;
  auto message = logMessage(lastLine(out));
  ASSERT_TRUE(message.has_value()) << out;
  EXPECT_NE(message->find(".local/demo/agent.json"), std::string::npos) << *message;
  EXPECT_EQ(modeOf(dir.file(".local/demo/agent")), 0700);
}

TEST(Process, StopMarkerWithoutResumeEndsWithStatusOneAndTheStopLine) {
  testing::tempDir dir;
  const std::string state = dir.file("state");
  std::filesystem::create_directories(state);
  ::chmod(state.c_str(), 0755);
  writeText(state + "/stopped.json", "{}");
  agentProcess agent({"-state", state, "-config", dir.file("missing.json")});
  std::string out;
  auto status = agent.finish(10s, out);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(exitedWith(*status, 1)) << *status;
  EXPECT_EQ(logMessage(lastLine(out)),
            std::optional<std::string>(
                "Agent stopped; administrator authorization and explicit resume required"))
      << out;
  EXPECT_EQ(modeOf(state), 0700);
}

TEST(Process, RetriesWithBackoffAndEndsWithStatusZeroOnSigterm) {
  testing::tempDir dir;
  const std::string config = dir.file("agent.json");
  writeText(config,
            R"({"serialNumber":"SN1","bootstrapToken":"tok","cloudUrl":"https://127.0.0.1:)" +
                std::to_string(closedPort()) + R"(","targets":{"web":8080}})");
  agentProcess agent({"-config", config, "-state", dir.file("state")});
  // 1 s and 2 s plus jitter apart; the bound leaves room for a busy machine.
  for (const char* want :
       {"Connection interrupted; retrying in 1s", "Connection interrupted; retrying in 2s"}) {
    auto line = agent.readLine(10s);
    ASSERT_TRUE(line.has_value()) << "no line: " << want;
    EXPECT_EQ(logMessage(*line), std::optional<std::string>(want)) << *line;
  }
  auto signalled = std::chrono::steady_clock::now();
  agent.signal(SIGTERM);
  agent.signal(SIGTERM);
  std::string rest;
  auto status = agent.finish(5s, rest);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1s);
  EXPECT_TRUE(exitedWith(*status, 0)) << *status;
  EXPECT_EQ(rest, "");
}

}  // namespace
}  // namespace kestrel
