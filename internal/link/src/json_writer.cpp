// The agent's one JSON writer. Its bytes are fixed exactly, because the
// signature on a command is checked over this writer's re-encoding of it.
#include <charconv>

#include "link/json.hpp"
#include "link/utf8.hpp"

namespace kestrel::link::json {

namespace {

bool copiedAsIs(unsigned char c) {
  return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void appendEscape(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
      const char six[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      out.append(six, sizeof six);
    }
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t copyFrom = 0;
  std::size_t i = 0;
  auto flush = [&] { out.append(text.data() + copyFrom, i - copyFrom); };
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (copiedAsIs(c)) {
        ++i;
        continue;
      }
      flush();
      appendEscape(out, c);
      copyFrom = ++i;
      continue;
    }
    std::size_t n = utf8::SequenceLength(text, i);
    if (n == 0) {
      flush();
      out += "\\ufffd";
      copyFrom = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript, so they never go out raw.
    if (n == 3 && c == 0xE2 && text[i + 1] == '\x80' &&
        (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      flush();
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 3;
      copyFrom = i;
      continue;
    }
    i += n;
  }
  flush();
  out.push_back('"');
}

// The byte before a new token tells whether it needs a comma: none at the
// start, right after an opening bracket or after a key's colon.
void Writer::separate() {
  if (out_.empty()) return;
  char last = out_.back();
  if (last != '{' && last != '[' && last != ':') out_.push_back(',');
}

void Writer::beginObject() {
  separate();
  out_.push_back('{');
}

void Writer::endObject() { out_.push_back('}'); }

void Writer::beginArray() {
  separate();
  out_.push_back('[');
}

void Writer::endArray() { out_.push_back(']'); }

void Writer::key(std::string_view name) {
  separate();
  AppendQuoted(out_, name);
  out_.push_back(':');
}

void Writer::string(std::string_view text) {
  separate();
  AppendQuoted(out_, text);
}

void Writer::integer(std::int64_t value) {
  separate();
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
}

void Writer::null() {
  separate();
  out_ += "null";
}

void Writer::intMap(const std::optional<IntMap>& map) {
  if (!map) {
    null();
    return;
  }
  // std::string compares as unsigned bytes, so the map is already in the
  // order of the keys' raw bytes before escaping.
  beginObject();
  for (const auto& [name, value] : *map) {
    key(name);
    integer(value);
  }
  endObject();
}

}  // namespace kestrel::link::json
