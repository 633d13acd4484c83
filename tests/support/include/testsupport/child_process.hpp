// A program run as a child process with its output on a pipe, read line by
// line with deadlines; the child is killed and reaped when the owner ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::testsupport {

class ChildProcess {
 public:
  // Which of the child's outputs go to the pipe; the other goes to /dev/null.
  enum class capture { standardError, both };

  ChildProcess(const std::string& binary, const std::vector<std::string>& args,
               const std::string& workDir = "", capture what = capture::standardError);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  void signal(int sig);

  // The next whole line, without its line feed; nullopt at end of output or
  // when the deadline passes first.
  std::optional<std::string> readLine(std::chrono::milliseconds within);

  // Reads lines until one contains text and returns it; nullopt at end of
  // output or when the deadline passes first.
  std::optional<std::string> waitForLine(const std::string& text, std::chrono::milliseconds within);

  // Everything written until the process closes its output, and its wait
  // status; nullopt when it did not end within the bound.
  std::optional<int> finish(std::chrono::milliseconds within, std::string& rest);

  // Every line read so far, for failure messages.
  const std::string& transcript() const { return transcript_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int output_ = -1;
  std::string buffered_;
  std::string transcript_;
  bool eof_ = false;
  bool reaped_ = false;
};

// Runs a program to its end and returns its wait status and all it wrote;
// nullopt status when it did not end within the bound (it is then killed).
struct CommandResult {
  std::optional<int> status;
  std::string output;
};
CommandResult RunCommand(const std::string& binary, const std::vector<std::string>& args,
                         std::chrono::milliseconds within);

bool ExitedWith(int status, int code);

// The last line of text, without its line feed.
std::string LastLine(const std::string& text);

// The message of a "YYYY/MM/DD HH:MM:SS message" log line, or nullopt when
// the line has another form.
std::optional<std::string> LogMessage(const std::string& line);

}  // namespace kestrel::testsupport
