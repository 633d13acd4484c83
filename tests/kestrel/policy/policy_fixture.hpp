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

#include "../temp_dir.hpp"
#include "kestrel/config.hpp"
#include "kestrel/policy/target_policy_state.hpp"
#include "link/json.hpp"

namespace kestrel::policy::testing {

inline constexpr const char* deviceId = "dev-1";

inline std::optional<remoteTargetPolicy> permission(std::vector<portRange> ranges) {
  return remoteTargetPolicy{std::move(ranges)};
}

inline config makeConfig(link::json::IntMap targets,
                         std::optional<remoteTargetPolicy> remote = std::nullopt,
                         std::int64_t maxConnections = 0) {
  config cfg;
  cfg.Targets = std::move(targets);
  cfg.RemoteTargetPolicy = std::move(remote);
  cfg.MaxConnections = maxConnections;
  return cfg;
}

inline std::string readWhole(const std::filesystem::path& path) {
  return ::kestrel::testing::readText(path.string());
}

inline void writeWhole(const std::filesystem::path& path, const std::string& content) {
  ::kestrel::testing::writeText(path.string(), content);
}

// A fresh state directory, removed after the test.
class PolicyTest : public ::testing::Test {
 protected:
  std::filesystem::path savedFile() const { return dir / "target-policy.json"; }

  std::shared_ptr<targetPolicyState> build(const config& cfg) {
    auto state = newTargetPolicy(deviceId, dir.string(), cfg);
    EXPECT_TRUE(state.ok()) << state.error().message();
    return state.ok() ? state.value() : nullptr;
  }

  ::kestrel::testing::tempDir temp;
  std::filesystem::path dir = temp.path();
};

}  // namespace kestrel::policy::testing
