// The bench of the kill runs: the reference cloud in process, the agent as
// the shipped binary in a run directory of its own (provisioning file and
// state directory), started with its file writes slowed and traced, killed
// with SIGKILL, and the files it owns read back whole with their modes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "devcloud/cloud.hpp"
#include "devcloud/test_hooks.hpp"
#include "kestrel/config.hpp"
#include "testsupport/child_process.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrel::kill {

using namespace std::chrono_literals;

inline const std::string agentBinary = KESTREL_BINARY;
inline const std::string slowWritesLibrary = KESTREL_SLOW_WRITES;

inline constexpr std::chrono::milliseconds bound = 20s;
inline constexpr const char* configName = "agent.json";

// One file as read back: its bytes and permission bits.
struct fileCopy {
  std::string bytes;
  int mode = 0;
  bool operator==(const fileCopy&) const = default;
};

// Every file of a run directory the agent may write: the provisioning file
// and the files of the state directory, by name ("agent.json", "state/...").
using snapshot = std::map<std::string, fileCopy>;

// How many runs a case makes: its share of KESTREL_KILL_RUNS when that is
// set (the on-demand run), else the short count CI runs.
int runsOf(int shareOfThousand, int ciRuns);

// Where a kill landed, from the last step the write trace holds: "before any
// write", "in <file>" (its temporary file made, not yet renamed), "after
// <file>" (renamed into place), "after removing <file>".
std::string landing(const std::string& trace);

// A provisioned device with its run directory.
struct device {
  std::string id;
  std::string serial;
  std::string token;
  std::string dir;  // holds agent.json, serial and state/
  std::string configPath() const { return dir + "/" + configName; }
  std::string stateDir() const { return dir + "/state"; }
  std::string stateFile(const std::string& name) const { return stateDir() + "/" + name; }
};

class KillTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new device in the cloud and its run directory with a provisioning
  // file holding its bootstrap token; remote policy updates are permitted.
  device provision();
  // The agent of the device, its writes slowed and traced to `trace` when
  // that is not empty.
  std::unique_ptr<testsupport::ChildProcess> start(const device& d, const std::string& trace = "",
                                                   bool resume = false);
  // Starts the agent and waits until it reports its control connection and
  // the cloud has it; how long that took.
  std::optional<std::chrono::steady_clock::duration> startConnected(
      const device& d, std::unique_ptr<testsupport::ChildProcess>& agent,
      const std::string& trace = "", bool resume = false);
  // Ends the agent with SIGTERM and waits for it.
  void stopAgent(std::unique_ptr<testsupport::ChildProcess>& agent);
  // SIGKILL, then reaps it; false when it had already ended by itself.
  bool killAgent(std::unique_ptr<testsupport::ChildProcess>& agent);

  snapshot take(const device& d) const;
  // Each file the run directory holds now is whole (old or new), has mode
  // 0600; counted into the totals below and reported as test failures.
  void expectOldOrNew(const std::string& what, const snapshot& killed, const snapshot& before,
                      const snapshot& after, const std::vector<std::string>& names);
  void expectPrivate(const std::string& what, const snapshot& killed);

  // What a kill left, and where it landed.
  struct killed {
    std::string where;
    snapshot left;
  };
  // After `earliest` and a random pause in [0, span], SIGKILL; counts where
  // it landed (from the write trace) into landings and checks that every
  // file left is private and decodes.
  killed killAndCheck(const std::string& what, const device& d,
                      std::unique_ptr<testsupport::ChildProcess>& agent, const std::string& trace,
                      std::chrono::steady_clock::duration earliest,
                      std::chrono::steady_clock::duration span,
                      std::map<std::string, int>& landings);

  // A random pause in [0, span], from a seed printed at the start.
  std::chrono::microseconds randomDelay(std::chrono::steady_clock::duration span);
  std::string traceFile(int run) const;
  // Prints the landing distribution and the totals of a case.
  void report(const std::string& name, const std::map<std::string, int>& landings, int kills);

  std::unique_ptr<devcloud::Cloud> cloud_;
  testsupport::TempDir root_;
  std::string caFile_;
  int devices_ = 0;
  std::mt19937_64 random_;
  int neitherOldNorNew_ = 0;
  int wrongModes_ = 0;
  // The pause the preload library puts around each step of a write.
  static constexpr int pauseUs = 3000;
};

}  // namespace kestrel::kill
