/*
 * Compares the JSON text written for a policyReport with fixed strings, so member names, their
 * order and the form of empty values are all pinned.
 */
#include "kestrel/policy/policy_report.hpp"

#include <gtest/gtest.h>

#include "link/json_record.hpp"

namespace kestrel::policy {
namespace {

// WriteMembers has to continue an object that is already open and has a member, adding no braces
// of its own.
std::string inObject(const policyReport& r) {
  link::json::Writer w;
  w.beginObject();
  w.key("type");
  w.string("heartbeat");
  link::json::WriteMembers(w, r);
  w.endObject();
  return w.take();
}

TEST(PolicyReport, WritesEveryMemberEvenWhenEmpty) {
  EXPECT_EQ(inObject(policyReport{}),
            R"({"type":"heartbeat","capabilities":[],"targetPolicyVersion":0,)"
            R"("targetPolicyAttemptedVersion":0,"targetPolicyError":""})");
  EXPECT_EQ(inObject(policyReport{{"target-policy-v1"}, 6, 9, "stale-target-policy"}),
            R"({"type":"heartbeat","capabilities":["target-policy-v1"],"targetPolicyVersion":6,)"
            R"("targetPolicyAttemptedVersion":9,"targetPolicyError":"stale-target-policy"})");
}

}  // namespace
}  // namespace kestrel::policy
