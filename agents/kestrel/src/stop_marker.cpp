// The reason-shaped stop marker's written form.
#include "kestrel/stop_marker.hpp"

namespace kestrel {

void writeJSON(link::json::Writer& w, const stopReason& r) {
  w.beginObject();
  w.key("reason");
  w.string(r.Reason);
  w.endObject();
}

}  // namespace kestrel
