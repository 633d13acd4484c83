// Strict standard Base64 decoding.
#include "link/base64.hpp"

#include <gtest/gtest.h>

namespace kestrel::link {
namespace {

TEST(Base64, DecodesOnlyPaddedStandardAlphabet) {
  struct Case {
    const char* text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", true, ""},
      {"aGVsbG8=", true, "hello"},
      {"aGVsbA==", true, "hell"},
      {"aGVs", true, "hel"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"aGVs\r\nbG8=\r\n", true, "hello"},
      {"\naG\rVsbG8=", true, "hello"},
      {"aGVsbG9=", true, "hello"},  // unused low bits set
      {"aGVsbB==", true, "hell"},
      {"aGVsbG8", false, ""},       // padding missing
      {"aGVsbA=", false, ""},       // padding short
      {"aGVsbA===", false, ""},     // padding long
      {"aGVsbG8=aGk=", false, ""},  // data after padding
      {"aG=sbG8=", false, ""},      // padding inside
      {"a===", false, ""},
      {"====", false, ""},
      {"-_-_", false, ""},  // URL-safe alphabet
      {"aGVs bG8=", false, ""},
      {"aGVs\tbG8=", false, ""},
      {"a", false, ""},
  };
  for (const auto& c : cases) {
    auto out = DecodeBase64(c.text);
    EXPECT_EQ(out.ok(), c.ok) << c.text;
    if (out && c.ok) {
      EXPECT_EQ(*out, c.bytes) << c.text;
    }
  }
}

TEST(Base64, SkipsOnlyTheGivenCharacters) {
  auto out = DecodeBase64(" aGVs\tbG8= \n", " \t\r\n");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "hello");
}

}  // namespace
}  // namespace kestrel::link
