// The identity record's JSON form.
#include "kestrel/enroll.hpp"

namespace kestrel {

// Writes and reads an identity as a JSON object. The case numbers in readJSON are positions in its
// name list, so reordering that list means renumbering the cases.
void writeJSON(link::json::Writer& w, const identity& id) {
  w.beginObject();
  w.key("deviceId");
  w.string(id.DeviceID);
  w.key("certificate");
  w.string(id.Certificate);
  w.endObject();
}

void readJSON(link::json::Decoder& d, const link::json::Value& v, identity& id) {
  d.object(v, {"deviceId", "certificate"}, [&](std::size_t field, const link::json::Value& value) {
    switch (field) {
      case 0: d.text(value, id.DeviceID); break;
      case 1: d.text(value, id.Certificate); break;
    }
  });
}

}  // namespace kestrel
