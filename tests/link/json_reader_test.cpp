/*
 * Pins down how JSON text becomes a Value tree and how a Decoder moves such trees into typed
 * fields. ParseFirst reads one value and ignores what follows, while ParseWhole accepts nothing
 * but whitespace after it. Values keep numbers as their literal text and objects as ordered member
 * lists, so number conversion and duplicate names are left to later steps. The Decoder writes into
 * existing targets and remembers its first error across calls, and key matching falls back to case
 * folding.
 */
#include <gtest/gtest.h>

#include <string>

#include "link/json.hpp"

namespace kestrel::link::json {
namespace {

TEST(JsonReader, DecodesStrings) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u00E9\u20ac")", "A\xc3\xa9\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\udc00\ud800")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {"\"\xc3\x28\"", "\xef\xbf\xbd("},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xef\xbf\xbd\x7f/<\"", "\xef\xbf\xbd\x7f/<"},
      {"\"\xff\\n\"", "\xef\xbf\xbd\n"},
  };
  for (const auto& c : cases) {
    auto v = ParseWhole(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().message();
    EXPECT_EQ(v->kind, Value::Kind::string) << c.in;
    EXPECT_EQ(v->text, c.out) << c.in;
  }
  // Kept out of the table because a string_view made from a literal would end at the NUL; the
  // explicit length 3 keeps it in the expected text.
  auto nul = ParseWhole(R"("a\u0000b")");
  ASSERT_TRUE(nul);
  EXPECT_EQ(nul->text, std::string("a\0b", 3));
}

// Both members named a stay, in input order, which puts the array at index 1 and the second a at
// index 2.
TEST(JsonReader, KeepsNumberLiteralsAndDuplicateMembers) {
  auto v = ParseWhole(R"({"a":-0,"b":[1.5e3,true,false,null],"a":"x"})");
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].first, "a");
  EXPECT_EQ(v->members[0].second.text, "-0");
  EXPECT_EQ(v->members[2].first, "a");
  EXPECT_EQ(v->members[2].second.text, "x");
  const auto& items = v->members[1].second.items;
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].kind, Value::Kind::number);
  EXPECT_EQ(items[0].text, "1.5e3");
  EXPECT_TRUE(items[1].boolean);
  EXPECT_FALSE(items[2].boolean);
  EXPECT_EQ(items[3].kind, Value::Kind::null);
}

// These inputs break off where more text could still complete a value, and both parsers must
// report that with one fixed message, distinct from a syntax error.
TEST(JsonReader, FailsTruncatedInputWithUnexpectedEOF) {
  const char* cases[] = {
      "",          " \t\r\n", "{",   "{\"a\"", "{\"a\":", "{\"a\":1",
      "{\"a\":1,", "[",       "[1,", "\"a",    "\"a\\",   "\"\\u12",
      "tr",        "nul",     "-",   "1.",     "1e+",     "{\"a\":\"b",
  };
  for (const char* c : cases) {
    for (auto parse : {ParseFirst, ParseWhole}) {
      auto v = parse(c);
      ASSERT_FALSE(v) << testing::PrintToString(c);
      EXPECT_EQ(v.error().message(), "unexpected EOF") << testing::PrintToString(c);
    }
  }
}

// Here a wrong character comes before the input runs out, so the error must not read as
// truncation: "1." is merely cut short, but "1.x" can no longer become a number.
TEST(JsonReader, RejectsSyntaxErrors) {
  const char* cases[] = {
      "\"a\x01\"",
      "\"a\x1f\"",
      "\"\\x\"",
      "\"\\u12G4\"",
      "\"\\U0041\"",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "[1,]",
      "[1 2]",
      "{a:1}",
      "{\"a\":1 \"b\":2}",
      "trux",
      "--1",
      "+1",
      ".5",
      "1.x",
      "1ex",
      "'a'",
      "\xef\xbb\xbf{}",
      "[}",
      "{]",
  };
  for (const char* c : cases) {
    auto v = ParseFirst(c);
    ASSERT_FALSE(v) << testing::PrintToString(c);
    EXPECT_NE(v.error().message(), "unexpected EOF") << testing::PrintToString(c);
  }
}

// "01" passes ParseFirst because the number ends after the leading 0 and the 1 counts as what
// follows; as a whole file it fails.
TEST(JsonReader, ControlMessagesIgnoreWhatFollowsFilesDoNot) {
  struct Case {
    std::string_view in;
    bool whole;  // acceptable as a file too
  } cases[] = {
      {" {\"a\":1} ", true},
      {"\n\t{\"a\":1}\r\n ", true},
      {"{\"a\":1}{\"a\":2}", false},
      {"{\"a\":1} garbage \xff", false},
      {"{\"a\":1},", false},
      {"null x", false},
      {"01", false},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(ParseFirst(c.in)) << c.in;
    EXPECT_EQ(bool(ParseWhole(c.in)), c.whole) << c.in;
  }
  auto first = ParseFirst(R"({"a":1}{"a":2})");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->members.size(), 1u);
  EXPECT_EQ(first->members[0].second.text, "1");
}

TEST(JsonReader, BoundsNesting) {
  auto nested = [](int depth, std::string_view open, std::string_view inner, char close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    s.append(static_cast<std::size_t>(depth), close);
    return s;
  };
  EXPECT_TRUE(ParseWhole(nested(maxDepth, "[", "", ']')));
  EXPECT_TRUE(ParseWhole(nested(maxDepth, "{\"a\":", "1", '}')));
  // Objects and arrays share one count: maxDepth - 1 objects around one array reach exactly the
  // limit. A scalar inside adds no level, as the case above shows.
  EXPECT_TRUE(ParseWhole(nested(maxDepth - 1, "{\"a\":", "[]", '}')));

  // The 100000 brackets are never closed, yet the error is about depth, so the limit must strike
  // before the end of input is reached.
  for (const std::string& deep :
       {nested(maxDepth + 1, "[", "", ']'), nested(maxDepth + 1, "{\"a\":", "1", '}'),
        std::string(100000, '[')}) {
    auto v = ParseFirst(deep);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "exceeded max depth");
  }
}

TEST(JsonDecoder, DecodesListsAndMapsIntoWhatIsThere) {
  auto parse = [](std::string_view text) { return ParseWhole(text).value(); };
  Decoder d;
  std::optional<std::vector<std::string>> list;
  d.textList(parse(R"(["a","b"])"), list);
  // A null element leaves what is already at its index, so "a" survives while "c" replaces "b". An
  // empty list then empties the target, and a null in place of the list resets the optional.
  d.textList(parse(R"([null,"c"])"), list);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "c"}));
  d.textList(parse("[]"), list);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  d.textList(parse("null"), list);
  EXPECT_FALSE(list);

  std::optional<IntMap> map;
  d.intMap(parse(R"({"a":1,"b":2})"), map);
  // Maps merge instead: "a" is kept though absent here, "c" is added, and the null sets "b" to 0
  // rather than keeping 2. An empty object therefore removes nothing.
  d.intMap(parse(R"({"b":null,"c":3})"), map);
  EXPECT_EQ(map, (IntMap{{"a", 1}, {"b", 0}, {"c", 3}}));
  d.intMap(parse("{}"), map);
  EXPECT_EQ(map->size(), 3u);
  EXPECT_FALSE(d.error());

  d.textList(parse("[1]"), list);
  EXPECT_EQ(d.error().message(), "json: cannot unmarshal number 1 into value of type string");
  // An array is no map, but the earlier error stays: the first failure is the one reported.
  d.intMap(parse("[]"), map);
  EXPECT_EQ(d.error().message(), "json: cannot unmarshal number 1 into value of type string");
}

// Folding maps one character to one character, so capital sharp s equals small sharp s, but sharp
// s never equals "ss".
TEST(JsonKeys, FoldCaseBySimpleCaseFolding) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  } cases[] = {
      {"TargetPort", "targetport", true},
      {"expire\xc5\xbf"
       "At",
       "EXPIRESAT", true},  // U+017F long s
      {"\xe2\x84\xaa"
       "ey",
       "key", true},                                                   // U+212A Kelvin sign
      {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82", true},  // final sigma
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", true},
      {"\xe1\xba\x9e", "\xc3\x9f", true},  // capital sharp s
      {"\xc4\xb0"
       "d",
       "id", false},  // U+0130 has no simple folding
      {"\xc3\x9f", "ss", false},
      {"id", "i d", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FoldCase(c.a) == FoldCase(c.b), c.same) << c.a << " / " << c.b;
  }
}

// The result is an index into names, or -1. "AB" takes its exact match at 1 although "ab" at 0
// folds the same; "Ab" has no exact match and gets the first folded one, 0. A mere prefix such as
// "expires" does not match.
TEST(JsonKeys, MatchExactlyBeforeFolding) {
  std::vector<std::string_view> names = {"ab", "AB", "id", "expiresAt"};
  EXPECT_EQ(Decoder::matchField("AB", names), 1);
  EXPECT_EQ(Decoder::matchField("Ab", names), 0);
  EXPECT_EQ(Decoder::matchField("ID", names), 2);
  EXPECT_EQ(Decoder::matchField("expire\xc5\xbf"
                                "at",
                                names),
            3);
  EXPECT_EQ(Decoder::matchField("expires", names), -1);
  EXPECT_EQ(Decoder::matchField("", names), -1);
}

}  // namespace
}  // namespace kestrel::link::json
