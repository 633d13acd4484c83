// The kill bench: cloud, run directories, the agent binary with slowed and
// traced writes, kills and the files read back.
#include "kill_bench.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "kestrel/state_files.hpp"
#include "link/files.hpp"

namespace kestrel::kill {

// The share is in thousandths: 200 of a total of 1000 gives 200 runs. A total of 5 with a share of
// 100 divides down to 0 and is raised to 1, as is text that is not a number. An empty variable
// counts as unset.
int runsOf(int shareOfThousand, int ciRuns) {
  const char* total = std::getenv("KESTREL_KILL_RUNS");
  if (total == nullptr || *total == '\0') return ciRuns;
  long n = std::strtol(total, nullptr, 10);
  return static_cast<int>(std::max<long>(1, n * shareOfThousand / 1000));
}

// Goes by the last line of the trace that is not empty, read as an operation and one or two paths.
// A rename from /d/state/x.tmp to /d/state/x gives "after x"; a create of the same temporary file
// gives "in x".
std::string landing(const std::string& trace) {
  std::istringstream lines(trace);
  std::string line, last;
  while (std::getline(lines, line)) {
    if (!line.empty()) last = line;
  }
  if (last.empty()) return "before any write";
  std::istringstream fields(last);
  std::string op, a, b;
  fields >> op >> a >> b;
  // Removes ".tmp" and the directories, so a temporary file and its target share a name in the
  // counts. Without a slash rfind gives npos, which wraps to 0 on adding 1 and keeps the whole
  // string.
  auto base = [](std::string p) {
    if (p.ends_with(".tmp")) p.resize(p.size() - 4);
    return p.substr(p.rfind('/') + 1);
  };
  if (op == "create" || op == "sync") return "in " + base(a);
  if (op == "rename") return "after " + base(b);
  // Has to come before the general remove: dropping a temporary file leaves the target as it was,
  // so the write counts as unfinished.
  if (op == "remove" && a.ends_with(".tmp")) return "in " + base(a);
  if (op == "remove") return "after removing " + base(a);
  return last;
}

void KillTest::SetUp() {
  devcloud::Options options;
  options.log = [](std::string_view) {};
  auto started = devcloud::Cloud::start(std::move(options));
  // Leaves SetUp on failure with cloud_ still null, which is why TearDown tests it.
  ASSERT_TRUE(started) << started.error().message();
  cloud_ = std::move(*started);
  caFile_ = root_.file("ca.pem");
  testsupport::WriteText(caFile_, cloud_->pki().caCertPem);
  std::uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("KESTREL_KILL_SEED")) seed = std::strtoull(s, nullptr, 10);
  // Printed before any kill, so a failing run can be repeated with the same random pauses.
  std::printf("kill runs: seed %llu (KESTREL_KILL_SEED repeats it)\n",
              static_cast<unsigned long long>(seed));
  random_.seed(seed);
}

void KillTest::TearDown() {
  if (cloud_) cloud_->stop();
}

// The counter keeps serial, token and directory distinct within a test. A refused provisioning is
// recorded as a failure and leaves the id empty, but the files are still written.
device KillTest::provision() {
  device d;
  const int n = ++devices_;
  d.serial = "SN-KILL-" + std::to_string(n);
  d.token = "kill-token-" + std::to_string(n);
  d.dir = root_.file("device-" + std::to_string(n));
  // Creates just the run directory; the state directory is not made here.
  std::filesystem::create_directories(d.dir);
  auto id = cloud_->provisionDevice(d.serial, d.token, {{"web", 8080}});
  EXPECT_TRUE(id) << id.error().message();
  if (id) d.id = *id;
  testsupport::WriteText(d.dir + "/serial", d.serial + "\n");
  config cfg;
  cfg.SerialNumber = d.serial;
  cfg.SerialFile = d.dir + "/serial";
  cfg.BootstrapToken = d.token;
  cfg.CloudURL = cloud_->url();
  cfg.CAFile = caFile_;
  cfg.Targets = link::json::IntMap{{"web", 8080}};
  cfg.RemoteTargetPolicy = policy::remoteTargetPolicy{std::vector<policy::portRange>{{1, 65535}}};
  EXPECT_FALSE(link::saveJSON(d.configPath(), cfg));
  return d;
}

std::unique_ptr<testsupport::ChildProcess> KillTest::start(const device& d,
                                                           const std::string& trace, bool resume) {
  std::vector<std::string> args;
  std::string binary = agentBinary;
  if (!trace.empty()) {
    // env execs the agent in its own place: the pid stays the agent's.
    binary = "/usr/bin/env";
    // env reads the settings up to the first argument without "=", which is the agent's path; the
    // agent's own arguments are appended after it below.
    args = {"LD_PRELOAD=" + slowWritesLibrary, "SLOW_WRITES_DIR=" + d.dir,
            "SLOW_WRITES_TRACE=" + trace, "SLOW_WRITES_US=" + std::to_string(pauseUs),
            // A sanitized agent insists on its runtime coming first.
            "ASAN_OPTIONS=verify_asan_link_order=0", agentBinary};
  }
  for (const std::string& a :
       {std::string("-config"), d.configPath(), std::string("-state"), d.stateDir()}) {
    args.push_back(a);
  }
  if (resume) args.push_back("-resume");
  return std::make_unique<testsupport::ChildProcess>(binary, args);
}

std::optional<std::chrono::steady_clock::duration> KillTest::startConnected(
    const device& d, std::unique_ptr<testsupport::ChildProcess>& agent, const std::string& trace,
    bool resume) {
  // Read before the start, so an earlier connection cannot be mistaken for the new one: after 3
  // connections the wait is for the fourth. A device the cloud does not know counts as 0.
  const std::uint64_t before = cloud_->device(d.id) ? cloud_->device(d.id)->connections : 0;
  const auto from = std::chrono::steady_clock::now();
  agent = start(d, trace, resume);
  if (!agent->waitForLine("Agent connected: ", bound)) {
    ADD_FAILURE() << "the agent did not connect:\n" << agent->transcript();
    return std::nullopt;
  }
  // Taken at the agent's own line, so the time spent waiting for the cloud's view is not included.
  const auto took = std::chrono::steady_clock::now() - from;
  if (!cloud_->testHooks().waitForConnection(d.id, before + 1, bound) ||
      !cloud_->testHooks().waitForHeartbeat(d.id, 1, bound)) {
    ADD_FAILURE() << "the cloud did not see the agent connect";
    return std::nullopt;
  }
  return took;
}

// Expects a normal exit with status 0, so dying from the signal is a failure too. The process
// object is released either way.
void KillTest::stopAgent(std::unique_ptr<testsupport::ChildProcess>& agent) {
  agent->signal(SIGTERM);
  std::string rest;
  auto status = agent->finish(bound, rest);
  EXPECT_TRUE(status && testsupport::ExitedWith(*status, 0)) << "the agent did not stop in order:\n"
                                                             << agent->transcript() << rest;
  agent.reset();
}

bool KillTest::killAgent(std::unique_ptr<testsupport::ChildProcess>& agent) {
  agent->signal(SIGKILL);
  std::string rest;
  auto status = agent->finish(bound, rest);
  agent.reset();
  // WTERMSIG has a meaning just for a process ended by a signal, so WIFSIGNALED is tested first.
  // An agent that exited before the kill gives false, as does one not reaped within the bound.
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
}

// Missing files get no entry, so absence can be compared like content. Temporary files are
// included, since a kill may leave them behind.
snapshot KillTest::take(const device& d) const {
  snapshot out;
  auto add = [&](const std::string& name, const std::string& path) {
    struct stat st {};
    // lstat does not follow symbolic links, so a link is left out, not read as its target.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    out[name] = fileCopy{testsupport::ReadText(path), static_cast<int>(st.st_mode & 07777)};
  };
  add(configName, d.configPath());
  add(std::string(configName) + ".tmp", d.configPath() + ".tmp");
  std::error_code ec;
  // The error code makes a state directory that does not exist yet an empty listing, where the
  // other form would throw.
  for (const auto& entry : std::filesystem::directory_iterator(d.stateDir(), ec)) {
    add("state/" + entry.path().filename().string(), entry.path().string());
  }
  return out;
}

void KillTest::expectPrivate(const std::string& what, const snapshot& killed) {
  for (const auto& [name, copy] : killed) {
    // Exact, and applied to temporary files too: 0400 fails just as 0644 does.
    if (copy.mode == 0600) continue;
    ++wrongModes_;
    ADD_FAILURE() << what << ": " << name << " has mode 0" << std::oct << copy.mode;
  }
}

// Compares bytes, not modes, for the given names. A file absent before and present after may be
// absent or complete at the kill, but a partial one matches neither side.
void KillTest::expectOldOrNew(const std::string& what, const snapshot& killed,
                              const snapshot& before, const snapshot& after,
                              const std::vector<std::string>& names) {
  for (const auto& name : names) {
    auto find = [&](const snapshot& s) -> std::optional<std::string> {
      auto it = s.find(name);
      if (it == s.end()) return std::nullopt;
      return it->second.bytes;
    };
    auto k = find(killed);
    // Two empty optionals are equal, so absent matches absent.
    if (k == find(before) || k == find(after)) continue;
    ++neitherOldNorNew_;
    ADD_FAILURE() << what << ": " << name << " is neither its old nor its new version: "
                  << (k ? "\"" + *k + "\"" : std::string("absent"))
                  << "\nold: " << find(before).value_or("(absent)")
                  << "\nnew: " << find(after).value_or("(absent)");
  }
}

// Both ends are included. A negative span is raised to 0, because the distribution requires its
// lower bound not to exceed the upper.
std::chrono::microseconds KillTest::randomDelay(std::chrono::steady_clock::duration span) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
  std::uniform_int_distribution<long long> pick(0, std::max<long long>(0, us));
  return std::chrono::microseconds(pick(random_));
}

std::string KillTest::traceFile(int run) const {
  return root_.file("trace-" + std::to_string(run));
}

// The two totals belong to the fixture and cover the whole test so far, while landings and kills
// are the caller's.
void KillTest::report(const std::string& name, const std::map<std::string, int>& landings,
                      int kills) {
  std::printf("%s: %d kills; files neither old nor new: %d; wrong modes: %d\n", name.c_str(), kills,
              neitherOldNorNew_, wrongModes_);
  for (const auto& [where, count] : landings) std::printf("  %6d  %s\n", count, where.c_str());
  // Pushes the table out of stdio's buffer, so it is not held back when stdout is a pipe or file.
  std::fflush(stdout);
}

}  // namespace kestrel::kill
