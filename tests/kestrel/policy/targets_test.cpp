/*
 * Checks the two questions asked of a target table: whether it is valid as a whole, and whether it
 * lets a given port through. The two are tested apart, and allowed is also given tables that
 * validTargets refuses. Its own range check therefore has to hold without a validated table.
 */
#include "kestrel/policy/targets.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrel::policy {
namespace {

using link::json::IntMap;

// Names and ports are valid and distinct, for example t0 to t32 on 1000 to 1032 for a count of 33,
// so only the number of entries can decide the case.
IntMap numbered(int count) {
  IntMap table;
  for (int i = 0; i < count; ++i) table["t" + std::to_string(i)] = 1000 + i;
  return table;
}

// The table is optional because an absent table and an empty one are separate cases; both are
// invalid.
struct TableCase {
  const char* what;
  std::optional<IntMap> table;
  bool valid;
};

TEST(ValidTargets, AcceptsExactlyTheDescribedTables) {
  prepareTargetNamePattern();
  // One letter and 31 digits make exactly 32 characters, the longest valid name; name33 is one
  // longer.
  const std::string name32 = "a" + std::string(31, '9');
  const std::string name33 = "a" + std::string(32, 'b');
  // The non-ASCII name is split into two literals because b is a hex digit and would otherwise be
  // read as part of the escape before it. The name with a NUL is given its length of 4, or the
  // string would end after "we".
  const TableCase cases[] = {
      {"absent", std::nullopt, false},
      {"empty", IntMap{}, false},
      {"one letter", IntMap{{"a", 80}}, true},
      {"letters digits dash", IntMap{{"web-2-x", 80}}, true},
      {"32 characters", IntMap{{name32, 80}}, true},
      {"33 characters", IntMap{{name33, 80}}, false},
      {"32 entries", numbered(32), true},
      {"33 entries", numbered(33), false},
      {"constructor", IntMap{{"web", 80}, {"constructor", 81}}, false},
      {"prototype", IntMap{{"prototype", 81}}, false},
      {"upper case", IntMap{{"Web", 80}}, false},
      {"upper case inside", IntMap{{"wEb", 80}}, false},
      {"leading digit", IntMap{{"1web", 80}}, false},
      {"leading dash", IntMap{{"-web", 80}}, false},
      {"trailing line feed", IntMap{{"web\n", 80}}, false},
      {"empty name", IntMap{{"", 80}}, false},
      {"underscore", IntMap{{"web_1", 80}}, false},
      {"non-ASCII letter",
       IntMap{{"w\xc3\xa9"
               "b",
               80}},
       false},
      {"NUL inside", IntMap{{std::string("we\0b", 4), 80}}, false},
      {"port 0", IntMap{{"web", 0}}, false},
      {"port -1", IntMap{{"web", -1}}, false},
      {"port 1", IntMap{{"web", 1}}, true},
      {"port 65535", IntMap{{"web", 65535}}, true},
      {"port 65536", IntMap{{"web", 65536}}, false},
      {"one bad port among good", IntMap{{"a", 22}, {"b", 70000}, {"c", 80}}, false},
      {"two names one port", IntMap{{"ssh", 22}, {"admin", 22}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validTargets(c.table), c.valid) << c.what;
  }
}

TEST(Allowed, ComparesPortsOnlyWithinTheValidRange) {
  // Two names share port 22, which must not disturb the lookup.
  const std::optional<IntMap> table = IntMap{{"web", 80}, {"ssh", 22}, {"admin", 22}};
  const struct {
    std::int64_t port;
    bool allowed;
  } cases[] = {{80, true}, {22, true}, {81, false}, {0, false}, {-1, false}, {65536, false}};
  for (const auto& c : cases) EXPECT_EQ(allowed(table, c.port), c.allowed) << c.port;

  // An absent table allows no port.
  EXPECT_FALSE(allowed(std::nullopt, 80));
  // A port outside the range is refused even when a (bad) table holds it.
  EXPECT_FALSE(allowed(IntMap{{"zero", 0}}, 0));
  EXPECT_FALSE(allowed(IntMap{{"big", 65536}}, 65536));
}

}  // namespace
}  // namespace kestrel::policy
