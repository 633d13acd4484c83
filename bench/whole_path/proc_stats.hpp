// What the benchmark reads about other processes from /proc: CPU time
// (utime + stime of /proc/PID/stat), memory (/proc/PID/smaps_rollup), open
// descriptors and context switches.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrel::bench {

// A process whose CPU time is reported under `name`; with `tree`, the time
// of all its descendants is added (sshd serves each connection in children).
struct Watch {
  std::string name;
  pid_t pid = 0;
  bool tree = false;
};

// CPU seconds (user + system) used so far; nullopt when the process is gone.
std::optional<double> cpuSeconds(pid_t pid);
std::optional<double> cpuSeconds(const Watch& w);

struct Memory {
  long rssKiB = 0;
  long pssKiB = 0;
  long pssAnonKiB = 0;
  long pssFileKiB = 0;
  long anonymousKiB = 0;
};
std::optional<Memory> memoryOf(pid_t pid);

// Context switches of all the process's threads so far, voluntary and
// involuntary (/proc/PID/task/*/status): each one is the process waking up
// (or being woken) once. nullopt when the process is gone.
std::optional<long long> contextSwitches(pid_t pid);

// Open descriptors of pid; -1 when they cannot be listed.
int openDescriptors(pid_t pid);

std::vector<pid_t> descendantsAndSelf(pid_t root);

}  // namespace kestrel::bench
