#include <gtest/gtest.h>

#include <vector>

#include "kestrel/policy/target_policy_state.hpp"
#include "policy_fixture.hpp"

namespace kestrel::policy::policytest {
namespace {

using link::json::IntMap;

// {web: 80, ssh: 22} in force, ports 1-1023 permitted, at most two forwards.
class ForwardAdmission : public PolicyTest {
 protected:
  void SetUp() override {
    PolicyTest::SetUp();
    state = build(makeConfig({{"web", 80}, {"ssh", 22}}, permission({{1, 1023}}), 2));
    ASSERT_TRUE(state);
  }

  forwardSlot admit(std::int64_t port) {
    auto admitted = state->begin(session, port);
    EXPECT_TRUE(admitted.ok()) << port << ": " << admitted.error().message();
    return admitted.ok() ? std::move(admitted).value() : forwardSlot{};
  }

  std::string refusal(std::int64_t port) {
    auto admitted = state->begin(session, port);
    return admitted.ok() ? std::string("(admitted)") : admitted.error().message();
  }

  std::shared_ptr<targetPolicyState> state;
  link::ContextPtr session = link::Context::root();
};

TEST_F(ForwardAdmission, RefusesPortsNoTargetHas) {
  for (std::int64_t port : {0, -1, 65536, 81, 8080}) {
    EXPECT_EQ(refusal(port), "target-not-authorized") << port;
  }
  EXPECT_EQ(admit(22).id(), 1u);
}

TEST_F(ForwardAdmission, LimitCountsRegisteredForwardsUntilReleased) {
  auto first = admit(80);
  auto second = admit(22);
  EXPECT_EQ(refusal(80), "connection-limit-reached");
  EXPECT_EQ(refusal(81), "target-not-authorized");

  first.release();
  EXPECT_TRUE(first.ctx()->done());
  EXPECT_FALSE(second.ctx()->done());
  // A second call, and the destructor after it, free nothing more.
  first.release();
  { forwardSlot gone = std::move(first); }
  auto third = admit(80);
  EXPECT_EQ(refusal(22), "connection-limit-reached");
  second.release();
  third.release();
  auto fourth = admit(22);
  auto fifth = admit(80);
}

TEST_F(ForwardAdmission, IdsCountFromOneAndAreNeverReused) {
  auto a = admit(80);
  auto b = admit(22);
  EXPECT_EQ(a.id(), 1u);
  EXPECT_EQ(b.id(), 2u);
  a.release();
  b.release();
  // A later session of the same process goes on counting.
  session = link::Context::root();
  auto c = admit(22);
  EXPECT_EQ(c.id(), 3u);
}

TEST_F(ForwardAdmission, ForwardContextEndsWithItsSession) {
  auto forward = admit(80);
  EXPECT_FALSE(forward.ctx()->done());
  session->cancel();
  EXPECT_TRUE(forward.ctx()->done());
  // Admission from an ended session still registers, with a context born ended.
  forward.release();
  auto late = admit(22);
  EXPECT_TRUE(late.ctx()->done());
}

TEST_F(ForwardAdmission, UpdateCancelsOnlyForwardsWhosePortLeftTheTable) {
  auto ssh = admit(22);
  auto web = admit(80);
  ASSERT_TRUE(state->apply({1, IntMap{{"ssh", 22}}}).ok());
  EXPECT_TRUE(web.ctx()->done());
  EXPECT_FALSE(ssh.ctx()->done());
  EXPECT_FALSE(session->done());

  // The cancelled forward still holds its slot until it releases.
  EXPECT_EQ(refusal(22), "connection-limit-reached");
  EXPECT_EQ(refusal(80), "target-not-authorized");
  web.release();
  auto ssh2 = admit(22);

  // The same port under another name keeps the forwards running.
  ASSERT_TRUE(state->apply({2, IntMap{{"admin", 22}}}).ok());
  EXPECT_FALSE(ssh.ctx()->done());
  EXPECT_FALSE(ssh2.ctx()->done());
}

// Only the slot a forward was last moved to gives its entry back, once: when
// released or destroyed, or when another slot is moved over it.
TEST_F(ForwardAdmission, SlotGivesItsEntryBackOnceWhereverItWasMoved) {
  auto web = admit(80);
  const link::ContextPtr webCtx = web.ctx();
  {
    forwardSlot moved = std::move(web);
    EXPECT_EQ(moved.id(), 1u);
    forwardSlot twice = std::move(moved);
    web.release();  // moved from: holds nothing
    EXPECT_FALSE(webCtx->done());
    EXPECT_EQ(state->admittedForwards(), 1u);

    auto ssh = admit(22);
    const link::ContextPtr sshCtx = ssh.ctx();
    ssh = std::move(twice);  // gives back the forward on 22, takes the one on 80
    EXPECT_TRUE(sshCtx->done());
    EXPECT_FALSE(webCtx->done());
    EXPECT_EQ(state->admittedForwards(), 1u);
    EXPECT_EQ(ssh.id(), 1u);
  }
  EXPECT_TRUE(webCtx->done());
  EXPECT_EQ(state->admittedForwards(), 0u);

  // A slot released before it is destroyed frees its entry once: the entry
  // of a forward admitted between the two stays.
  {
    auto first = admit(80);
    first.release();
    auto second = admit(22);
    EXPECT_EQ(state->admittedForwards(), 1u);
    first = forwardSlot{};
    EXPECT_EQ(state->admittedForwards(), 1u);
    EXPECT_FALSE(second.ctx()->done());
  }
  EXPECT_EQ(state->admittedForwards(), 0u);
}

}  // namespace
}  // namespace kestrel::policy::policytest
