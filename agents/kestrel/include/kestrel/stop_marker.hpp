// The reason shape of the stop marker: {"reason":"..."}, written when a stop
// error ends the agent and no marker stands yet.
#pragma once

#include <string>
#include <tuple>

#include "link/json_record.hpp"

namespace kestrel {

struct stopReason {
  std::string Reason;
};

constexpr auto jsonFields(link::json::Tag<stopReason>) {
  return std::tuple{link::json::Field("reason", &stopReason::Reason)};
}

}  // namespace kestrel
