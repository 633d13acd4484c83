// SIGKILL at random moments while the agent writes its files: during
// enrollment, a target policy save, and the stop marker of disable and
// decommission. After every kill each file is its old or its new version
// byte for byte, decodes and is private, the token stays until the identity
// is stored, and a restart carries on from what is on disk.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "kestrel/enroll.hpp"
#include "kestrel/policy/saved_target_policy.hpp"
#include "kestrel/state_files.hpp"
#include "kill_bench.hpp"
#include "link/json_record.hpp"
#include "link/records.hpp"

namespace kestrel::kill {
namespace {

inline constexpr const char* stoppedReason =
    "Agent stopped; administrator authorization and explicit resume required";

std::string stateName(const char* file) { return std::string("state/") + file; }

const std::vector<std::string> ownedFiles = {
    configName,
    stateName(stateFiles::identity),
    stateName(stateFiles::deviceKey),
    stateName(stateFiles::deviceCsr),
    stateName(stateFiles::deviceCert),
    stateName(stateFiles::targetPolicy),
    stateName(stateFiles::stopMarker),
};

// Whether a file's bytes decode as what the agent reads it as.
bool decodes(const std::string& name, const std::string& bytes) {
  auto pem = [&](auto read) {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), &BIO_free);
    return read(in.get());
  };
  if (name == configName) return bool(link::DecodeFile<config>(bytes));
  if (name == stateName(stateFiles::identity)) return bool(link::DecodeFile<identity>(bytes));
  if (name == stateName(stateFiles::stopMarker))
    return bool(link::DecodeFile<link::Command>(bytes));
  if (name == stateName(stateFiles::targetPolicy)) {
    return bool(link::DecodeFile<policy::savedTargetPolicy>(bytes));
  }
  if (name == stateName(stateFiles::deviceKey)) {
    return pem([](BIO* b) {
      EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
      EVP_PKEY_free(k);
      return k != nullptr;
    });
  }
  if (name == stateName(stateFiles::deviceCsr)) {
    return pem([](BIO* b) {
      X509_REQ* r = PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr);
      X509_REQ_free(r);
      return r != nullptr;
    });
  }
  if (name == stateName(stateFiles::deviceCert)) {
    return pem([](BIO* b) {
      X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
      X509_free(c);
      return c != nullptr;
    });
  }
  return true;  // temporary files may hold anything
}

void expectDecodes(const std::string& what, const snapshot& s) {
  for (const auto& [name, copy] : s) {
    EXPECT_TRUE(decodes(name, copy.bytes)) << what << ": " << name << " does not decode:\n"
                                           << copy.bytes;
  }
}

}  // namespace

KillTest::killed KillTest::killAndCheck(const std::string& what, const device& d,
                                        std::unique_ptr<testsupport::ChildProcess>& agent,
                                        const std::string& trace,
                                        std::chrono::steady_clock::duration earliest,
                                        std::chrono::steady_clock::duration span,
                                        std::map<std::string, int>& landings) {
  std::this_thread::sleep_for(earliest + randomDelay(span));
  killed k;
  k.where = killAgent(agent) ? landing(testsupport::ReadText(trace)) : "after the agent ended";
  ++landings[k.where];
  k.left = take(d);
  expectPrivate(what, k.left);
  expectDecodes(what, k.left);
  return k;
}

namespace {

std::chrono::steady_clock::duration median(std::vector<std::chrono::steady_clock::duration> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? std::chrono::steady_clock::duration{} : v[v.size() / 2];
}

void truncate(const std::string& path) { testsupport::WriteText(path, ""); }

TEST_F(KillTest, KillDuringEnrollment) {
  // The span the kills spread over: a whole enrollment with slowed writes,
  // from the start of the process to its control connection.
  // The process starts for a good part of that; kills are spread from a
  // little before the first write (the trace's first line) to the end.
  std::vector<std::chrono::steady_clock::duration> took, firstWrite;
  for (int i = 0; i < 3; ++i) {
    device d = provision();
    const std::string trace = traceFile(-1 - i);
    const auto from = std::chrono::steady_clock::now();
    auto agent = start(d, trace);
    for (int j = 0; j < 5000 && testsupport::ReadText(trace).empty(); ++j) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    firstWrite.push_back(std::chrono::steady_clock::now() - from);
    ASSERT_TRUE(agent->waitForLine("Agent connected: ", bound)) << agent->transcript();
    took.push_back(std::chrono::steady_clock::now() - from);
    stopAgent(agent);
  }
  const auto earliest = median(firstWrite) * 8 / 10;
  const auto span = median(took) * 11 / 10 - earliest;
  std::printf("enrollment with slowed writes takes %.0f ms, the first write comes at %.0f ms\n",
              std::chrono::duration<double, std::milli>(median(took)).count(),
              std::chrono::duration<double, std::milli>(median(firstWrite)).count());

  std::map<std::string, int> landings;
  const int runs = runsOf(400, 12);
  for (int run = 0; run < runs && !HasFatalFailure(); ++run) {
    const std::string what = "enrollment kill " + std::to_string(run);
    device d = provision();
    const snapshot before = take(d);
    auto agent = start(d, traceFile(run));
    const auto [where, left] =
        killAndCheck(what, d, agent, traceFile(run), earliest, span, landings);
    if (!left.contains(stateName(stateFiles::identity))) {
      auto cfg = link::DecodeFile<config>(left.at(configName).bytes);
      ASSERT_TRUE(cfg);
      EXPECT_EQ(cfg->BootstrapToken, d.token)
          << what << " (" << where << "): the token left before the identity was stored";
    }

    // The restart enrolls with the key on disk, or from the start.
    std::unique_ptr<testsupport::ChildProcess> again;
    ASSERT_TRUE(startConnected(d, again)) << what << " (" << where << ")";
    stopAgent(again);
    expectOldOrNew(what + " (" + where + ")", left, before, take(d), ownedFiles);
  }
  report("enrollment", landings, runs);
}

// The bytes the agent saves for an accepted update.
std::string savedPolicy(const std::string& deviceId, std::int64_t version,
                        const link::json::IntMap& targets) {
  std::string out = "{\"deviceId\":\"" + deviceId + "\",\"version\":" + std::to_string(version) +
                    ",\"targets\":{";
  bool first = true;
  for (const auto& [name, port] : targets) {
    out += (first ? "\"" : ",\"") + name + "\":" + std::to_string(port);
    first = false;
  }
  return out + "}}";
}

TEST_F(KillTest, KillDuringTargetPolicySave) {
  device d = provision();
  const std::string trace = traceFile(0);
  std::unique_ptr<testsupport::ChildProcess> agent;
  ASSERT_TRUE(startConnected(d, agent, trace));

  std::int64_t version = 0;
  std::int64_t inForce = 0;
  auto targetsOf = [](std::int64_t v) {
    return link::json::IntMap{{"api", 9000 + v % 1000}, {"web", 8080}};
  };
  // The span: from sending an update to the line saying it was applied.
  std::vector<std::chrono::steady_clock::duration> took;
  for (int i = 0; i < 3; ++i) {
    const auto from = std::chrono::steady_clock::now();
    ++version;
    ASSERT_TRUE(cloud_->updateTargets(d.id, version, targetsOf(version)));
    ASSERT_TRUE(
        agent->waitForLine("Target policy applied: version " + std::to_string(version), bound));
    took.push_back(std::chrono::steady_clock::now() - from);
    inForce = version;
  }
  const auto span = median(took) * 11 / 10;

  std::map<std::string, int> landings;
  const int runs = runsOf(300, 10);
  for (int run = 0; run < runs && !HasFatalFailure(); ++run) {
    const std::string what = "policy save kill " + std::to_string(run);
    truncate(trace);
    const snapshot before = take(d);
    const std::int64_t v = ++version;
    ASSERT_TRUE(cloud_->updateTargets(d.id, v, targetsOf(v)));
    const auto [where, left] = killAndCheck(what, d, agent, trace, {}, span, landings);
    snapshot after = before;
    after[stateName(stateFiles::targetPolicy)] = fileCopy{savedPolicy(d.id, v, targetsOf(v)), 0600};
    expectOldOrNew(what + " (" + where + ")", left, before, after, ownedFiles);
    if (left.contains(stateName(stateFiles::targetPolicy)) &&
        left.at(stateName(stateFiles::targetPolicy)) ==
            after[stateName(stateFiles::targetPolicy)]) {
      inForce = v;
    }

    // The restart runs with the policy on disk.
    const std::uint64_t beats = cloud_->device(d.id)->heartbeatCount;
    ASSERT_TRUE(startConnected(d, agent, trace)) << what;
    auto beat = cloud_->testHooks().waitForHeartbeat(d.id, beats + 1, bound);
    ASSERT_TRUE(beat) << what;
    EXPECT_EQ(beat->TargetPolicyVersion, inForce) << what << " (" << where << ")";
  }
  stopAgent(agent);
  report("target policy save", landings, runs);
}

TEST_F(KillTest, KillDuringDisable) {
  device d = provision();
  const std::string trace = traceFile(0);
  std::unique_ptr<testsupport::ChildProcess> agent;
  ASSERT_TRUE(startConnected(d, agent, trace));

  // The span: from sending disable to the agent's end.
  std::vector<std::chrono::steady_clock::duration> took;
  for (int i = 0; i < 3; ++i) {
    const auto from = std::chrono::steady_clock::now();
    ASSERT_TRUE(cloud_->disable(d.id));
    std::string rest;
    auto status = agent->finish(bound, rest);
    ASSERT_TRUE(status && testsupport::ExitedWith(*status, 1));
    took.push_back(std::chrono::steady_clock::now() - from);
    ASSERT_TRUE(startConnected(d, agent, trace, true));
  }
  // Measured to the agent's end, which comes a while after its last write.
  const auto span = median(took) * 8 / 10;

  std::map<std::string, int> landings;
  const int runs = runsOf(150, 6);
  for (int run = 0; run < runs && !HasFatalFailure(); ++run) {
    const std::string what = "disable kill " + std::to_string(run);
    truncate(trace);
    const snapshot before = take(d);
    auto command = cloud_->disable(d.id);
    ASSERT_TRUE(command);
    const auto [where, left] = killAndCheck(what, d, agent, trace, {}, span, landings);
    snapshot after = before;
    after[stateName(stateFiles::stopMarker)] = fileCopy{link::EncodeJSON(*command), 0600};
    expectOldOrNew(what + " (" + where + ")", left, before, after, ownedFiles);

    // A marker on disk keeps the agent from running until it is resumed.
    const bool marked = left.contains(stateName(stateFiles::stopMarker));
    if (marked) {
      agent = start(d);
      std::string rest;
      auto status = agent->finish(bound, rest);
      EXPECT_TRUE(status && testsupport::ExitedWith(*status, 1)) << what;
      EXPECT_NE(agent->transcript().find(stoppedReason), std::string::npos) << what << ":\n"
                                                                            << agent->transcript();
    }
    ASSERT_TRUE(startConnected(d, agent, trace, marked)) << what;
  }
  stopAgent(agent);
  report("disable", landings, runs);
}

TEST_F(KillTest, KillDuringDecommission) {
  auto enrolled = [&](device& d, std::unique_ptr<testsupport::ChildProcess>& agent,
                      const std::string& trace) {
    d = provision();
    return bool(startConnected(d, agent, trace));
  };
  // The span: from sending decommission to the agent's end.
  std::vector<std::chrono::steady_clock::duration> took;
  for (int i = 0; i < 3; ++i) {
    device d;
    std::unique_ptr<testsupport::ChildProcess> agent;
    ASSERT_TRUE(enrolled(d, agent, traceFile(-1)));
    const auto from = std::chrono::steady_clock::now();
    ASSERT_TRUE(cloud_->decommission(d.id));
    std::string rest;
    auto status = agent->finish(bound, rest);
    ASSERT_TRUE(status && testsupport::ExitedWith(*status, 1));
    took.push_back(std::chrono::steady_clock::now() - from);
  }
  const auto span = median(took) * 8 / 10;

  std::map<std::string, int> landings;
  const int runs = runsOf(150, 6);
  for (int run = 0; run < runs && !HasFatalFailure(); ++run) {
    const std::string what = "decommission kill " + std::to_string(run);
    device d;
    std::unique_ptr<testsupport::ChildProcess> agent;
    ASSERT_TRUE(enrolled(d, agent, traceFile(run)));
    truncate(traceFile(run));
    const snapshot before = take(d);
    auto command = cloud_->decommission(d.id);
    ASSERT_TRUE(command);
    const auto [where, left] = killAndCheck(what, d, agent, traceFile(run), {}, span, landings);
    auto cfg = link::DecodeFile<config>(before.at(configName).bytes);
    ASSERT_TRUE(cfg);
    cfg->CloudURL.clear();
    cfg->BootstrapToken.clear();
    snapshot after;
    after[configName] = fileCopy{link::EncodeJSON(*cfg), 0600};
    after[stateName(stateFiles::stopMarker)] = fileCopy{link::EncodeJSON(*command), 0600};
    expectOldOrNew(what + " (" + where + ")", left, before, after, ownedFiles);

    // Whatever the kill left, a restart ends at once: the device is gone
    // from the cloud, its identity from the disk, or its cloud URL.
    agent = start(d);
    std::string rest;
    auto status = agent->finish(bound, rest);
    EXPECT_TRUE(status && testsupport::ExitedWith(*status, 1)) << what << " (" << where << "):\n"
                                                               << agent->transcript() << rest;
  }
  report("decommission", landings, runs);
}

}  // namespace
}  // namespace kestrel::kill
