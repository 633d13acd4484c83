// The reason shape of the stop marker: {"reason":"..."}, written when a stop
// error ends the agent and no marker stands yet.
#pragma once

#include <string>

#include "link/json.hpp"

namespace kestrel {

struct stopReason {
  std::string Reason;
};

void writeJSON(link::json::Writer& w, const stopReason& r);

}  // namespace kestrel
