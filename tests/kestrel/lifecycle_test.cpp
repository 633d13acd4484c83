// Obeying the lifecycle commands on the state directory directly.
#include "kestrel/lifecycle.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "kestrel/state_files.hpp"
#include "link/files.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrel {
namespace {

TEST(Lifecycle, DecommissionAlsoRemovesTemporaryFilesLeftBesideTheStateFiles) {
  testsupport::TempDir dir;
  const std::string stateDir = dir.file("state");
  std::filesystem::create_directories(stateDir);
  const char* files[] = {stateFiles::deviceKey, stateFiles::deviceCert, stateFiles::deviceCsr,
                         stateFiles::identity, stateFiles::targetPolicy};
  // Each name gets both a whole file and a .tmp partner, so every absence checked below is a real
  // removal and not a file that was never there.
  for (const char* name : files) {
    testsupport::WriteText(link::JoinPath(stateDir, name), "x");
    testsupport::WriteText(link::JoinPath(stateDir, name) + ".tmp", "cut short");
  }
  config cfg;
  cfg.CloudURL = "https://cloud.test";
  link::Command command{"c-1", "dev-1", "decommission", 0, std::nullopt};
  auto err = obeyLifecycle(command, cfg, dir.file("agent.json"), stateDir);
  // A decommission that was carried out comes back as an error rather than as success; FindStopped
  // has to find the stop inside it.
  ASSERT_TRUE(link::FindStopped(err)) << err.message();
  for (const char* name : files) {
    EXPECT_FALSE(std::filesystem::exists(link::JoinPath(stateDir, name))) << name;
    EXPECT_FALSE(std::filesystem::exists(link::JoinPath(stateDir, name) + ".tmp")) << name;
  }
  // The state directory itself has to outlive the removal, because the stop marker is kept in it
  // beside the names that went.
  EXPECT_TRUE(std::filesystem::exists(link::JoinPath(stateDir, stateFiles::stopMarker)));
}

}  // namespace
}  // namespace kestrel
