// Atomic writes and the file tests the agent relies on.
#include "link/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/temp_dir.hpp"

namespace kestrel {
namespace {

using testsupport::ModeOf;
using testsupport::ReadText;
using testsupport::WriteText;

// An Error tests true on failure, so ASSERT_FALSE around save asserts success. The new text is
// shorter than the old, so leftover bytes of the old content would show.
TEST(Save, ReplacesContentWholeWithModeSixHundredAndNoTemporaryLeft) {
  testsupport::TempDir dir;
  const std::string path = dir.file("f.json");
  WriteText(path, "a much longer previous content");
  ::chmod(path.c_str(), 0644);
  ASSERT_FALSE(link::save(path, "new"));
  EXPECT_EQ(ReadText(path), "new");
  EXPECT_EQ(ModeOf(path), 0600);
  // ModeOf yields -1 for a path with no file.
  EXPECT_EQ(ModeOf(path + ".tmp"), -1);
}

TEST(Save, StaleWideTemporaryFileDoesNotWidenTheResult) {
  // Deliberately stricter than reusing the stale file's bits: the same write
  // path stores the device's private key.
  testsupport::TempDir dir;
  const std::string path = dir.file("device.key");
  // save writes to this same name, the path plus .tmp, before it renames. Reusing the leftover as
  // it is could carry both its extra length and its 0644 mode into the key file.
  WriteText(path + ".tmp", "half-written leftover that is longer");
  ::chmod((path + ".tmp").c_str(), 0644);
  ASSERT_FALSE(link::save(path, "key"));
  EXPECT_EQ(ReadText(path), "key");
  EXPECT_EQ(ModeOf(path), 0600);
}

TEST(Save, SymbolicLinkAtThePathIsReplacedNotFollowed) {
  testsupport::TempDir dir;
  const std::string target = dir.file("elsewhere");
  const std::string path = dir.file("agent.json");
  WriteText(target, "untouched");
  std::filesystem::create_symlink(target, path);
  ASSERT_FALSE(link::save(path, "{}"));
  // symlink_status looks at the entry itself; plain status would follow a link and report the type
  // of its target.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
  EXPECT_EQ(ReadText(path), "{}");
  EXPECT_EQ(ReadText(target), "untouched");
}

TEST(Save, FailureBeforeRenameLeavesTargetAndReportsPath) {
  testsupport::TempDir dir;
  const std::string path = dir.file("f");
  WriteText(path, "old");
  // A directory cannot be opened for writing as a file, so save fails at the temporary name,
  // before the target is touched.
  std::filesystem::create_directories(path + ".tmp");
  auto err = link::save(path, "new");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(path + ".tmp"), std::string::npos) << err.message();
  EXPECT_EQ(ReadText(path), "old");
}

TEST(Save, SymbolicLinkPlantedAtTheTemporaryNameIsNotFollowed) {
  testsupport::TempDir dir;
  const std::string victim = dir.file("victim");
  const std::string path = dir.file("device.key");
  WriteText(victim, "untouched");
  std::filesystem::create_symlink(victim, path + ".tmp");
  // Writing through the link would change victim, and renaming the link into place would make the
  // key path point at victim.
  ASSERT_FALSE(link::save(path, "key"));
  EXPECT_EQ(ReadText(path), "key");
  EXPECT_EQ(ReadText(victim), "untouched");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path + ".tmp")));
}

TEST(Save, FailedSaveLeavesNoTemporaryFile) {
  testsupport::TempDir dir;
  // A directory at the target makes the rename fail after the key bytes are written.
  const std::string path = dir.file("device.key");
  // A regular file cannot be renamed over a directory, and the entry inside also keeps this one
  // from being empty.
  std::filesystem::create_directories(path + "/inside");
  auto err = link::save(path, "private key bytes");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("rename"), std::string::npos) << err.message();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path + ".tmp")));
}

// There are three outcomes: true, false, or an error when the path cannot be examined, so a caller
// can tell a failed check from an absent file.
TEST(Save, FileExistsTellsAbsentFromUnexaminable) {
  testsupport::TempDir dir;
  WriteText(dir.file("present"), "");
  EXPECT_EQ(link::FileExists(dir.file("present")).value(), true);
  EXPECT_EQ(link::FileExists(dir.file("absent")).value(), false);
  // A path through a regular file cannot be examined.
  EXPECT_FALSE(link::FileExists(dir.file("present/child")).ok());
}

}  // namespace
}  // namespace kestrel
