// The supervisor with a fake clock, waits and enrollment/session pieces: back-off,
// stop handling, preparation and the configuration check.
#include "kestrel/supervisor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <deque>

#include "kestrel/policy/target_policy_state.hpp"
#include "kestrel/state_files.hpp"
#include "link/log.hpp"
#include "testsupport/task_result.hpp"
#include "testsupport/temp_dir.hpp"

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace kestrel {
namespace {

using clock = std::chrono::steady_clock;
using testsupport::ModeOf;
using testsupport::ReadText;
using testsupport::WriteText;

// Compared whole in two places: as the error of a run that finds a marker without resume, and
// inside the "Stopped for good" status line. A change of wording has to be made here as well.
const std::string stopText =
    "Agent stopped; administrator authorization and explicit resume required";

// Everything the fakes see and do. Time only moves when an attempt or a wait
// says so; nothing sleeps.
struct world {
  clock::time_point now{};
  // Per activation, in order: how long it takes and what it returns; once
  // used up, activations take no time and fail plainly.
  std::deque<std::pair<clock::duration, link::Result<std::string>>> activations;
  // Once used up, fakeConnect ends with the plain error "control channel closed", so the
  // supervisor treats the session as an ordinary failure and retries.
  std::deque<link::Error> sessions;  // connect outcomes, in order
  // Runs inside fakeConnect, after the policy and configuration are recorded and before the
  // outcome is returned. Tests use it to cancel the context or write a marker in mid-session.
  std::function<void()> duringSession;
  // The default is far beyond the number of waits these tests make, so a test whose attempts keep
  // failing has to lower it or end the run in another way.
  std::size_t cancelAtWait = 1000;  // the wait (counted from 0) that sees the context end
  std::vector<clock::duration> waits;
  // Read in a circle by deps().randomByte, so it must not be empty. The single zero gives waits
  // without jitter.
  std::vector<std::uint8_t> randomBytes{0};
  std::size_t randomUsed = 0;
  int activateCalls = 0;
  std::vector<std::string> policyBuilds;  // device identifiers given to newTargetPolicy
  std::optional<link::Error> policyFailure;
  std::vector<config> sessionConfigs;
  std::vector<std::shared_ptr<policy::targetPolicyState>> sessionPolicies;
  // Null in a fresh world; whoever assigns world{} must set a new root context before running.
  link::ContextPtr ctx;
};

// cfg refers to the run's own record rather than a copy, which is how the cleared token reaches
// the configuration later given to connect. The token is cleared on failing activations too.
net::awaitable<link::Result<std::string>> fakeActivate(world* w, config& cfg) {
  ++w->activateCalls;
  cfg.BootstrapToken.clear();  // as enrollment does once the device holds an identity
  if (w->activations.empty()) co_return link::Error::plain("cloud unreachable");
  // The pair is moved out before pop_front destroys the element it came from.
  auto [took, result] = std::move(w->activations.front());
  w->activations.pop_front();
  // The clock advances before the result is handed back, so a supervisor comparing the time before
  // and after the attempt sees exactly `took`.
  w->now += took;
  co_return result;
}

// The policy and configuration are taken by value, so the coroutine owns them while it runs. The
// pointer is recorded as received, letting a test compare identity and not just content.
net::awaitable<link::Error> fakeConnect(world* w, std::shared_ptr<policy::targetPolicyState> p,
                                        config cfg) {
  w->sessionPolicies.push_back(p);
  w->sessionConfigs.push_back(cfg);
  if (w->duringSession) w->duringSession();
  if (w->sessions.empty()) co_return link::Error::plain("control channel closed");
  auto err = w->sessions.front();
  w->sessions.pop_front();
  co_return err;
}

// The duration is recorded before the context is looked at, so the wait that ends a run is in
// `waits` too: with cancelAtWait = 7 there are eight entries.
net::awaitable<bool> fakeWait(world* w, link::ContextPtr ctx, clock::duration d) {
  w->waits.push_back(d);
  if (w->waits.size() - 1 == w->cancelAtWait) ctx->cancel();
  // Also covers a context cancelled earlier, for example during a session. The clock stays put in
  // that case, and false tells the supervisor to end.
  if (ctx->done()) co_return false;
  w->now += d;
  co_return true;
}

// A real policy state (one target, no permission, so no file is read) for
// the fakes to hand around and compare.
std::shared_ptr<policy::targetPolicyState> somePolicy() {
  auto built = policy::newTargetPolicy("dev-1", link::json::IntMap{{"web", 8080}}, std::nullopt, 0,
                                       "/nonexistent/target-policy.json");
  // ASSERT_TRUE needs a void function, so a failed build is recorded as a test failure here and
  // null is returned in place of a dereferenced error.
  EXPECT_TRUE(built) << built.error().message();
  return built ? *built : nullptr;
}

// Each test gets a fresh world, log and temporary directory. The state directory is only named in
// SetUp, not created, so a test that needs something in it first must create it, and the others
// exercise its creation by run.
class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink holds `this`, so TearDown has to remove it before the fixture and log_ are
    // destroyed.
    link::SetLogSink([this](std::string_view line) { log_.emplace_back(line); });
    w_.ctx = link::Context::root();
    stateDir_ = dir_.file("state");
    configPath_ = dir_.file("agent.json");
    // A configuration that passes the checks. Tests of refused configurations overwrite or remove
    // it.
    writeConfig(
        R"({"serialNumber":"SN1","bootstrapToken":"tok","cloudUrl":"https://cloud.test","targets":{"web":8080}})");
  }
  void TearDown() override { link::SetLogSink(nullptr); }

  void writeConfig(const std::string& text) { WriteText(configPath_, text); }
  std::string markerPath() const { return stateDir_ + "/" + stateFiles::stopMarker; }

  // The fakes keep a pointer to w_, which stays valid when a test assigns a new world to it,
  // because the assignment replaces the contents and not the object. `status` is left as
  // supervisorDeps makes it.
  supervisorDeps deps() {
    world* w = &w_;
    supervisorDeps d;
    // A plain lambda that calls a coroutine, not a coroutine itself: the pointer is copied into
    // fakeActivate's parameters, so the running task does not depend on the lambda's captures
    // staying alive.
    d.activate = [w](link::ContextPtr, config& cfg, std::string, std::string) {
      return fakeActivate(w, cfg);
    };
    d.newTargetPolicy = [w](std::string deviceId, std::string,
                            config) -> link::Result<std::shared_ptr<policy::targetPolicyState>> {
      // Recorded before the failure is returned, so policyBuilds counts attempts to build and not
      // just successes.
      w->policyBuilds.push_back(deviceId);
      if (w->policyFailure) return *w->policyFailure;
      return somePolicy();
    };
    d.connect = [w](link::ContextPtr, std::string, std::shared_ptr<policy::targetPolicyState> p,
                    std::string, config cfg,
                    std::string) { return fakeConnect(w, std::move(p), std::move(cfg)); };
    d.now = [w] { return w->now; };
    d.randomByte = [w] { return w->randomBytes[w->randomUsed++ % w->randomBytes.size()]; };
    d.wait = [w](link::ContextPtr ctx, clock::duration dur) {
      return fakeWait(w, std::move(ctx), dur);
    };
    return d;
  }

  // The io_context is new for each run, so nothing queued by one run carries over to the next. The
  // 10s limit is separate from the fake clock, which a supervisor stuck in a loop could move
  // forward without end.
  link::Error runWith(supervisorDeps d, bool resume = false) {
    net::io_context io;
    return testsupport::RunFor(io, run(w_.ctx, configPath_, stateDir_, resume, std::move(d)), 10s);
  }
  // An error that tests as false means none, so EXPECT_FALSE(runOnce()) reads as "the run ended
  // without an error".
  link::Error runOnce(bool resume = false) { return runWith(deps(), resume); }

  // Logged messages without their date and time.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    // Drops the first 20 characters and the last one: a line of 61 characters gives the 40 that
    // start at index 20. A log prefix of another length would break every comparison made through
    // this method.
    for (const auto& line : log_) out.push_back(line.substr(20, line.size() - 21));
    return out;
  }

  testsupport::TempDir dir_;
  std::string stateDir_;
  std::string configPath_;
  world w_;
  std::vector<std::string> log_;
};

// Builds the lines from whole seconds, since the log leaves out the jitter: a wait of 2s + 255ms
// is logged as "2s".
std::vector<std::string> retryLines(std::initializer_list<int> seconds) {
  std::vector<std::string> out;
  for (int s : seconds)
    out.push_back("Connection interrupted; retrying in " + std::to_string(s) + "s");
  return out;
}

// The delay doubles through 1, 2, 4, 8 and 16 seconds; the next step would be 32 and is held at
// 30. The random byte is then added as milliseconds, after the cap, so the last wait is 30s + 5ms.
TEST_F(Supervisor, BacksOffFromOneSecondToThirtyWithFreshJitterPerWait) {
  // Index 7 is the eighth wait, which gives eight attempts and eight retry lines: the line is
  // logged before the wait that ends the run.
  w_.cancelAtWait = 7;
  // Eight different values, one per wait, so a byte drawn once and reused, or drawn twice for a
  // wait, would show in the durations.
  w_.randomBytes = {0, 255, 7, 1, 2, 3, 4, 5};
  EXPECT_FALSE(runOnce());
  EXPECT_EQ(messages(), retryLines({1, 2, 4, 8, 16, 30, 30, 30}));
  const std::vector<clock::duration> want{1s,        2s + 255ms, 4s + 7ms,  8s + 1ms,
                                          16s + 2ms, 30s + 3ms,  30s + 4ms, 30s + 5ms};
  EXPECT_EQ(w_.waits, want);
  EXPECT_EQ(w_.activateCalls, 8);
}

// Attempts of 10s and exactly 30s leave the delay growing from 1 to 2. The one of 30s + 1ms puts
// it back to 1, and the two instant failures after it give 2 and 4.
TEST_F(Supervisor, OnlyAnAttemptLongerThanThirtySecondsResetsTheDelay) {
  link::Error fail = link::Error::plain("dropped");
  w_.activations = {{10s, fail}, {30s, fail}, {30s + 1ms, fail}, {0s, fail}, {0s, fail}};
  w_.cancelAtWait = 4;
  EXPECT_FALSE(runOnce());
  EXPECT_EQ(messages(), retryLines({1, 2, 1, 2, 4}));
}

TEST_F(Supervisor, BuildsThePolicyOnceAndHandsSessionsFreshCopies) {
  // The third activation takes 40s, so time spent enrolling counts towards the attempt's length
  // and the last retry is back at 1s.
  w_.activations = {
      {0s, std::string("dev-1")}, {0s, std::string("dev-1")}, {40s, std::string("dev-1")}};
  w_.cancelAtWait = 2;
  EXPECT_FALSE(runOnce());
  EXPECT_EQ(w_.policyBuilds, std::vector<std::string>{"dev-1"});
  // ASSERT, because the lines below index the vector.
  ASSERT_EQ(w_.sessionPolicies.size(), 3u);
  EXPECT_NE(w_.sessionPolicies[0], nullptr);
  // Compares pointers: every session has to share one policy state, not an equal one built again.
  EXPECT_EQ(w_.sessionPolicies[1], w_.sessionPolicies[0]);
  EXPECT_EQ(w_.sessionPolicies[2], w_.sessionPolicies[0]);
  // Enrollment's change to the record is what the sessions get.
  EXPECT_EQ(w_.sessionConfigs[0].BootstrapToken, "");
  EXPECT_EQ(w_.sessionConfigs[0].CloudURL, "https://cloud.test");
  // A session's outcome is never logged, only the retry line.
  EXPECT_EQ(messages(), retryLines({1, 2, 1}));
}

// A policy that cannot be built is neither retried nor treated as a stop: the error comes back
// unchanged, with no session started.
TEST_F(Supervisor, PolicyBuildFailureEndsRunWithoutMarkerOrRetry) {
  w_.activations = {{0s, std::string("dev-1")}};
  w_.policyFailure = link::Error::plain("invalid target table");
  auto err = runOnce();
  EXPECT_EQ(err.message(), "invalid target table");
  EXPECT_TRUE(w_.sessionPolicies.empty());
  EXPECT_TRUE(messages().empty());
  // ModeOf gives -1 when nothing is there, which is how these tests assert that no marker exists.
  EXPECT_EQ(ModeOf(markerPath()), -1);
}

// An empty connect must count as a failed attempt, not be called: the device enrolls, the retry
// line appears and the first wait ends the run.
TEST_F(Supervisor, WithoutSessionPiecesAnEnrolledDeviceRetries) {
  w_.activations = {{0s, std::string("dev-1")}};
  w_.cancelAtWait = 0;
  auto d = deps();
  d.connect = nullptr;
  EXPECT_FALSE(runWith(std::move(d)));
  EXPECT_EQ(messages(), retryLines({1}));
}

// cancelAtWait keeps its default here, so the end comes from the session. The retry line is still
// logged, then the wait sees the finished context and returns false before a second activation.
TEST_F(Supervisor, CancelDuringSessionLogsOneRetryLineThenReturnsNoError) {
  w_.activations = {{0s, std::string("dev-1")}};
  w_.duringSession = [this] { w_.ctx->cancel(); };
  EXPECT_FALSE(runOnce());
  EXPECT_EQ(messages(), retryLines({1}));
  EXPECT_EQ(w_.activateCalls, 1);
}

// The context is looked at before the first attempt, not just in the wait between attempts.
TEST_F(Supervisor, CancelledBeforeTheFirstPassMakesNoAttempt) {
  w_.ctx->cancel();
  EXPECT_FALSE(runOnce());
  EXPECT_EQ(w_.activateCalls, 0);
}

// Where the stop comes from: enrollment; a session, wrapped; or a session
// that wrote its own (command-shaped) marker before returning.
enum class stopSource { enrollment, session, sessionWithMarker };

struct stopCase {
  const char* name;
  bool resume;
  // Needs resume set, as a marker found without it ends the run before any activation could return
  // the stop.
  std::optional<std::string> markerBefore;
  stopSource source;
  // Puts a non-empty directory at the marker's temporary path. The stop error must still be
  // returned when its reason cannot be saved.
  bool blockMarkerWrite;
  std::optional<std::string> markerAfter;  // nullopt: no marker
};

// Whatever its source, the stop error comes back with its full message and nothing is logged. A
// marker is written just when none is there, so an earlier or more specific one is not replaced by
// the plain reason.
TEST_F(Supervisor, StopErrorEndsRunAndWritesReasonMarkerOnlyWhenNoneExists) {
  const std::string reason = "activation rejected; new authorized material required";
  const std::string reasonShape =
      R"({"reason":"activation rejected; new authorized material required"})";
  const stopCase cases[] = {
      {"no marker", false, std::nullopt, stopSource::enrollment, false, reasonShape},
      {"wrapped stop from session", false, std::nullopt, stopSource::session, false, reasonShape},
      {"earlier marker kept", true, std::string("earlier"), stopSource::enrollment, false,
       std::string("earlier")},
      {"session wrote its own", false, std::nullopt, stopSource::sessionWithMarker, false,
       std::string("command shape")},
      {"failed write ignored", false, std::nullopt, stopSource::enrollment, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(stateDir_);
    std::filesystem::create_directories(stateDir_);
    if (c.markerBefore) WriteText(markerPath(), *c.markerBefore);
    // A directory in the way of the temporary file makes the write fail.
    if (c.blockMarkerWrite) std::filesystem::create_directories(markerPath() + ".tmp/x");
    // Clears counters, queues and hooks left by the previous case. The context goes with them,
    // hence the new root.
    w_ = world{};
    w_.ctx = link::Context::root();
    link::Error returned;
    switch (c.source) {
      case stopSource::enrollment:
        returned = link::Error::stopped(reason);
        w_.activations = {{0s, returned}};
        break;
      case stopSource::session:
        // The stop sits one level down: it must be found through the wrapping, and the marker
        // holds the inner reason without "control session", while the returned message keeps both.
        returned = link::Error::wrap("control session", link::Error::stopped(reason));
        w_.activations = {{0s, std::string("dev-1")}};
        w_.sessions = {returned};
        break;
      case stopSource::sessionWithMarker:
        returned = link::Error::stopped("disable");
        w_.activations = {{0s, std::string("dev-1")}};
        w_.sessions = {returned};
        // Written before the session returns its stop, so the supervisor finds a marker in place
        // and must leave these bytes alone.
        w_.duringSession = [this] { WriteText(markerPath(), "command shape"); };
        break;
    }
    // The log belongs to the fixture and not to world, so resetting w_ does not empty it.
    log_.clear();

    auto err = runOnce(c.resume);
    EXPECT_EQ(err.message(), returned.message());
    EXPECT_TRUE(link::FindStopped(err).has_value());
    EXPECT_TRUE(messages().empty());
    if (c.markerAfter) {
      EXPECT_EQ(ReadText(markerPath()), *c.markerAfter);
      // The mode is checked just for markers run wrote itself; the others come from WriteText in
      // the test.
      if (*c.markerAfter == reasonShape) {
        EXPECT_EQ(ModeOf(markerPath()), 0600);
      }
    } else {
      EXPECT_EQ(ModeOf(markerPath()), -1);
    }
  }
}

// Pins an order of three steps. The directory goes from 0755 to 0700, so it was prepared first;
// the stop text comes back, so the marker was seen before the configuration, which does not exist.
TEST_F(Supervisor, MarkerWithoutResumeStopsBeforeReadingConfigAfterPreparingStateDir) {
  std::filesystem::create_directories(stateDir_);
  ::chmod(stateDir_.c_str(), 0755);
  WriteText(markerPath(), "x");
  std::filesystem::remove(configPath_);
  auto err = runOnce();
  EXPECT_EQ(err.message(), stopText);
  EXPECT_TRUE(link::FindStopped(err).has_value());
  EXPECT_EQ(ModeOf(stateDir_), 0700);
  EXPECT_EQ(ReadText(markerPath()), "x");
  EXPECT_EQ(w_.activateCalls, 0);
}

TEST_F(Supervisor, CreatesMissingStateDirTreeWithModeSevenHundred) {
  stateDir_ = dir_.file("a/b/state");
  // Ends the run before its first attempt, leaving the preparation as what is tested.
  w_.ctx->cancel();
  EXPECT_FALSE(runOnce());
  EXPECT_EQ(ModeOf(dir_.file("a")), 0700);
  EXPECT_EQ(ModeOf(dir_.file("a/b")), 0700);
  EXPECT_EQ(ModeOf(stateDir_), 0700);
}

TEST_F(Supervisor, StateDirThatIsAFileEndsRun) {
  WriteText(stateDir_, "not a directory");
  auto err = runOnce();
  EXPECT_TRUE(err);
  // A local failure must stay distinct from a stop, which would call for explicit resume.
  EXPECT_FALSE(link::FindStopped(err).has_value());
  EXPECT_EQ(w_.activateCalls, 0);
}

// Resume lets the run pass the marker but does not delete it, so a later start without resume
// would stop again.
TEST_F(Supervisor, MarkerWithResumeRunsAndLeavesMarker) {
  std::filesystem::create_directories(stateDir_);
  WriteText(markerPath(), "x");
  w_.cancelAtWait = 0;
  EXPECT_FALSE(runOnce(true));
  EXPECT_EQ(w_.activateCalls, 1);
  EXPECT_EQ(ReadText(markerPath()), "x");
}

TEST_F(Supervisor, ConfigThatCannotBeReadOrDecodedEndsRun) {
  std::filesystem::remove(configPath_);
  auto missing = runOnce();
  EXPECT_NE(missing.message().find(configPath_), std::string::npos) << missing.message();
  // A valid object followed by extra text: the decoder must refuse what is left over, not accept
  // the first value. The cloud URL is good, so the error cannot come from that check.
  writeConfig(R"({"cloudUrl":"https://cloud.test"} x)");
  EXPECT_TRUE(runOnce());
  // A fraction where maxConnections is expected, again with a good cloud URL, so the failure is
  // one of decoding.
  writeConfig(R"({"maxConnections":1.5,"cloudUrl":"https://cloud.test"})");
  EXPECT_TRUE(runOnce());
  EXPECT_EQ(w_.activateCalls, 0);
  EXPECT_EQ(ModeOf(markerPath()), -1);
}

TEST_F(Supervisor, CloudURLMustBeginWithHTTPSExactly) {
  const std::pair<const char*, bool> cases[] = {
      {"HTTPS://x", false}, {" https://x", false}, {"http://x", false}, {"", false},
      {"https:/x", false},  {"https://", true},    {"https://x", true},
  };
  for (const auto& [url, ok] : cases) {
    SCOPED_TRACE(url);
    w_ = world{};
    w_.ctx = link::Context::root();
    w_.cancelAtWait = 0;
    writeConfig(std::string(R"({"cloudUrl":")") + url + "\"}");
    auto err = runOnce();
    if (ok) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(w_.activateCalls, 1);
    } else {
      EXPECT_EQ(err.message(), "HTTPS cloud URL required");
      EXPECT_EQ(w_.activateCalls, 0);
    }
  }
}

// After the cloud URL's check, so a configuration with both wrong names the cloud URL.
TEST_F(Supervisor, ProxyURLIsCheckedRightAfterTheCloudURL) {
  // A null error means the run goes on to its one activation. The middle row has both URLs wrong
  // and fixes which message wins.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"cloudUrl":"https://x","proxyUrl":"https://p:1"})", "invalid proxy URL"},
      {R"({"cloudUrl":"http://x","proxyUrl":"https://p:1"})", "HTTPS cloud URL required"},
      {R"({"cloudUrl":"https://x","proxyUrl":"http://p:1"})", nullptr},
  };
  for (const auto& [file, error] : cases) {
    SCOPED_TRACE(file);
    w_ = world{};
    w_.ctx = link::Context::root();
    w_.cancelAtWait = 0;
    writeConfig(file);
    auto err = runOnce();
    if (error == nullptr) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(w_.activateCalls, 1);
    } else {
      EXPECT_EQ(err.message(), error);
      EXPECT_EQ(w_.activateCalls, 0);
      EXPECT_EQ(ModeOf(markerPath()), -1);
    }
  }
}

// What the service manager is told, from the start to the end of run.
TEST_F(Supervisor, TellsTheServiceManagerReadyOnlyAfterTheChecksThenEachState) {
  const std::string ready = "READY=1";
  const std::string enrolling = "STATUS=Enrolling";
  const struct {
    const char* name;
    // Empty stands for the default configuration below, whose token must not turn up in any
    // status.
    std::string config;
    bool marker;
    std::deque<std::pair<clock::duration, link::Result<std::string>>> activations;
    std::deque<link::Error> sessions;
    // The complete sequence in order, so an extra or missing message fails. Refused configurations
    // tell nothing, and a stop marker tells its reason without READY=1 before it.
    std::vector<std::string> told;
  } cases[] = {
      {"a configuration refused", R"({"cloudUrl":"http://cloud.test"})", false, {}, {}, {}},
      {"a proxy URL refused",
       R"({"cloudUrl":"https://cloud.test","proxyUrl":"http://proxy.test"})",
       false,
       {},
       {},
       {}},
      {"a stop marker", "", true, {}, {}, {"STATUS=Stopped for good: " + stopText}},
      {"the cloud unreachable",
       "",
       false,
       {},
       {},
       {ready, enrolling, "STATUS=Retrying in 1s; last attempt: cloud unreachable", enrolling,
        "STATUS=Retrying in 2s; last attempt: cloud unreachable"}},
      {"a session ended, then a stop",
       "",
       false,
       {{0s, std::string("dev-1")},
        {0s, link::Error::stopped("activation rejected; new authorized material required")}},
       {link::Error::plain("proxy returned 401")},
       {ready, enrolling, "STATUS=Connecting as dev-1",
        "STATUS=Retrying in 1s; last attempt: proxy returned 401", enrolling,
        "STATUS=Stopped for good: activation rejected; new authorized material required"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(stateDir_);
    if (c.marker) {
      std::filesystem::create_directories(stateDir_);
      WriteText(markerPath(), "x");
    }
    writeConfig(
        c.config.empty()
            ? R"({"bootstrapToken":"secret-token","cloudUrl":"https://cloud.test","targets":{"web":8080}})"
            : c.config);
    w_ = world{};
    w_.ctx = link::Context::root();
    // The second wait ends a run that keeps failing, so the unreachable case shows two passes,
    // with delays of 1s and 2s, and no message for the cancellation. The session case stops before
    // getting that far.
    w_.cancelAtWait = 1;
    w_.activations = c.activations;
    w_.sessions = c.sessions;
    // This context is never run, so work queued on it would not happen: the messages have to reach
    // `told` during run itself.
    net::io_context statusIo;
    std::vector<std::string> told;
    auto d = deps();
    d.status->sendTo(statusIo.get_executor(), [&](std::string_view m) { told.emplace_back(m); });
    runWith(std::move(d));
    EXPECT_EQ(told, c.told);
    for (const auto& m : told) EXPECT_EQ(m.find("secret-token"), std::string::npos) << m;
  }
}

TEST(SupervisorDefaults, ProductionWiringWaitsOnTheRealClockAndEndsWithContext) {
  auto d = defaultSupervisorDeps();
  ASSERT_TRUE(d.activate && d.now && d.randomByte && d.wait);
  auto before = d.now();
  EXPECT_LE(before, d.now());
  net::io_context io;
  auto ctx = link::Context::root();
  // Cancelled before the wait begins, so the real 10s wait must return false at once and not delay
  // the test.
  ctx->cancel();
  EXPECT_FALSE(testsupport::RunFor(io, d.wait(ctx, 10s)));
}

}  // namespace
}  // namespace kestrel
