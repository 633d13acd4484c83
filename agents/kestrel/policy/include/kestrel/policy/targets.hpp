// The rules every target table must meet, and whether a port belongs to one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "link/json.hpp"

namespace kestrel::policy {

// Builds the compiled target-name pattern. Start-up calls it first, so no
// check later pays for the build; calling it again does nothing.
void prepareTargetNamePattern();

// Whether name matches "^[a-z][a-z0-9-]{0,31}$" over the whole name.
bool matchesTargetNamePattern(std::string_view name);

// 1 to 32 entries, every name matching the pattern and neither "constructor"
// nor "prototype", every port from 1 to 65535. An absent table is invalid.
bool validTargets(const std::optional<link::json::IntMap>& targets);

// True when port is from 1 to 65535 and is the port of at least one target.
bool allowed(const std::optional<link::json::IntMap>& targets, std::int64_t port);

}  // namespace kestrel::policy
