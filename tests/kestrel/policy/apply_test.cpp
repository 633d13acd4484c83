/*
 * Feeds updates to targetPolicyState::apply and checks four things that must agree afterwards: the
 * returned error, the status report, the saved policy file and the forwards already admitted. The
 * Apply fixture starts from a saved version 5 with a forward running, while ApplyFromConfiguration
 * starts with no saved policy, at version 0. An accepted newer version goes to the file before it
 * takes effect, so a refused or failed update must leave the policy, the file and the forwards as
 * they were and change only the attempted version and error in the report.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "kestrel/policy/target_policy_state.hpp"
#include "policy_fixture.hpp"

namespace kestrel::policy::policytest {
namespace {

using link::json::IntMap;

// Version 5 leaves room on both sides: 4 and 1 are older, 6 and 7 newer.
const std::string savedAt5 = R"({"deviceId":"dev-1","version":5,"targets":{"web":80}})";

// Version 5 with {web: 80} in force, ports 1-1023 permitted, one forward running on 80.
class Apply : public PolicyTest {
 protected:
  // The file has to be written before build, which loads it. The configuration also lists ssh on
  // 22, so a refusal of port 22 later on shows that the saved table, not the configured one, is in
  // force.
  void SetUp() override {
    PolicyTest::SetUp();
    writeWhole(savedFile(), savedAt5);
    state = build(makeConfig({{"web", 80}, {"ssh", 22}}, permission({{1, 1023}})));
    ASSERT_TRUE(state);
    auto admitted = state->begin(session, 80);
    ASSERT_TRUE(admitted.ok());
    forward = std::move(admitted).value();
  }

  // The arguments are the version in force, the version last tried and the error code of that try;
  // the two versions differ after a refusal.
  policyReport reportWith(std::int64_t version, std::int64_t attempted, const char* error) {
    return policyReport{{"target-policy-v1"}, version, attempted, error};
  }

  std::shared_ptr<targetPolicyState> state;
  link::ContextPtr session = link::Context::root();
  // Kept as a member so that the forward stays admitted for the whole test. Being declared after
  // state, it is destroyed before the fixture's pointer to state is.
  forwardSlot forward;
};

TEST_F(Apply, RejectionsRecordTheAttemptAndChangeNothingElse) {
  // The cases also fix the order of the checks. Version 4 with the name "Web" is invalid rather
  // than stale, so validity is checked before age. Version 5 with port 8080 is a conflict although
  // 8080 lies outside 1-1023, so the version is compared before the permission.
  const struct {
    const char* what;
    link::TargetPolicy update;
    const char* code;
  } cases[] = {
      {"version 0", {0, IntMap{{"web", 80}}}, "invalid-target-policy"},
      {"negative version", {-4, IntMap{{"web", 80}}}, "invalid-target-policy"},
      {"version 2^53", {9007199254740992, IntMap{{"web", 80}}}, "invalid-target-policy"},
      {"absent table", {6, std::nullopt}, "invalid-target-policy"},
      {"empty table", {6, IntMap{}}, "invalid-target-policy"},
      {"target named prototype", {6, IntMap{{"prototype", 80}}}, "invalid-target-policy"},
      {"invalid even when stale", {4, IntMap{{"Web", 80}}}, "invalid-target-policy"},
      {"older version, same table", {4, IntMap{{"web", 80}}}, "stale-target-policy"},
      {"older version, other table", {1, IntMap{{"ssh", 22}}}, "stale-target-policy"},
      {"same version, other port", {5, IntMap{{"web", 8080}}}, "target-policy-version-conflict"},
      {"same version, other name", {5, IntMap{{"www", 80}}}, "target-policy-version-conflict"},
      {"same version, one more target",
       {5, IntMap{{"web", 80}, {"ssh", 22}}},
       "target-policy-version-conflict"},
      {"newer version, one port outside",
       {6, IntMap{{"web", 80}, {"db", 5432}}},
       "target-outside-local-permission"},
  };
  // All cases run against one state, so each relies on the earlier refusals having left version 5
  // in force. After the stale version 4, for example, the report reads version 5, attempted 4.
  for (const auto& c : cases) {
    EXPECT_EQ(state->apply(c.update).message(), c.code) << c.what;
    EXPECT_EQ(state->status(), reportWith(5, c.update.Version, c.code)) << c.what;
    EXPECT_EQ(readWhole(savedFile()), savedAt5) << c.what;
    EXPECT_FALSE(forward.ctx()->done()) << c.what;
  }
  // The table in force is still {web: 80}.
  EXPECT_TRUE(state->apply({5, IntMap{{"web", 80}}}).ok());
  EXPECT_EQ(state->begin(session, 22).error().message(), "target-not-authorized");
}

TEST_F(Apply, SameVersionSameTableSucceedsWithoutWritingOrClosing) {
  // Leaves an error in the report first, so that the success below can be seen to clear it.
  ASSERT_EQ(state->apply({4, IntMap{{"web", 80}}}).message(), "stale-target-policy");
  // With the file gone, any write by the next apply would bring it back.
  std::filesystem::remove(savedFile());
  EXPECT_TRUE(state->apply({5, IntMap{{"web", 80}}}).ok());
  EXPECT_EQ(state->status(), reportWith(5, 5, ""));
  EXPECT_FALSE(std::filesystem::exists(savedFile()));
  EXPECT_FALSE(forward.ctx()->done());
}

TEST_F(Apply, NewerVersionIsWrittenThenTakesEffect) {
  EXPECT_TRUE(state->apply({6, IntMap{{"web", 80}, {"ssh", 22}}}).ok());
  EXPECT_EQ(state->status(), reportWith(6, 6, ""));
  // The targets are saved in name order, ssh before web, although the update listed web first.
  EXPECT_EQ(readWhole(savedFile()),
            R"({"deviceId":"dev-1","version":6,"targets":{"ssh":22,"web":80}})");
  struct stat st {};
  ASSERT_EQ(::stat(savedFile().c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits, so the file must be
  // readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(state->begin(session, 22).ok());
  // The new table still has port 80, so the running forward is not cancelled.
  EXPECT_FALSE(forward.ctx()->done());
  // And it is what a later start loads.
  auto again = build(makeConfig({{"web", 80}}, permission({{1, 1023}})));
  ASSERT_TRUE(again);
  // The attempted version also starts at the loaded one, 6, with no error.
  EXPECT_EQ(again->status(), reportWith(6, 6, ""));
}

TEST_F(Apply, AcceptedUpdateClearsAnEarlierError) {
  ASSERT_EQ(state->apply({6, IntMap{{"db", 5432}}}).message(), "target-outside-local-permission");
  EXPECT_TRUE(state->apply({7, IntMap{{"web", 80}}}).ok());
  EXPECT_EQ(state->status(), reportWith(7, 7, ""));
  // Version 6 was refused earlier for its port; now that 7 is in force it is refused for its age.
  ASSERT_EQ(state->apply({6, IntMap{{"web", 80}}}).message(), "stale-target-policy");
  EXPECT_EQ(state->status(), reportWith(7, 6, "stale-target-policy"));
}

TEST_F(Apply, FailedWriteKeepsPolicyFileAndForwards) {
  // A directory where the temporary file must go makes the write fail, even as root.
  std::filesystem::create_directory(savedFile().string() + ".tmp");
  auto err = state->apply({6, IntMap{{"ssh", 22}}});
  ASSERT_TRUE(err);
  const std::string prefix = "target-policy-persistence-failed: ";
  // The outer message adds the detail of the failure, while its cause is the bare code, which is
  // what the report carries.
  ASSERT_EQ(err.message().rfind(prefix, 0), 0u) << err.message();
  EXPECT_GT(err.message().size(), prefix.size());
  EXPECT_EQ(err.cause().message(), "target-policy-persistence-failed");
  EXPECT_FALSE(err.cause().cause());

  EXPECT_EQ(state->status(), reportWith(5, 6, "target-policy-persistence-failed"));
  EXPECT_EQ(readWhole(savedFile()), savedAt5);
  EXPECT_FALSE(forward.ctx()->done());
  // Port 22 was only in the update that could not be saved, so it must not be admitted.
  EXPECT_EQ(state->begin(session, 22).error().message(), "target-not-authorized");
}

using ApplyFromConfiguration = PolicyTest;

TEST_F(ApplyFromConfiguration, WithoutPermissionEverythingIsRefusedUnexamined) {
  auto state = build(makeConfig({{"web", 80}}));
  ASSERT_TRUE(state);
  // A negative version and an absent table would each be invalid, but the missing permission is
  // answered first. The attempt is still recorded, and the report lists no target-policy-v1.
  EXPECT_EQ(state->apply({-9, std::nullopt}).message(), "remote-policy-disabled");
  EXPECT_EQ(state->status(), (policyReport{{}, 0, -9, "remote-policy-disabled"}));
  EXPECT_EQ(state->apply({3, IntMap{{"ssh", 22}}}).message(), "remote-policy-disabled");
  EXPECT_EQ(state->status(), (policyReport{{}, 0, 3, "remote-policy-disabled"}));
  EXPECT_FALSE(std::filesystem::exists(savedFile()));
}

TEST_F(ApplyFromConfiguration, VersionOneReplacesTheConfiguredTable) {
  auto state = build(makeConfig({{"web", 80}}, permission({{1, 1023}})));
  ASSERT_TRUE(state);
  // The configured table counts as version 0, so version 1 is newer and gets written even though
  // its targets are the same.
  EXPECT_TRUE(state->apply({1, IntMap{{"web", 80}}}).ok());
  EXPECT_EQ(readWhole(savedFile()), R"({"deviceId":"dev-1","version":1,"targets":{"web":80}})");
  EXPECT_EQ(state->status(), (policyReport{{"target-policy-v1"}, 1, 1, ""}));
}

TEST_F(ApplyFromConfiguration, FailedWriteIntoAVanishedDirectory) {
  auto state = build(makeConfig({{"web", 80}}, permission({{1, 1023}})));
  ASSERT_TRUE(state);
  // The state directory replaced by a regular file: no path under it is writable.
  std::filesystem::remove_all(dir);
  // A path that runs through a regular file fails with "Not a directory", the text looked for in
  // the message below.
  writeWhole(dir, "not a directory");
  auto err = state->apply({1, IntMap{{"ssh", 22}}});
  EXPECT_EQ(err.cause().message(), "target-policy-persistence-failed");
  EXPECT_NE(err.message().find("Not a directory"), std::string::npos) << err.message();
  EXPECT_EQ(state->status(),
            (policyReport{{"target-policy-v1"}, 0, 1, "target-policy-persistence-failed"}));
}

}  // namespace
}  // namespace kestrel::policy::policytest
