// Hardware serial trimming and the two stops of the serial check.
#include "kestrel/hardware_serial.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "testsupport/temp_dir.hpp"

namespace kestrel {
namespace {

// White space is matched as whole UTF-8 sequences at both ends: E3 80 80 goes as one character,
// while the cut-off E3 80 stays and shields the space behind it. In "SN-1\xFF \n" the line feed
// and the space go, then FF ends the trim. Inner spaces are kept.
TEST(HardwareSerial, TrimsAsciiAndUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"SN-1\n", "SN-1"},
      {"\t\v\f SN-1 \r\n", "SN-1"},
      {"SN-1\xE3\x80\x80", "SN-1"},          // U+3000
      {"\xC2\xA0SN-1\xE2\x80\xA9", "SN-1"},  // U+00A0, U+2029
      {"\xC2\x85\xE1\x9A\x80SN-1\xE2\x80\x8A\xE2\x80\xAF",
       "SN-1"},                                              // U+0085, U+1680, U+200A, U+202F
      {"\xE2\x81\x9FSN-1\xE2\x80\x80\xE2\x80\xA8", "SN-1"},  // U+205F, U+2000, U+2028
      {"S N-1", "S N-1"},
      {"SN-1\xE2\x80\x8B", "SN-1\xE2\x80\x8B"},  // U+200B is not white space
      {"SN-1\xE1\xA0\x8E", "SN-1\xE1\xA0\x8E"},  // nor U+180E
      {"SN-1\xFF \n", "SN-1\xFF"},               // invalid UTF-8 stops the trim
      {"\xE3\x80 SN", "\xE3\x80 SN"},
      {" \n\xE3\x80\x80", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimWhiteSpace(c.text), c.trimmed) << c.text;
}

// Only the file's content is trimmed. The source "SN-0001" therefore differs from the serial
// "SN-0001 ", whose trailing space still counts.
TEST(HardwareSerial, ComparesTheTrimmedSourceExactly) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    // Keeps a missing file apart from an empty one: an empty source is readable and matches an
    // empty serial.
    std::optional<std::string> source;  // absent: no such file
    std::string serial;
    const char* stop;  // nullptr: matches
  } cases[] = {
      {"trailing line feed", "SN-0001\n", "SN-0001", nullptr},
      {"trailing ideographic space", "SN-0001\xE3\x80\x80", "SN-0001", nullptr},
      {"empty source, empty serial", "", "", nullptr},
      {"white space only, empty serial", " \n", "", nullptr},
      {"letter case", "sn-0001\n", "SN-0001", "hardware serial does not match provisioning"},
      {"inner space", "SN 0001\n", "SN0001", "hardware serial does not match provisioning"},
      {"serial itself not trimmed", "SN-0001", "SN-0001 ",
       "hardware serial does not match provisioning"},
      {"unreadable source", std::nullopt, "SN-0001", "cannot read hardware serial source"},
  };
  for (const auto& c : cases) {
    std::string path = dir.file("serial");
    // All cases share one path. Without the removal, the unreadable case would find the "SN-0001"
    // left by the case before it and match.
    std::filesystem::remove(path);
    if (c.source) testsupport::WriteText(path, *c.source);
    auto e = checkHardwareSerial(path, c.serial);
    if (c.stop == nullptr) {
      EXPECT_TRUE(e.ok()) << c.name << ": " << e.message();
    } else {
      // Both failures, a mismatch and an unreadable source, must carry a stop that FindStopped can
      // find, not just an error text.
      EXPECT_TRUE(link::FindStopped(e)) << c.name;
      EXPECT_EQ(e.message(), c.stop) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrel
