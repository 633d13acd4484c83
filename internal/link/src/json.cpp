/*
 * Defines JSON entry points that do not look at their arguments. Both parse functions return a
 * plain error, the Writer and Decoder methods leave their state and the caller's fields unchanged,
 * and matchField answers -1 for any key.
 */
#include "link/json.hpp"
namespace kestrel::link::json {
Result<Value> parseWhole(std::string_view) { return Error::plain("todo"); }
Result<Value> parseFirst(std::string_view) { return Error::plain("todo"); }
void Writer::beginObject() {}
void Writer::endObject() {}
void Writer::key(std::string_view) {}
void Writer::string(std::string_view) {}
void Writer::integer(std::int64_t) {}
void Writer::null() {}
void Writer::intMap(const std::optional<IntMap>&) {}
void Decoder::typeError(const Value&, std::string_view) {}
int Decoder::matchField(std::string_view, const std::vector<std::string_view>&) { return -1; }
}
namespace kestrel::link::json {
void Writer::beginArray() {}
void Writer::endArray() {}
void Decoder::text(const Value&, std::string&) {}
void Decoder::integer(const Value&, std::int64_t&) {}
void Decoder::intMap(const Value&, std::optional<IntMap>&) {}
void Decoder::textList(const Value&, std::optional<std::vector<std::string>>&) {}
}
