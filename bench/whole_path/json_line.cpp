/*
 * Builds a JSON object as text, member by member. Each adder writes the key, then one value, into
 * body_ and returns the object for chaining; the braces are added when text() is called, so
 * members can still be appended afterwards.
 */
#include "json_line.hpp"

#include <cmath>
#include <cstdio>

namespace kestrel::bench {
namespace {

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string numberText(double v) {
  // JSON has no NaN or infinity. Nine significant digits are kept, so 1234567891 would print as
  // 1.23456789e+09; exact counts belong in integer().
  if (!std::isfinite(v)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

}  // namespace

// An empty body_ marks the first member, which takes no comma. Repeated keys are not detected.
void JsonObject::key(std::string_view k) {
  if (!body_.empty()) body_ += ',';
  body_ += quoted(k);
  body_ += ':';
}

JsonObject& JsonObject::number(std::string_view k, double v) {
  key(k);
  body_ += numberText(v);
  return *this;
}

JsonObject& JsonObject::integer(std::string_view k, long long v) {
  key(k);
  body_ += std::to_string(v);
  return *this;
}

JsonObject& JsonObject::string(std::string_view k, std::string_view v) {
  key(k);
  body_ += quoted(v);
  return *this;
}

JsonObject& JsonObject::boolean(std::string_view k, bool v) {
  key(k);
  body_ += v ? "true" : "false";
  return *this;
}

// Copies v's text as it is now; later additions to v do not appear here.
JsonObject& JsonObject::object(std::string_view k, const JsonObject& v) {
  key(k);
  body_ += v.text();
  return *this;
}

JsonObject& JsonObject::numbers(std::string_view k, const std::vector<double>& v) {
  key(k);
  body_ += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) body_ += ',';
    body_ += numberText(v[i]);
  }
  body_ += ']';
  return *this;
}

JsonObject& JsonObject::objects(std::string_view k, const std::vector<JsonObject>& v) {
  key(k);
  body_ += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) body_ += ',';
    body_ += v[i].text();
  }
  body_ += ']';
  return *this;
}

}  // namespace kestrel::bench
