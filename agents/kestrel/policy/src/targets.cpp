// Target-name pattern, table validity and port membership.
//
// The name pattern is matched by a table of byte classes rather than a
// regular-expression engine: the pattern is one character class followed by a
// bounded repeat of another, so a lookup per byte decides it exactly.
#include "kestrel/policy/targets.hpp"

#include <array>

namespace kestrel::policy {
namespace {

constexpr std::size_t maxTargets = 32;
constexpr std::int64_t minPort = 1;
constexpr std::int64_t maxPort = 65535;

// "^[a-z][a-z0-9-]{0,31}$" compiled: which bytes may open a name, which may
// follow, and how long a name may be.
struct namePattern {
  std::array<bool, 256> first{};
  std::array<bool, 256> rest{};
  std::size_t maxLength = 32;

  bool matches(std::string_view name) const {
    if (name.empty() || name.size() > maxLength) return false;
    if (!first[static_cast<unsigned char>(name.front())]) return false;
    for (char c : name.substr(1)) {
      if (!rest[static_cast<unsigned char>(c)]) return false;
    }
    return true;
  }
};

const namePattern& targetNamePattern() {
  static const namePattern pattern = [] {
    namePattern p;
    for (unsigned char c = 'a'; c <= 'z'; ++c) p.first[c] = p.rest[c] = true;
    for (unsigned char c = '0'; c <= '9'; ++c) p.rest[c] = true;
    p.rest[static_cast<unsigned char>('-')] = true;
    return p;
  }();
  return pattern;
}

bool portInRange(std::int64_t port) { return port >= minPort && port <= maxPort; }

// Both fit the pattern; a cloud that keeps tables in script objects would
// read them as inherited members, so they are refused by name.
bool reservedName(std::string_view name) { return name == "constructor" || name == "prototype"; }

}  // namespace

void prepareTargetNamePattern() { targetNamePattern(); }

bool matchesTargetNamePattern(std::string_view name) { return targetNamePattern().matches(name); }

bool validTargets(const std::optional<link::json::IntMap>& targets) {
  if (!targets || targets->empty() || targets->size() > maxTargets) return false;
  for (const auto& [name, port] : *targets) {
    if (!matchesTargetNamePattern(name) || reservedName(name) || !portInRange(port)) return false;
  }
  return true;
}

bool allowed(const std::optional<link::json::IntMap>& targets, std::int64_t port) {
  if (!targets || !portInRange(port)) return false;
  for (const auto& entry : *targets) {
    if (entry.second == port) return true;
  }
  return false;
}

}  // namespace kestrel::policy
