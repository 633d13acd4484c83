#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kestrel/policy/target_policy_state.hpp"
#include "policy_fixture.hpp"

namespace kestrel::policy::policytest {
namespace {

using link::json::IntMap;
using namespace std::chrono_literals;

using PolicyConcurrency = PolicyTest;

// Admissions, releases, updates and reports from several threads at once.
// Updates alternate between a table with port 80 and one without it, so
// updates keep cancelling registered forwards while others are admitted.
TEST_F(PolicyConcurrency, MixedCallsFromManyThreadsFinishConsistently) {
  constexpr int forwarders = 3;
  constexpr int admissionsEach = 400;
  constexpr int updatesEach = 25;
  constexpr int reports = 400;
  constexpr std::int64_t limit = 4;

  auto state = build(makeConfig({{"web", 80}, {"ssh", 22}}, permission({{1, 1023}}), limit));
  ASSERT_TRUE(state);
  auto session = link::Context::root();

  std::mutex idsMutex;
  std::set<std::uint64_t> ids;
  std::atomic<int> torn{0};
  std::atomic<int> wentBack{0};
  std::atomic<int> unexpected{0};
  std::latch start(forwarders + 3);

  auto forwarder = [&](int seed) {
    start.arrive_and_wait();
    std::vector<std::uint64_t> mine;
    // Each thread keeps up to two forwards registered, so updates find
    // entries to cancel while their own releases cancel them too.
    std::deque<forwardSlot> held;
    for (int i = 0; i < admissionsEach; ++i) {
      auto admitted = state->begin(session, (i + seed) % 2 ? 80 : 22);
      if (admitted) {
        mine.push_back(admitted->id());
        held.push_back(std::move(admitted.value()));
      } else if (admitted.error().message() != "target-not-authorized" &&
                 admitted.error().message() != "connection-limit-reached") {
        ++unexpected;
      }
      if (held.size() == 2 || (!admitted && !held.empty())) {
        held.front().release();
        held.pop_front();
      }
    }
    for (auto& f : held) f.release();
    std::lock_guard lock(idsMutex);
    for (auto id : mine) {
      if (!ids.insert(id).second) ++unexpected;
    }
  };
  // Two updaters race with interleaved versions: each update is either
  // accepted or refused as stale, never anything else.
  auto updater = [&](int first) {
    start.arrive_and_wait();
    for (int i = 0; i < updatesEach; ++i) {
      const std::int64_t version = first + 2 * i;
      IntMap table = version % 4 < 2 ? IntMap{{"ssh", 22}} : IntMap{{"ssh", 22}, {"web", 80}};
      auto err = state->apply({version, table});
      if (err && err.message() != "stale-target-policy") ++unexpected;
    }
  };
  auto reporter = [&] {
    start.arrive_and_wait();
    std::int64_t last = 0;
    for (int i = 0; i < reports; ++i) {
      auto r = state->status();
      if (r.TargetPolicyError.empty() && r.TargetPolicyAttemptedVersion != r.TargetPolicyVersion) {
        ++torn;
      }
      if (r.TargetPolicyVersion < last) ++wentBack;
      last = r.TargetPolicyVersion;
    }
  };

  std::promise<void> finished;
  auto done = finished.get_future();
  std::thread runner([&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < forwarders; ++i) threads.emplace_back(forwarder, i);
    threads.emplace_back(updater, 1);
    threads.emplace_back(updater, 2);
    threads.emplace_back(reporter);
    for (auto& t : threads) t.join();
    finished.set_value();
  });
  if (done.wait_for(120s) != std::future_status::ready) {
    std::fputs("policy state calls did not finish: deadlock\n", stderr);
    std::abort();
  }
  runner.join();

  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(wentBack.load(), 0);
  EXPECT_EQ(state->status().TargetPolicyVersion, 50);
  EXPECT_FALSE(ids.empty());
  EXPECT_EQ(*ids.begin(), 1u);
  // Every release went through: the whole limit is free again.
  std::vector<forwardSlot> held;
  for (std::int64_t i = 0; i < limit; ++i) {
    auto admitted = state->begin(session, 22);
    ASSERT_TRUE(admitted.ok()) << admitted.error().message();
    held.push_back(std::move(admitted).value());
  }
  EXPECT_EQ(state->begin(session, 22).error().message(), "connection-limit-reached");
  for (auto& f : held) f.release();
}

}  // namespace
}  // namespace kestrel::policy::policytest
