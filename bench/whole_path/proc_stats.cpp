/*
 * Takes figures about a process from /proc, opening the files afresh on each call and keeping
 * nothing between calls. statFields splits a stat line for both the CPU reader and the walk from
 * parents to children, and a Watch with `tree` set adds up the CPU reader's results over that
 * walk. A process may exit between two reads, so a file that cannot be read gives nullopt or -1,
 * or is left out of a sum.
 */
#include "proc_stats.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace kestrel::bench {
namespace {

// The fields of /proc/PID/stat after the command name, which may itself
// hold spaces and parentheses: fields[0] is the state (field 3 of proc(5)).
std::optional<std::vector<std::string>> statFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // Searching from the right finds the parenthesis that closes the name: in "7 (a) b) S 1" the
  // first one would make "b)" the state.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // Index 12, the stime, is the highest that callers use.
  if (fields.size() < 13) return std::nullopt;
  return fields;
}

}  // namespace

std::optional<double> cpuSeconds(pid_t pid) {
  auto f = statFields(pid);
  if (!f) return std::nullopt;
  // utime and stime are fields 14 and 15.
  const double ticks =
      std::strtod((*f)[11].c_str(), nullptr) + std::strtod((*f)[12].c_str(), nullptr);
  // At 100 ticks per second, a utime of 250 and a stime of 50 give 3.0 seconds.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::optional<double> cpuSeconds(const Watch& w) {
  if (!w.tree) return cpuSeconds(w.pid);
  // Stays empty until one process could be read, which keeps "all gone" apart from zero seconds.
  std::optional<double> total;
  for (pid_t p : descendantsAndSelf(w.pid)) {
    if (auto s = cpuSeconds(p)) total = total.value_or(0) + *s;
  }
  return total;
}

std::vector<pid_t> descendantsAndSelf(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      // Names that are not wholly a number, such as "self" or "..", are not processes.
      if (*end != '\0' || pid <= 0) continue;
      if (auto f = statFields(static_cast<pid_t>(pid))) {
        // Field 1 after the name is the parent's pid, so the map leads from a parent to its
        // children.
        children.emplace(static_cast<pid_t>(std::strtol((*f)[1].c_str(), nullptr, 10)),
                         static_cast<pid_t>(pid));
      }
    }
    ::closedir(d);
  }
  std::vector<pid_t> out{root};
  // The list grows while it is walked, hence an index and not iterators, which push_back could
  // invalidate. With 11 and 12 under root 10, and 13 under 11, it ends up holding all four.
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto [from, to] = children.equal_range(out[i]);
    for (auto it = from; it != to; ++it) out.push_back(it->second);
  }
  return out;
}

std::optional<Memory> memoryOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!in) return std::nullopt;
  Memory m;
  bool any = false;
  const std::pair<const char*, long Memory::*> keys[] = {
      {"Rss:", &Memory::rssKiB},
      {"Pss:", &Memory::pssKiB},
      {"Pss_Anon:", &Memory::pssAnonKiB},
      {"Pss_File:", &Memory::pssFileKiB},
      {"Anonymous:", &Memory::anonymousKiB},
  };
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    long kib = 0;
    // The heading line with the address range has no number in second place and is dropped here.
    if (!(fields >> key >> kib)) continue;
    for (const auto& [name, field] : keys) {
      if (key == name) {
        m.*field = kib;
        any = true;
      }
    }
  }
  // A file that opens but yields none of the keys must not pass for a process using 0 KiB.
  if (!any) return std::nullopt;
  return m;
}

std::optional<long long> contextSwitches(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  if (d == nullptr) return std::nullopt;
  long long total = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // A thread that has exited since readdir leaves a stream that fails to open and adds nothing.
    std::ifstream in(tasks + "/" + e->d_name + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") ||
          line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::strtoll(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
  }
  ::closedir(d);
  return total;
}

int openDescriptors(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    // Skips "." and "..". For the calling process itself, the count includes the descriptor that
    // opendir holds.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace kestrel::bench
