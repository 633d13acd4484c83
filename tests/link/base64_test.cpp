// Standard Base64: the encoding, and strict decoding.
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

TEST(Base64, EncodesPaddedGroupsThatDecodeBack) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      // RFC 4648, section 10.
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // The last two letters of the alphabet and every bit of a byte.
      {"\xfb\xff\xbf", "+/+/"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.bytes), c.text) << c.text;
    auto back = DecodeBase64(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.bytes) << c.text;
  }
}

}  // namespace
}  // namespace kestrel::link
