/*
 * Builds policy states from configurations and saved policy files and checks what construction
 * refuses, which fault is reported first and which table ends up in force. Cases go through
 * newPolicy, either by way of build, which expects success, or by way of buildError, which turns
 * the outcome into a string to compare. The state directory is fresh for each test, so a saved
 * file exists only where the test writes one. Expected errors are mostly compared as whole texts,
 * so rewording a message breaks these tests.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "kestrel/policy/target_policy_state.hpp"
#include "policy_fixture.hpp"

namespace kestrel::policy::policytest {
namespace {

using link::json::IntMap;

// A valid table whose ports both lie within 1-1023. A refusal in a case that uses it therefore
// comes from the limit, the permission or the saved file, not from the table.
const IntMap webAndSsh{{"web", 80}, {"ssh", 22}};

// Success becomes the text "(built)", so a configuration that is wrongly accepted shows up as a
// mismatch, and error() is read only from a failed result.
std::string buildError(const std::filesystem::path& dir, const policyInputs& cfg) {
  auto state = newPolicy(dir, cfg);
  return state.ok() ? std::string("(built)") : state.error().message();
}

// Admits forwards to port until refused; returns how many were admitted.
int admitUntilRefused(targetPolicyState& state, std::int64_t port, int bound) {
  auto session = link::Context::root();
  // The slots have to stay alive during the loop: one that is destroyed gives its entry back, and
  // the limit would then never be reached.
  std::vector<forwardSlot> held;
  // The bound ends the loop when no limit takes effect; the caller then sees the bound as the
  // count.
  for (int i = 0; i < bound; ++i) {
    auto admitted = state.begin(session, port);
    if (!admitted) {
      // A port that is not in the table is refused too, with another text, so the message has to
      // be checked before the count can stand for the limit.
      EXPECT_EQ(admitted.error().message(), "connection-limit-reached");
      break;
    }
    held.push_back(std::move(admitted.value()));
  }
  // Releasing leaves the slots in the vector, so its size is still the number admitted.
  for (auto& f : held) f.release();
  return static_cast<int>(held.size());
}

using NewTargetPolicy = PolicyTest;

// Where a case holds two faults, the expected error tells which check runs first. The order is:
// the table, the limit, the number of ranges, the bounds of each range, and last whether the
// targets fit the ranges. So {"web", 0} with an empty permission reports the table, and 8080 with
// the range {10, 5} reports the range.
TEST_F(NewTargetPolicy, RefusesConfigurationsInStepOrder) {
  const auto ranges = permission({{1, 1023}});
  const struct {
    const char* what;
    policyInputs cfg;
    const char* error;
  } cases[] = {
      {"no table", makeConfig({}), "invalid initial target policy"},
      {"invalid table before invalid limit", makeConfig({{"Web", 80}}, std::nullopt, 129),
       "invalid initial target policy"},
      {"invalid table before invalid permission", makeConfig({{"web", 0}}, permission({})),
       "invalid initial target policy"},
      {"limit 129", makeConfig(webAndSsh, std::nullopt, 129), "maxConnections must be 1-128"},
      {"limit -1", makeConfig(webAndSsh, std::nullopt, -1), "maxConnections must be 1-128"},
      {"invalid limit before invalid permission", makeConfig(webAndSsh, permission({}), 200),
       "maxConnections must be 1-128"},
      {"permission without ranges", makeConfig(webAndSsh, remoteTargetPolicy{}),
       "remote target policy requires 1-32 allowed port ranges"},
      {"permission with empty ranges", makeConfig(webAndSsh, permission({})),
       "remote target policy requires 1-32 allowed port ranges"},
      {"33 ranges, one of them invalid",
       makeConfig(webAndSsh, permission(std::vector<portRange>(33, portRange{0, 5}))),
       "remote target policy requires 1-32 allowed port ranges"},
      {"range min 0", makeConfig(webAndSsh, permission({{1, 1023}, {0, 10}})),
       "invalid remote target port range"},
      {"range max 65536", makeConfig(webAndSsh, permission({{1, 65536}})),
       "invalid remote target port range"},
      {"range min above max, target outside", makeConfig({{"web", 8080}}, permission({{10, 5}})),
       "invalid remote target port range"},
      {"target outside the ranges", makeConfig({{"web", 8080}, {"ssh", 22}}, ranges),
       "initial target exceeds local port permission"},
  };
  // A damaged saved file must not be reached by any of them.
  writeWhole(savedFile(), "damaged");
  // Reading the file would give an error that starts with "decode saved target policy: ", which
  // matches none of the expected texts. Cases without a permission would not read it anyway, so
  // those with one carry this check.
  for (const auto& c : cases) EXPECT_EQ(buildError(dir, c.cfg), c.error) << c.what;
}

// A configured 0 selects the default of 8 instead of forbidding forwards; 1 and 128 are the ends
// of the accepted range.
TEST_F(NewTargetPolicy, LimitDefaultsToEightAndAcceptsOneTo128) {
  const struct {
    std::int64_t maxConnections;
    int limit;
  } cases[] = {{0, 8}, {1, 1}, {2, 2}, {128, 128}};
  for (const auto& c : cases) {
    auto state = build(makeConfig(webAndSsh, std::nullopt, c.maxConnections));
    ASSERT_TRUE(state);
    // Repeated forwards to one port count separately. The bound of 200 lies above the greatest
    // limit, so with 128 it is the refusal of the 129th attempt that ends the loop.
    EXPECT_EQ(admitUntilRefused(*state, 80, 200), c.limit) << c.maxConnections;
  }
}

TEST_F(NewTargetPolicy, AcceptsSinglePortRangeAndOverlappingUnsortedRanges) {
  // Both ends of a range are included, so equal ends permit one port.
  EXPECT_TRUE(build(makeConfig({{"ssh", 22}}, permission({{22, 22}}))));
  // Port 22 lies only in the last range, while 80 lies in the last two: the ranges need no order,
  // and the search may not stop at the first one that fails to match.
  EXPECT_TRUE(build(makeConfig(webAndSsh, permission({{1000, 2000}, {70, 90}, {1, 100}}))));
  // 32 is the greatest number of ranges, and identical ones are not merged or refused.
  EXPECT_TRUE(build(makeConfig(webAndSsh, permission(std::vector<portRange>(32, {1, 65535})))));
}

TEST_F(NewTargetPolicy, WithoutPermissionSavedFileHasNoEffect) {
  // The last content is well formed and names this device, so it is the one that would replace the
  // configured table if the file were read.
  const std::string contents[] = {"", "not json",
                                  R"({"deviceId":"other","version":7,"targets":{"db":5432}})",
                                  R"({"deviceId":"dev-1","version":7,"targets":{"db":5432}})"};
  const policyReport expected{{}, 0, 0, ""};
  for (const auto& content : contents) {
    writeWhole(savedFile(), content);
    auto state = build(makeConfig(webAndSsh));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status(), expected) << content;
    // The configured table is in force, not the file's.
    auto session = link::Context::root();
    // The slot goes away with the temporary result at the end of the statement, so this forward
    // does not stay registered.
    EXPECT_TRUE(state->begin(session, 80).ok());
    EXPECT_EQ(state->begin(session, 5432).error().message(), "target-not-authorized");
  }
  // Not even an unreadable path is looked at.
  std::filesystem::remove(savedFile());
  // A directory in the file's place makes any read fail, as
  // UnreadableSavedFileKeepsTheCauseReachable shows. The regular file has to be removed first to
  // free the name.
  std::filesystem::create_directory(savedFile());
  EXPECT_TRUE(build(makeConfig(webAndSsh)));
}

TEST_F(NewTargetPolicy, WithPermissionAndNoSavedFileAnnouncesCapability) {
  auto state = build(makeConfig(webAndSsh, permission({{1, 1023}})));
  ASSERT_TRUE(state);
  // The capability depends on the permission alone; both versions stay 0 because no policy has
  // been saved or applied.
  const policyReport expected{{"target-policy-v1"}, 0, 0, ""};
  EXPECT_EQ(state->status(), expected);
  // Asking for the status must not change it.
  EXPECT_EQ(state->status(), state->status());
  // Building alone writes nothing: the configured table is not saved as a policy.
  EXPECT_FALSE(std::filesystem::exists(savedFile()));
}

TEST_F(NewTargetPolicy, ValidSavedFileBecomesThePolicyInForce) {
  writeWhole(savedFile(), R"({"deviceId":"dev-1","version":7,"targets":{"db":543,"ssh":22}})");
  auto state = build(makeConfig(webAndSsh, permission({{1, 1023}})));
  ASSERT_TRUE(state);
  // The attempted version is also 7, although nothing has been applied since the start.
  const policyReport expected{{"target-policy-v1"}, 7, 7, ""};
  EXPECT_EQ(state->status(), expected);

  auto session = link::Context::root();
  EXPECT_TRUE(state->begin(session, 543).ok());
  // The saved table replaces the configured one and is not merged with it: 80 was configured but
  // is missing from the file.
  EXPECT_EQ(state->begin(session, 80).error().message(), "target-not-authorized");
  // Same version: identical only to the saved table.
  EXPECT_EQ(state->apply({7, IntMap{{"web", 80}, {"ssh", 22}}}).message(),
            "target-policy-version-conflict");
  // Repeating the version in force with the same table succeeds, so an update may be delivered
  // twice.
  EXPECT_TRUE(state->apply({7, IntMap{{"db", 543}, {"ssh", 22}}}).ok());
}

// 9007199254740991 is 2^53 - 1. The next integer, 2^53, is among the files refused below.
TEST_F(NewTargetPolicy, AcceptsGreatestVersion) {
  writeWhole(savedFile(),
             R"({"deviceId":"dev-1","version":9007199254740991,"targets":{"ssh":22}})");
  auto state = build(makeConfig(webAndSsh, permission({{1, 1023}})));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status().TargetPolicyVersion, 9007199254740991);
}

// These files decode, but their content is refused. All faults share one text except the last: its
// table is valid in itself and only goes beyond the permission, 8080 against 1-1023.
TEST_F(NewTargetPolicy, RefusesBadSavedFiles) {
  const struct {
    const char* what;
    std::string content;
    const char* error;
  } cases[] = {
      {"other device", R"({"deviceId":"dev-2","version":7,"targets":{"ssh":22}})",
       "invalid saved target policy"},
      {"device id differing in case", R"({"deviceId":"DEV-1","version":7,"targets":{"ssh":22}})",
       "invalid saved target policy"},
      {"no device id", R"({"version":7,"targets":{"ssh":22}})", "invalid saved target policy"},
      {"version 0", R"({"deviceId":"dev-1","version":0,"targets":{"ssh":22}})",
       "invalid saved target policy"},
      {"version missing", R"({"deviceId":"dev-1","targets":{"ssh":22}})",
       "invalid saved target policy"},
      {"version negative", R"({"deviceId":"dev-1","version":-3,"targets":{"ssh":22}})",
       "invalid saved target policy"},
      {"version 2^53", R"({"deviceId":"dev-1","version":9007199254740992,"targets":{"ssh":22}})",
       "invalid saved target policy"},
      {"targets missing", R"({"deviceId":"dev-1","version":7})", "invalid saved target policy"},
      {"targets empty", R"({"deviceId":"dev-1","version":7,"targets":{}})",
       "invalid saved target policy"},
      {"target named prototype", R"({"deviceId":"dev-1","version":7,"targets":{"prototype":22}})",
       "invalid saved target policy"},
      {"null", "null", "invalid saved target policy"},
      {"port outside the ranges", R"({"deviceId":"dev-1","version":7,"targets":{"web":8080}})",
       "saved target exceeds local port permission"},
  };
  // The configuration is valid by itself, so any error comes from the saved file.
  const policyInputs cfg = makeConfig(webAndSsh, permission({{1, 1023}}));
  for (const auto& c : cases) {
    writeWhole(savedFile(), c.content);
    EXPECT_EQ(buildError(dir, cfg), c.error) << c.what;
  }
}

// A version of the wrong JSON form, "7" or 7.0, counts as a decoding failure, unlike a version
// that is an integer out of range. Text after the closing brace fails here too.
TEST_F(NewTargetPolicy, UndecodableSavedFileKeepsTheReaderErrorReachable) {
  const std::string contents[] = {
      "",
      "not json",
      R"({"deviceId":"dev-1","version":7,"targets":{"ssh":22}} trailing)",
      R"({"deviceId":"dev-1","version":"7","targets":{"ssh":22}})",
      R"({"deviceId":"dev-1","version":7.0,"targets":{"ssh":22}})",
      R"([1,2])",
  };
  const policyInputs cfg = makeConfig(webAndSsh, permission({{1, 1023}}));
  const std::string prefix = "decode saved target policy: ";
  for (const auto& content : contents) {
    writeWhole(savedFile(), content);
    auto state = newPolicy(dir, cfg);
    ASSERT_FALSE(state.ok()) << content;
    const auto& err = state.error();
    // rfind with position 0 matches only at the very start of the message.
    ASSERT_EQ(err.message().rfind(prefix, 0), 0u) << err.message();
    // Stops the test here when there is no cause, because the next lines read its message.
    ASSERT_TRUE(err.cause());
    EXPECT_FALSE(err.cause().message().empty()) << content;
    EXPECT_EQ(err.message(), prefix + err.cause().message());
  }
}

TEST_F(NewTargetPolicy, UnreadableSavedFileKeepsTheCauseReachable) {
  std::filesystem::create_directory(savedFile());
  auto state = newPolicy(dir, makeConfig(webAndSsh, permission({{1, 1023}})));
  ASSERT_FALSE(state.ok());
  const auto& err = state.error();
  EXPECT_EQ(err.message(), "read saved target policy: " + err.cause().message());
  // Error codes compare equal only when the category matches as well as the number, so the cause
  // must carry EISDIR in the generic category.
  EXPECT_EQ(err.cause().code(), std::error_code(EISDIR, std::generic_category()));
}

}  // namespace
}  // namespace kestrel::policy::policytest
