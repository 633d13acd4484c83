// The command-line parser: accepted forms, refusals and the exact usage text.
#include "kestrel/options.hpp"

#include <gtest/gtest.h>

namespace kestrel {
namespace {

// The name in the first line is whatever the caller passes to usageText or parseOptions, so a test
// that compares with this text has to pass ./kestrel.
const std::string usage =
    "Usage of ./kestrel:\n"
    "  -config string\n"
    "    \tProtected provisioning file (default \".local/demo/agent.json\")\n"
    "  -resume\n"
    "    \tResume after administrator enable or reprovisioning\n"
    "  -state string\n"
    "    \tProtected identity directory (default \".local/demo/agent\")\n";

TEST(Options, UsageTextIsExact) { EXPECT_EQ(usageText("./kestrel"), usage); }

// args leaves out the program name, which parseOptions takes as its own argument.
struct runCase {
  std::vector<std::string> args;
  std::string config;
  std::string state;
  bool resume;
};

TEST(Options, ParsesRunnableCommandLines) {
  const std::string dc = ".local/demo/agent.json";
  const std::string ds = ".local/demo/agent";
  // A string flag without "=" takes the next argument whatever it looks like, so {"-config",
  // "-state"} yields the config "-state" and the default state. With "=", only the first one
  // splits: "-config=a=b" gives "a=b". When a flag is repeated the last one counts. Parsing stops
  // at the first positional argument, a lone "-" included, or at "--"; flags after that point are
  // ignored without an error.
  const runCase cases[] = {
      {{}, dc, ds, false},
      {{"-config=a.json", "--state=s"}, "a.json", "s", false},
      {{"-config", "a.json", "--state", "s"}, "a.json", "s", false},
      {{"-config", "-state"}, "-state", ds, false},
      {{"-config", "--"}, "--", ds, false},
      {{"-config="}, "", ds, false},
      {{"-config=a=b"}, "a=b", ds, false},
      {{"--config=a", "-config", "b"}, "b", ds, false},
      {{"-resume"}, dc, ds, true},
      {{"--resume", "-resume=false"}, dc, ds, false},
      // A boolean never takes the next argument: "false" is positional and ends the parse.
      {{"-resume", "false", "-state", "x"}, dc, ds, true},
      {{"positional", "-config", "a", "-resume"}, dc, ds, false},
      {{"-state", "s", "-", "-config", "a"}, dc, "s", false},
      {{"-state", "s", "--", "-config", "a"}, dc, "s", false},
      {{"", "-config", "a"}, dc, ds, false},
  };
  for (const auto& c : cases) {
    auto got = parseOptions("./kestrel", c.args);
    std::string label = ::testing::PrintToString(c.args);
    // This must be an ASSERT, since the lines below dereference Options.
    ASSERT_TRUE(got.Options.has_value()) << label << ": " << got.Output;
    EXPECT_EQ(got.Options->Config, c.config) << label;
    EXPECT_EQ(got.Options->State, c.state) << label;
    EXPECT_EQ(got.Options->Resume, c.resume) << label;
  }
}

TEST(Options, AcceptsTheTwelveBooleanSpellings) {
  const std::pair<const char*, bool> spellings[] = {
      {"1", true},    {"t", true},      {"T", true},      {"true", true},
      {"TRUE", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"false", false}, {"FALSE", false}, {"False", false},
  };
  for (const auto& [text, on] : spellings) {
    // Start from the opposite value so a spelling that is ignored shows.
    auto got = parseOptions("k", {on ? "-resume=0" : "-resume", std::string("-resume=") + text});
    ASSERT_TRUE(got.Options.has_value()) << text;
    // The later of the two flags decides: for "F" the arguments are -resume and -resume=F, and the
    // result must be false.
    EXPECT_EQ(got.Options->Resume, on) << text;
  }
}

struct failCase {
  std::vector<std::string> args;
  std::string line;  // empty: the usage text alone, status 0
};

TEST(Options, RefusesBadCommandLinesWithLineAndUsage) {
  // The parse ends at the first argument it cannot accept, so "-resume=yes" is reported and the
  // "-nope" after it is not; likewise "-h" wins over a later "-nope". Names are case-sensitive and
  // are printed with one dash even when two were typed. A bad value is quoted with escapes: the
  // byte 0x01 becomes the four characters \x01, while the visible letter in "Zürich" stays as it
  // is.
  const failCase cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-config=a", "-Config", "b"}, "flag provided but not defined: -Config"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-resume", "--state"}, "flag needs an argument: -state"},
      {{"-resume=maybe"}, "invalid boolean value \"maybe\" for -resume: parse error"},
      {{"-resume="}, "invalid boolean value \"\" for -resume: parse error"},
      {{"-resume=yes", "-nope"}, "invalid boolean value \"yes\" for -resume: parse error"},
      {{"-resume=a\"b\\c\td\x01\xff"},
       "invalid boolean value \"a\\\"b\\\\c\\td\\x01\\xff\" for -resume: parse error"},
      // Characters that would not show: no-break space, RLO, Arabic letter mark, a tag.
      {{"-resume=\xc2\xa0\xe2\x80\xae\xd8\x9c\xf3\xa0\x81\x81Z\xc3\xbcrich"},
       "invalid boolean value \"\\u00a0\\u202e\\u061c\\U000e0041Z\xc3\xbcrich\" for -resume: parse "
       "error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--help"}, ""},
      {{"-config", "a", "-h", "-nope"}, ""},
  };
  for (const auto& c : cases) {
    auto got = parseOptions("./kestrel", c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_FALSE(got.Options.has_value()) << label;
    if (c.line.empty()) {
      // Asking for help yields no options to run with, yet it counts as success, and the usage
      // text comes without a line before it.
      EXPECT_EQ(got.ExitStatus, 0) << label;
      EXPECT_EQ(got.Output, usage) << label;
    } else {
      // A refusal exits with 2 and puts its single line directly above the usage text.
      EXPECT_EQ(got.ExitStatus, 2) << label;
      EXPECT_EQ(got.Output, c.line + "\n" + usage) << label;
    }
  }
}

}  // namespace
}  // namespace kestrel
