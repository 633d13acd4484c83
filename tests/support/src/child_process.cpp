// Child processes for tests that run the built programs.
#include "testsupport/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <stdexcept>
#include <utility>

namespace kestrel::testsupport {

ChildProcess::ChildProcess(const std::string& binary, const std::vector<std::string>& args,
                           const std::string& workDir, capture what) {
  int fds[2];
  // The pipe's own descriptors vanish at exec, while the copies dup2 makes lack the flag and stay
  // open in the program.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Built before fork: the child may only make async-signal-safe calls.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // execv needs the null at the end. The pointers borrow from binary and args, which outlive the
  // fork.
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    // With both captured, stdout and stderr share one pipe and arrive mixed in write order.
    if (what == capture::both) {
      ::dup2(fds[1], STDOUT_FILENO);
    } else {
      int devNull = ::open("/dev/null", O_WRONLY);
      ::dup2(devNull, STDOUT_FILENO);
    }
    // The directory changes before execv, so a relative binary path is resolved from workDir. A
    // failed chdir or exec shows up as exit code 127; _exit skips the parent's exit handlers,
    // which the child inherited.
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(127);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The write end is closed in the parent, as otherwise reads here would never see end of file.
  output_ = fds[0];
}

// A child that finish has not collected is killed and waited for, so no process or zombie is left
// behind.
ChildProcess::~ChildProcess() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(output_);
}

void ChildProcess::signal(int sig) {
  // Once reaped, the pid may belong to another process.
  if (!reaped_) ::kill(pid_, sig);
}

// With "a\nb" buffered this returns "a" and keeps "b". A last line without a newline is never
// returned here; finish hands it over.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      transcript_ += line + "\n";
      return line;
    }
    if (eof_ || !fill(deadline)) return std::nullopt;
  }
}

// Lines without the text are consumed, though they stay in the transcript. All the reads share one
// deadline.
std::optional<std::string> ChildProcess::waitForLine(const std::string& text,
                                                     std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::nullopt;
    auto line = readLine(left);
    if (!line) return std::nullopt;
    if (line->find(text) != std::string::npos) return line;
  }
}

// Waits for end of output first, then reaps. The limit covers just the output, not the waitpid.
// rest receives what readLine has not taken and is left alone on a timeout; the result is a raw
// wait status, as ExitedWith expects.
std::optional<int> ChildProcess::finish(std::chrono::milliseconds within, std::string& rest) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!eof_) {
    if (!fill(deadline)) return std::nullopt;
  }
  rest = std::exchange(buffered_, {});
  transcript_ += rest;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  reaped_ = true;
  return status;
}

// Reads what is available; false when the deadline passed first.
bool ChildProcess::fill(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds(0)) return false;
  pollfd p{output_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(left.count()));
  // An interrupted poll counts as progress, so the caller loops and tries again with the time
  // left.
  if (ready <= 0) return ready < 0 && errno == EINTR;
  char buf[4096];
  ssize_t n = ::read(output_, buf, sizeof buf);
  // End of file and a read error both end the output.
  if (n <= 0) {
    eof_ = true;
  } else {
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

CommandResult RunCommand(const std::string& binary, const std::vector<std::string>& args,
                         std::chrono::milliseconds within) {
  // On a timeout the status is empty, no output is returned, and this object's destructor kills
  // the child.
  ChildProcess child(binary, args, "", ChildProcess::capture::both);
  CommandResult result;
  result.status = child.finish(within, result.output);
  return result;
}

bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

std::string LastLine(const std::string& text) {
  std::string trimmed = text;
  if (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  // Without a newline rfind gives npos, and adding 1 wraps to 0, so the whole text is returned.
  // "a\nb\n" gives "b".
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

std::optional<std::string> LogMessage(const std::string& line) {
  static const std::regex stamped(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, stamped)) return std::nullopt;
  return m[1].str();
}

}  // namespace kestrel::testsupport
