#include "link/records.hpp"

#include <gtest/gtest.h>

namespace kestrel::link {
namespace {

constexpr std::string_view disableBytes =
    R"({"id":"c-1","deviceId":"d-7","action":"disable","expiresAt":1700000000000})";
constexpr std::string_view updateBytes =
    R"({"id":"c-2","deviceId":"d-7","action":"update-targets","expiresAt":1700000030000,)"
    R"("targetPolicy":{"version":3,"targets":{"api":8443,"ssh":22}}})";

TEST(Records, EncodeCommandsExactly) {
  Command disable{"c-1", "d-7", "disable", 1700000000000, std::nullopt};
  EXPECT_EQ(EncodeJSON(disable), disableBytes);
  EXPECT_EQ(EncodeJSON(disable).size(), 74u);

  Command update{"c-2", "d-7", "update-targets", 1700000030000,
                 TargetPolicy{3, json::IntMap{{"ssh", 22}, {"api", 8443}}}};
  EXPECT_EQ(EncodeJSON(update), updateBytes);
  EXPECT_EQ(EncodeJSON(update).size(), 142u);

  Command empty{};
  empty.TargetPolicy.emplace();
  EXPECT_EQ(EncodeJSON(empty), R"({"id":"","deviceId":"","action":"","expiresAt":0,)"
                               R"("targetPolicy":{"version":0,"targets":null}})");
}

TEST(Records, EncodeMessagesLeavingOutEmptyFields) {
  Message open{"open", "s-1", 22, "n<1>", std::nullopt, ""};
  Message lifecycle{"lifecycle", "", 0, "", Command{"c-1", "d-7", "disable", 1700000000000, {}},
                    "c2ln"};
  struct Case {
    Message in;
    std::string out;
  } cases[] = {
      {Message{}, R"({"type":""})"},
      {open, R"({"type":"open","sessionId":"s-1","targetPort":22,"nonce":"n\u003c1\u003e"})"},
      {lifecycle,
       R"({"type":"lifecycle","command":)" + std::string(disableBytes) + R"(,"signature":"c2ln"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeJSON(c.in), c.out);
}

// A received command re-encodes to the writer's form whatever its spelling.
TEST(Records, ReencodeReceivedCommands) {
  struct Case {
    std::string_view received;
    std::string_view encoded;
  } cases[] = {
      {R"({"expiresAt":1700000000000,"action":"disable","extra":[1,{"x":null}],"deviceId":"d-7","id":"c-1"})",
       disableBytes},
      {R"({"id":"c-\u0031","deviceId":"\u0064-7","action":"dis\u0061ble","expiresAt":1700000000000})",
       disableBytes},
      {R"({"ID":"c-1","DEVICEID":"d-7","Action":"disable","ExpiresAt":1700000000000,"targetPolicy":null})",
       disableBytes},
      {R"({"i\u0064":"c-1","deviceId":"d-7","action":"disable","expire)"
       "\xc5\xbf"
       R"(At":1700000000000})",
       disableBytes},
      {R"({"targetPolicy":{"targets":{"ssh":22,"api":8443},"version":3,"x":1},"id":"c-2",)"
       R"("deviceId":"d-7","action":"update-targets","expiresAt":1700000030000})",
       updateBytes},
      {R"({"id":"a\/b<c\u2028","deviceId":"","action":"","expiresAt":-0,"targetPolicy":{}})",
       R"({"id":"a/b\u003cc\u2028","deviceId":"","action":"","expiresAt":0,)"
       R"("targetPolicy":{"version":0,"targets":null}})"},
  };
  for (const auto& c : cases) {
    auto cmd = DecodeFile<Command>(c.received);
    ASSERT_TRUE(cmd) << c.received << ": " << cmd.error().message();
    EXPECT_EQ(EncodeJSON(*cmd), c.encoded) << c.received;
  }
}

// Each accepted message is shown by its re-encoding.
TEST(Records, DecodeAcceptedMessages) {
  struct Case {
    std::string_view payload;
    std::string_view decoded;
  } cases[] = {
      {"null", R"({"type":""})"},
      {" {\"type\":\"open\",\"sessionId\":\"s\",\"targetPort\":22,\"nonce\":\"n\"} trailing {",
       R"({"type":"open","sessionId":"s","targetPort":22,"nonce":"n"})"},
      {R"({"type":"a"}{"type":"b"})", R"({"type":"a"})"},
      {R"({"TYPE":"open","TargetPort":8443})", R"({"type":"open","targetPort":8443})"},
      {R"({"targetPort":null,"type":null})", R"({"type":""})"},
      {R"({"targetPort":22,"targetPort":null,"type":"a","type":"b"})",
       R"({"type":"b","targetPort":22})"},
      {R"({"targetPort":-9223372036854775808})",
       R"({"type":"","targetPort":-9223372036854775808})"},
      {R"({"targetPort":9223372036854775807})", R"({"type":"","targetPort":9223372036854775807})"},
      {R"({"type":"x","other":{"deep":[1,2.5,{"z":true}]},"more":"\ud800"})", R"({"type":"x"})"},
      {R"({"type":"\ud800x\udc00"})", "{\"type\":\"\xef\xbf\xbdx\xef\xbf\xbd\"}"},
      {"{\"nonce\":\"\xc3\x28\xe2\x82\"}",
       "{\"type\":\"\",\"nonce\":\"\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd\"}"},
      {R"({"command":null})", R"({"type":""})"},
      {R"({"command":{"id":"c"},"command":null})", R"({"type":""})"},
      {R"({"command":{"id":"c","action":"x"},"command":{"action":"disable","id":null}})",
       R"({"type":"","command":{"id":"c","deviceId":"","action":"disable","expiresAt":0}})"},
      {R"({"command":{"targetPolicy":{"version":3,"targets":{"a":1}},"targetPolicy":{"targets":{"b":2}}}})",
       R"({"type":"","command":{"id":"","deviceId":"","action":"","expiresAt":0,)"
       R"("targetPolicy":{"version":3,"targets":{"a":1,"b":2}}}})"},
      {R"({"command":{"targetPolicy":{"version":3,"targets":{"a":1}},"targetPolicy":{"targets":null}}})",
       R"({"type":"","command":{"id":"","deviceId":"","action":"","expiresAt":0,)"
       R"("targetPolicy":{"version":3,"targets":null}}})"},
      {R"({"command":{"targetPolicy":{"version":3},"targetPolicy":null}})",
       R"({"type":"","command":{"id":"","deviceId":"","action":"","expiresAt":0}})"},
  };
  for (const auto& c : cases) {
    auto m = DecodeMessage(c.payload);
    ASSERT_TRUE(m) << c.payload << ": " << m.error().message();
    EXPECT_EQ(EncodeJSON(*m), c.decoded) << c.payload;
  }
}

TEST(Records, FailMessagesOfTheWrongType) {
  const char* cases[] = {
      "[]",
      "\"open\"",
      "22",
      "true",
      R"({"targetPort":"22"})",
      R"({"targetPort":22.0})",
      R"({"targetPort":1e3})",
      R"({"targetPort":9223372036854775808})",
      R"({"targetPort":-9223372036854775809})",
      R"({"targetPort":{}})",
      R"({"type":1})",
      R"({"type":false})",
      R"({"signature":["a"]})",
      R"({"command":"x"})",
      R"({"command":[]})",
      R"({"command":{"expiresAt":1700000000000.0}})",
      R"({"command":{"expiresAt":1.7e12}})",
      R"({"command":{"targetPolicy":[]}})",
      R"({"command":{"targetPolicy":{"targets":[]}}})",
      R"({"command":{"targetPolicy":{"targets":{"a":"1"}}}})",
      R"({"command":{"targetPolicy":{"version":"3"}}})",
  };
  for (const char* c : cases) {
    auto m = DecodeMessage(c);
    ASSERT_FALSE(m) << c;
    EXPECT_NE(m.error().message().find("cannot unmarshal"), std::string::npos)
        << c << ": " << m.error().message();
  }
  EXPECT_EQ(DecodeMessage(R"({"targetPort":"22"})").error().message(),
            "json: cannot unmarshal string into field targetPort of type int64");
  EXPECT_EQ(DecodeMessage("[]").error().message(),
            "json: cannot unmarshal array into value of type object");
}

TEST(Records, TypeErrorKeepsReadingTheRest) {
  auto v = json::ParseFirst(
      R"({"targetPort":"22","type":"open","command":{"expiresAt":1.5,"id":"c"},"nonce":"n"})");
  ASSERT_TRUE(v);
  json::Decoder d;
  Message m;
  json::ReadRecord(d, *v, m);
  EXPECT_EQ(d.error().message(),
            "json: cannot unmarshal string into field targetPort of type int64");
  EXPECT_EQ(m.Type, "open");
  EXPECT_EQ(m.Nonce, "n");
  ASSERT_TRUE(m.Command);
  EXPECT_EQ(m.Command->ID, "c");

  // The whole payload is checked before any field is decoded.
  auto syntax = DecodeMessage(R"({"targetPort":"22",})");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().message().find("cannot unmarshal"), std::string::npos);
}

TEST(Records, DecodeFilesAsOneValue) {
  EXPECT_TRUE(DecodeFile<Command>(" \n" + std::string(disableBytes) + "\r\n\t "));
  EXPECT_TRUE(DecodeFile<TargetPolicy>("null"));
  const char* bad[] = {"", "  ", "{} x", "{}{}", "[]", "{\"version\":1.0}"};
  for (const char* c : bad) EXPECT_FALSE(DecodeFile<TargetPolicy>(c)) << c;
  EXPECT_EQ(DecodeFile<TargetPolicy>(" ").error().message(), "unexpected EOF");
}

}  // namespace
}  // namespace kestrel::link
