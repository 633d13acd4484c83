#include "link/memory.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace kestrel::link {
namespace {

// Kilobytes of one "Name:   N kB" line of /proc/self/status; -1 when absent.
long statusKiB(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

TEST(Memory, ProgramCodeLeavesMemoryAndTheProgramRunsOn) {
  const long before = statusKiB("RssFile");
  ASSERT_GT(before, 0);
  releaseProgramCode();
  // This test program's code is mapped by this process alone, so most of it
  // goes; what runs next comes back on demand.
  EXPECT_LT(statusKiB("RssFile"), before);
  releaseFreeMemory();
  EXPECT_GT(statusKiB("VmRSS"), 0);
}

}  // namespace
}  // namespace kestrel::link
