// The provisioning file: what loads, and the exact bytes of a rewrite.
#include "kestrel/config.hpp"

#include <gtest/gtest.h>

#include "link/files.hpp"
#include "testsupport/temp_dir.hpp"

namespace kestrel {
namespace {

using testsupport::ModeOf;
using testsupport::ReadText;
using testsupport::WriteText;

// Loads a provisioning file, applies what enrollment does to the record and
// rewrites it the way the agent does.
std::string rewritten(const std::string& original, bool dropToken = true) {
  testsupport::TempDir dir;
  const std::string path = dir.file("agent.json");
  WriteText(path, original);
  ::chmod(path.c_str(), 0644);
  auto cfg = loadConfig(path);
  EXPECT_TRUE(cfg.ok()) << cfg.error().message();
  if (!cfg) return {};
  if (dropToken) cfg->BootstrapToken.clear();
  EXPECT_FALSE(link::saveJSON(path, *cfg));
  EXPECT_EQ(ModeOf(path), 0600);
  return ReadText(path);
}

TEST(Config, RewriteWritesOnlyTheRecordInItsOrder) {
  const struct {
    const char* name;
    std::string file;
    std::string want;
  } cases[] = {
      {"extra keys dropped, missing text keys added, absent targets null",
       R"({"cloudUrl":"https://c","extra":{"x":[1,2]},"serialNumber":"SN1","bootstrapToken":"tok"})",
       R"({"serialNumber":"SN1","serialFile":"","cloudUrl":"https://c","caFile":"","targets":null})"},
      {"targets in byte order, zero limit left out",
       R"({"targets":{"web":8080,"ssh":22},"maxConnections":0,"caFile":"/ca.pem"})",
       R"({"serialNumber":"","serialFile":"","cloudUrl":"","caFile":"/ca.pem","targets":{"ssh":22,"web":8080}})"},
      {"limit and local permission kept",
       R"({"maxConnections":4,"remoteTargetPolicy":{"allowedPortRanges":[{"max":90,"min":80},{"min":1,"max":2}]}})",
       R"({"serialNumber":"","serialFile":"","cloudUrl":"","caFile":"","targets":null,)"
       R"("remoteTargetPolicy":{"allowedPortRanges":[{"min":80,"max":90},{"min":1,"max":2}]},"maxConnections":4})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rewritten(c.file), c.want);
  }
}

TEST(Config, TokenStaysUntilEmptiedThenItsKeyIsGone) {
  const std::string file =
      R"({"serialNumber":"SN1","bootstrapToken":"tok","cloudUrl":"https://c"})";
  EXPECT_EQ(
      rewritten(file, false),
      R"({"serialNumber":"SN1","serialFile":"","bootstrapToken":"tok","cloudUrl":"https://c","caFile":"","targets":null})");
  EXPECT_EQ(rewritten(file, true).find("bootstrapToken"), std::string::npos);
}

// The proxy key is new: files without it must keep every byte, and one with
// it must keep its text, last, through both rewrites.
TEST(Config, ProxyKeyIsLastAndKeptThroughRewrites) {
  const std::string without =
      R"({"serialNumber":"SN1","serialFile":"","cloudUrl":"https://c","caFile":"","targets":null,"maxConnections":4})";
  EXPECT_EQ(rewritten(without, false), without);
  EXPECT_EQ(
      rewritten(R"({"cloudUrl":"https://c","proxyUrl":""})", false),
      R"({"serialNumber":"","serialFile":"","cloudUrl":"https://c","caFile":"","targets":null})");

  const std::string proxy = R"("proxyUrl":"http://u%40x:p%3Aw@proxy.example:3128/")";
  const std::string with =
      R"({"serialNumber":"SN1","serialFile":"","bootstrapToken":"tok",)"
      R"("cloudUrl":"https://c","caFile":"","targets":null,"maxConnections":4,)" +
      proxy + "}";
  // Enrollment drops the token; decommissioning also empties the cloud URL.
  EXPECT_EQ(
      rewritten(with, true),
      R"({"serialNumber":"SN1","serialFile":"","cloudUrl":"https://c","caFile":"","targets":null,"maxConnections":4,)" +
          proxy + "}");
  testsupport::TempDir dir;
  WriteText(dir.file("agent.json"), with);
  auto cfg = loadConfig(dir.file("agent.json"));
  ASSERT_TRUE(cfg.ok());
  cfg->CloudURL.clear();
  cfg->BootstrapToken.clear();
  ASSERT_FALSE(link::saveJSON(dir.file("agent.json"), *cfg));
  EXPECT_EQ(
      ReadText(dir.file("agent.json")),
      R"({"serialNumber":"SN1","serialFile":"","cloudUrl":"","caFile":"","targets":null,"maxConnections":4,)" +
          proxy + "}");
}

TEST(Config, ProxyOfParsesTheKeyOrRefusesIt) {
  config cfg;
  auto none = proxyOf(cfg);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  cfg.ProxyURL = "http://proxy:3128";
  auto some = proxyOf(cfg);
  ASSERT_TRUE(some.ok() && some->has_value());
  EXPECT_EQ((*some)->Name(), "proxy:3128");
  cfg.ProxyURL = "https://proxy:3128";
  auto bad = proxyOf(cfg);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid proxy URL");
}

TEST(Config, LoadRefusesWhatTheFileRulesRefuse) {
  const char* bad[] = {
      R"({"cloudUrl":"https://c"} trailing)",      R"({"cloudUrl":1})", R"({"maxConnections":1.0})",
      R"({"maxConnections":9223372036854775808})", R"({"cloudUrl":)",
  };
  testsupport::TempDir dir;
  for (const char* text : bad) {
    WriteText(dir.file("agent.json"), text);
    EXPECT_FALSE(loadConfig(dir.file("agent.json")).ok()) << text;
  }
  EXPECT_FALSE(loadConfig(dir.file("missing.json")).ok());
}

}  // namespace
}  // namespace kestrel
