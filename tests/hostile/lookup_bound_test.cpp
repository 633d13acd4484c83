// Forty dials by name while every lookup hangs, through the system's own
// resolver: inside mount and network namespaces of the test's own, the
// resolver configuration names a DNS server on the loopback that reads every
// query and answers none. The lookups stay within the resolver's fixed
// number of threads, a dial that gave up keeps no descriptor, and once the
// lookups have given up too the process is back where it started.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "testsupport/child_process.hpp"
#include "testsupport/temp_dir.hpp"

using namespace std::chrono_literals;

namespace kestrel::hostile {
namespace {

constexpr const char* unshare = "/usr/bin/unshare";
constexpr int names = 4;
constexpr int dialsPerName = 10;
// The lookup threads of one resolver (link::LookupThreads::count).
constexpr long lookupThreads = 2;

std::map<std::string, double> figuresOf(const std::string& output) {
  std::map<std::string, double> out;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    try {
      out[line.substr(0, eq)] = std::stod(line.substr(eq + 1));
    } catch (const std::exception&) {
    }
  }
  return out;
}

TEST(HungLookups, StayWithinTheLookupThreadsAndLeaveNoDescriptorBehind) {
  if (::geteuid() != 0) GTEST_SKIP() << "mount and network namespaces need root";
  if (::access(unshare, X_OK) != 0) GTEST_SKIP() << "no /usr/bin/unshare (util-linux)";
  auto probe = testsupport::RunCommand(unshare, {"--mount", "--net", "--", "/bin/true"}, 10s);
  if (!probe.status || !testsupport::ExitedWith(*probe.status, 0)) {
    GTEST_SKIP() << "cannot make mount and network namespaces here: " << probe.output;
  }

  testsupport::TempDir dir;
  testsupport::WriteText(dir.file("resolv.conf"),
                         "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  // The mount namespace sees the configuration in place of the system's.
  auto run = testsupport::RunCommand(
      unshare,
      {"--mount", "--net", "--", "/bin/sh", "-c",
       "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", dir.file("resolv.conf"),
       KESTREL_LOOKUP_PRESSURE, std::to_string(names), std::to_string(dialsPerName), "200"},
      90s);
  ASSERT_TRUE(run.status) << "still running after 90 s:\n" << run.output;
  ASSERT_TRUE(testsupport::ExitedWith(*run.status, 0)) << run.output;
  auto f = figuresOf(run.output);
  ASSERT_EQ(f.count("error"), 0u) << run.output;
  std::printf("%d dials by name, %d names, every lookup hung:\n%s", names * dialsPerName, names,
              run.output.c_str());

  EXPECT_LE(f["most.threads"], f["baseline.threads"] + lookupThreads) << run.output;
  // Once the dials have given up, only the lookups under way hold anything:
  // the C library's socket to the DNS server, one each (two at most).
  EXPECT_LE(f["dialsEnded.descriptors"], f["baseline.descriptors"] + 2 * lookupThreads)
      << run.output;
  ASSERT_GE(f["lookupsEnded.seconds"], 0) << "the lookups did not give up within 60 s\n"
                                          << run.output;
  EXPECT_EQ(f["lookupsEnded.threads"], f["baseline.threads"]) << run.output;
  EXPECT_EQ(f["lookupsEnded.descriptors"], f["baseline.descriptors"]) << run.output;
}

}  // namespace
}  // namespace kestrel::hostile
