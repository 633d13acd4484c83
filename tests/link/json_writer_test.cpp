#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "link/json.hpp"

namespace kestrel::link::json {
namespace {

std::string quoted(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

TEST(JsonWriter, EscapesText) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view in;
    std::string_view out;  // between the quotation marks
  } cases[] = {
      {"", ""},
      {"a<b", "a\\u003cb"},
      {"<>&", "\\u003c\\u003e\\u0026"},
      {"\"\\", "\\\"\\\\"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\x00\x01\x1b\x1f\x0b"sv, "\\u0000\\u0001\\u001b\\u001f\\u000b"},
      {"/'\x7f ~", "/'\x7f ~"},
      {"\xe2\x80\xa8x\xe2\x80\xa9", "\\u2028x\\u2029"},
      {"\xe2\x80\xa7", "\xe2\x80\xa7"},
      {"\xc3\xa9\xef\xbf\xbd\xf0\x9f\x98\x80", "\xc3\xa9\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"\xc3\x28", "\\ufffd("},
      {"\xe2\x82", "\\ufffd\\ufffd"},
      {"\xe2\x82<", "\\ufffd\\ufffd\\u003c"},
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"\x80\xbf", "\\ufffd\\ufffd"},
      {"\xc0\xaf", "\\ufffd\\ufffd"},
      {"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},
      {"\xff\xfe"
       "a",
       "\\ufffd\\ufffda"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.in), "\"" + std::string(c.out) + "\"") << testing::PrintToString(c.in);
  }
}

TEST(JsonWriter, WritesIntegersOverTheWholeRange) {
  struct Case {
    std::int64_t in;
    const char* out;
  } cases[] = {
      {0, "0"},
      {-1, "-1"},
      {22, "22"},
      {1700000000000, "1700000000000"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.integer(c.in);
    EXPECT_EQ(w.bytes(), c.out);
  }
}

TEST(JsonWriter, PlacesSeparatorsCompactly) {
  Writer w;
  w.beginObject();
  w.key("type");
  w.string("heartbeat");
  w.key("agentVersion");
  w.string("0.2.0");
  w.key("capabilities");
  w.beginArray();
  w.endArray();
  w.key("targetPolicyVersion");
  w.integer(0);
  w.key("targetPolicyAttemptedVersion");
  w.integer(0);
  w.key("targetPolicyError");
  w.string("");
  w.endObject();
  EXPECT_EQ(
      w.bytes(),
      "{\"type\":\"heartbeat\",\"agentVersion\":\"0.2.0\",\"capabilities\":[],"
      "\"targetPolicyVersion\":0,\"targetPolicyAttemptedVersion\":0,\"targetPolicyError\":\"\"}");
  EXPECT_EQ(w.bytes().size(), 141u);

  Writer n;
  n.beginArray();
  n.beginObject();
  n.endObject();
  n.beginArray();
  n.string("a");
  n.null();
  n.endArray();
  n.beginObject();
  n.key("<k>");
  n.beginObject();
  n.key("x");
  n.integer(-5);
  n.endObject();
  n.key("y");
  n.intMap(std::nullopt);
  n.endObject();
  n.integer(1);
  n.endArray();
  EXPECT_EQ(n.take(), R"([{},["a",null],{"\u003ck\u003e":{"x":-5},"y":null},1])");
}

TEST(JsonWriter, SortsMapKeysByRawBytesBeforeEscaping) {
  struct Case {
    std::optional<IntMap> in;
    const char* out;
  } cases[] = {
      {std::nullopt, "null"},
      {IntMap{}, "{}"},
      {IntMap{{"b", 1}, {"a", 2}, {"ab", 3}}, R"({"a":2,"ab":3,"b":1})"},
      {IntMap{{"a", 1}, {"A", 2}, {"&x", 3}, {"", 4}, {"\xc3\xa9", 5}, {"z", 6}},
       "{\"\":4,\"\\u0026x\":3,\"A\":2,\"a\":1,\"z\":6,\"\xc3\xa9\":5}"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.intMap(c.in);
    EXPECT_EQ(w.bytes(), c.out);
  }
}

}  // namespace
}  // namespace kestrel::link::json
