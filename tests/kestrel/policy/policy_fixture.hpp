// Shared helpers of the target policy tests: a private state directory per
// test, configurations with and without a local permission, and file access.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrel/policy/target_policy_state.hpp"
#include "link/json.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrel::policy::policytest {

inline constexpr const char* deviceId = "dev-1";

inline std::optional<remoteTargetPolicy> permission(std::vector<portRange> ranges) {
  return remoteTargetPolicy{std::move(ranges)};
}

// What the policy state is built from: the configured table, the local
// permission and the connection limit.
struct policyInputs {
  std::optional<link::json::IntMap> Targets;
  std::optional<remoteTargetPolicy> RemoteTargetPolicy;
  std::int64_t MaxConnections = 0;
};

inline policyInputs makeConfig(link::json::IntMap targets,
                               std::optional<remoteTargetPolicy> remote = std::nullopt,
                               std::int64_t maxConnections = 0) {
  return policyInputs{std::move(targets), std::move(remote), maxConnections};
}

// The state built from in, with its saved policy in dir.
inline link::Result<std::shared_ptr<targetPolicyState>> newPolicy(const std::filesystem::path& dir,
                                                                  const policyInputs& in) {
  return newTargetPolicy(deviceId, in.Targets, in.RemoteTargetPolicy, in.MaxConnections,
                         (dir / "target-policy.json").string());
}

inline std::string readWhole(const std::filesystem::path& path) {
  return testsupport::ReadText(path.string());
}

inline void writeWhole(const std::filesystem::path& path, const std::string& content) {
  testsupport::WriteText(path.string(), content);
}

// A fresh state directory, removed after the test.
class PolicyTest : public ::testing::Test {
 protected:
  std::filesystem::path savedFile() const { return dir / "target-policy.json"; }

  std::shared_ptr<targetPolicyState> build(const policyInputs& cfg) {
    auto state = newPolicy(dir, cfg);
    EXPECT_TRUE(state.ok()) << state.error().message();
    return state.ok() ? state.value() : nullptr;
  }

  testsupport::TempDir temp;
  std::filesystem::path dir = temp.path();
};

}  // namespace kestrel::policy::policytest
