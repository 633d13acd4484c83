// The log line format and the escaping of text from the cloud.
#include "link/log.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace kestrel::link {
namespace {

TEST(Log, LineIsLocalDateTimeMessageAndOneLineFeed) {
  EXPECT_TRUE(std::regex_match(FormatLogLine("hello"),
                               std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello\n)")));
  EXPECT_EQ(FormatLogLine("ends\n").substr(20), "ends\n");
}

TEST(Log, CloudTextShowsWhatWouldNotShowAndInvalidBytesEscaped) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"dev-7f3a", "dev-7f3a"},
      {"line\nforged", "line\\x0aforged"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"tab\tcr\r", "tab\\x09cr\\x0d"},
      {"c1 \xc2\x85 next line", "c1 \\xc2\\x85 next line"},
      {"latin \xc2\xa0 nbsp, \xe2\x82\xac ok", "latin \\xc2\\xa0 nbsp, \xe2\x82\xac ok"},
      {"Z\xc3\xbcrich", "Z\xc3\xbcrich"},
      {"\xe6\x9d\xb1\xe4\xba\xac-01 \xf0\x9f\x9b\xb0",
       "\xe6\x9d\xb1\xe4\xba\xac-01 \xf0\x9f\x9b\xb0"},
      {"dev-1\xe2\x80\xaetxt.exe", "dev-1\\xe2\\x80\\xaetxt.exe"},
      {"dev-1\xe2\x81\xa6x\xe2\x81\xa9", "dev-1\\xe2\\x81\\xa6x\\xe2\\x81\\xa9"},
      {"zero\xe2\x80\x8bwidth", "zero\\xe2\\x80\\x8bwidth"},
      {"\xef\xbb\xbf-bom", "\\xef\\xbb\\xbf-bom"},
      {"alm\xd8\x9c", "alm\\xd8\\x9c"},
      {"tag\xf3\xa0\x81\x81", "tag\\xf3\\xa0\\x81\\x81"},
      {"bad \xff byte", "bad \\xff byte"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"slash \\x41 stays", "slash \\x41 stays"},
      {std::string("nul\0in", 6), "nul\\x00in"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeForLog(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kestrel::link
