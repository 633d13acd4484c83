// A local service that accepts and never reads while the cloud keeps
// sending: the forward gives its slot back within the local write limit
// plus a second. The agent's own control session runs in process, because
// the shipped program has no setting to shorten that limit from 120 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devcloud/certificate_authority.hpp"
#include "kestrel/control_session.hpp"
#include "kestrel/forward.hpp"
#include "kestrel/policy/target_policy_state.hpp"
#include "kestrel/state_files.hpp"
#include "kestrel/supervisor.hpp"
#include "link/files.hpp"
#include "link/log.hpp"
#include "link/records.hpp"
#include "testsupport/data_channel_fixture.hpp"
#include "testsupport/hostile_peer.hpp"
#include "testsupport/io_thread.hpp"
#include "testsupport/local_service.hpp"
#include "testsupport/temp_dir.hpp"

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace kestrel {
namespace {

using testsupport::LocalService;
using testsupport::PeerReply;
using testsupport::PeerRequest;
using testsupport::PeerSocket;

constexpr auto writeLimit = 500ms;

class StuckServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      log_.emplace_back(line);
      logged_.notify_all();
    });
  }
  void TearDown() override {
    link::SetLogSink(nullptr);
    if (HasFailure()) {
      for (const auto& line : log_) std::fprintf(stderr, "%s", line.c_str());
    }
  }

  bool waitForLog(const std::string& text) {
    std::unique_lock lock(mutex_);
    return logged_.wait_for(lock, 5s, [&] { return countLocked(text) > 0; });
  }
  std::size_t count(const std::string& text) {
    std::lock_guard lock(mutex_);
    return countLocked(text);
  }
  std::size_t countLocked(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : log_) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  static bool sendOpen(PeerSocket& control, const std::string& sessionId, std::uint16_t port) {
    link::Message open;
    open.Type = "open";
    open.SessionID = sessionId;
    open.TargetPort = port;
    return control.sendText(link::EncodeJSON(open) + "\n");
  }

  std::mutex mutex_;
  std::condition_variable logged_;
  std::vector<std::string> log_;
};

TEST_F(StuckServiceTest, ServiceThatNeverReadsGivesTheOnlySlotBackWithinTheWriteLimit) {
  auto ca = devcloud::CertificateAuthority::create();
  ASSERT_TRUE(ca) << ca.error().message();
  auto server = ca->issueLocalServer(devcloud::KeyKind::rsa2048);
  ASSERT_TRUE(server) << server.error().message();
  auto device = ca->issueClient(devcloud::KeyKind::ecP256, "device-stuck");
  ASSERT_TRUE(device) << device.error().message();
  auto peer = testsupport::HostilePeer::start(
      *server, [](const PeerRequest&) { return PeerReply::upgrade(); });
  ASSERT_TRUE(peer) << peer.error().message();
  LocalService stuck(LocalService::Mode::neverRead);
  LocalService echo(LocalService::Mode::echo);

  testsupport::TempDir dir;
  const std::string stateDir = dir.file("state");
  ASSERT_FALSE(link::MakeDirectories(stateDir, 0700));
  testsupport::WriteText(dir.file("ca.pem"), ca->certPem());
  testsupport::WriteText(link::JoinPath(stateDir, stateFiles::deviceCert), device->certPem);
  testsupport::WriteText(link::JoinPath(stateDir, stateFiles::deviceKey), device->keyPem);
  config cfg;
  cfg.CloudURL = (*peer)->url();
  cfg.CAFile = dir.file("ca.pem");
  cfg.Targets = link::json::IntMap{{"stuck", stuck.port()}, {"web", echo.port()}};
  cfg.MaxConnections = 1;
  auto policy = buildPolicyState("device-stuck", stateDir, cfg);
  ASSERT_TRUE(policy) << policy.error().message();

  sessionSettings settings;
  settings.forwarder = [](link::ContextPtr ctx, std::shared_ptr<const link::Dialer> dialer,
                          std::string url, link::Message msg, forwardSettings forwarding) {
    forwarding.localWrite = writeLimit;
    return forward(std::move(ctx), std::move(dialer), std::move(url), std::move(msg),
                   std::move(forwarding));
  };
  testsupport::IoThread io;
  auto ctx = link::Context::childOf(link::Context::root());
  auto session = io.spawn(
      connect(ctx, "device-stuck", *policy, dir.file("agent.json"), cfg, stateDir, settings));
  auto control = (*peer)->accept();
  ASSERT_TRUE(control) << "no control connection";

  ASSERT_TRUE(sendOpen(*control, "stuck", stuck.port()));
  auto channel = (*peer)->accept();
  ASSERT_TRUE(channel) << "no data channel for the stuck service";
  ASSERT_TRUE(stuck.waitAccepted(1, 5s));
  // The one slot is taken.
  ASSERT_TRUE(sendOpen(*control, "refused", echo.port()));
  ASSERT_TRUE(waitForLog("Forward rejected: connection-limit-reached"));

  // Sends until the path backs up: the service's buffers, the agent's
  // blocked write, then the data channel's buffers. The agent's write
  // blocks after the first send, so the time is measured from there.
  const std::string chunk(65536, 'c');
  const auto firstSend = Clock::now();
  int sent = 0;
  while (sent < 10000 && channel->sendBinary(chunk, 500ms)) ++sent;
  ASSERT_LT(sent, 10000) << "the service's path never backed up";

  auto ended = (*peer)->waitGone(channel->request().index, 5s);
  ASSERT_TRUE(ended) << "the forward still holds the data channel";
  // The channel closes a moment before the forward gives its slot back, so
  // the slot itself is watched; an open sent before then would be refused.
  auto freed = Clock::now();
  for (int i = 0; i < 500 && (*policy)->admittedForwards() != 0; ++i) {
    std::this_thread::sleep_for(10ms);
    freed = Clock::now();
  }
  ASSERT_EQ((*policy)->admittedForwards(), 0u) << "the stuck forward still holds its slot";
  const auto took = std::max(*ended->gone, freed) - firstSend;
  std::printf(
      "stuck service: slot given back %.2f s after the cloud began sending (limit %lld ms)\n",
      std::chrono::duration<double>(took).count(), static_cast<long long>(writeLimit.count()));
  EXPECT_LE(took, writeLimit + 1s);

  // The slot is free again: the next forward is admitted and relays.
  ASSERT_TRUE(sendOpen(*control, "next", echo.port()));
  auto next = (*peer)->accept();
  ASSERT_TRUE(next) << "the next forward was not admitted";
  ASSERT_TRUE(next->sendBinary("after the stuck one"));
  auto back = next->receive();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload, "after the stuck one");
  EXPECT_EQ(count("Forward rejected"), 1u);
  EXPECT_EQ(count("Forward failed"), 0u) << "the end of a relay is not a failure";

  ctx->cancel();
  (void)testsupport::Finish(std::move(session));
}

}  // namespace
}  // namespace kestrel
