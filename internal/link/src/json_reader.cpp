// The JSON reader: text to a Value tree, with invalid UTF-8 and lone
// surrogates read as U+FFFD and nesting bounded by maxDepth, so a hostile
// payload can fail but never exhaust the stack.
#include <cstdio>

#include "link/hex.hpp"
#include "link/json.hpp"
#include "link/utf8.hpp"

namespace kestrel::link::json {

// Reads JSON text by recursive descent with a single cursor, pos_, that moves forward through the
// input. ParseFirst and ParseWhole start a Parser, whose value() picks a reader by the first
// character; object() and array() call value() again for their contents. Each reader returns false
// on failure with the reason in error, and callers pass that straight up, so the first failure
// ends the parse.
Value::Value() = default;
Value::~Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Shows a character for an error message: a newline comes out as '\x0a', and the quotation mark
// itself is escaped. The longest form takes six characters and the terminator, which fits buf.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  auto b = static_cast<unsigned char>(c);
  if (b >= 0x20 && b < 0x7F) return std::string{'\'', c, '\''};
  char buf[8];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", b);
  return buf;
}

class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  void skipSpace() {
    while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
  }
  bool atEnd() const { return pos_ >= in_.size(); }
  // Does no bounds check, so callers must have ruled out atEnd() first.
  char peek() const { return in_[pos_]; }

  // depth: how many containers enclose this value.
  bool value(Value& out, int depth) {
    if (atEnd()) return unexpectedEnd();
    char c = peek();
    switch (c) {
      case '{':
      case '[':
        // The outermost value has depth 0, so exactly maxDepth nested containers are accepted and
        // one more is refused. Scalars at the deepest level still pass.
        if (depth >= maxDepth) return fail("exceeded max depth");
        return c == '{' ? object(out, depth + 1) : array(out, depth + 1);
      case '"': out.kind = Value::Kind::string; return string(out.text);
      case 't':
        out.kind = Value::Kind::boolean;
        out.boolean = true;
        return literal("true");
      case 'f': out.kind = Value::Kind::boolean; return literal("false");
      case 'n': out.kind = Value::Kind::null; return literal("null");
      default:
        if (c == '-' || isDigit(c)) {
          out.kind = Value::Kind::number;
          return number(out.text);
        }
        return invalid("looking for beginning of value");
    }
  }

  // Names the character at pos_, so the cursor must stand on the offending one and not at the end.
  bool invalid(std::string_view where) {
    return fail("invalid character " + quoteChar(peek()) + " " + std::string(where));
  }

  // Meaningful only after a reader has returned false.
  Error error;

 private:
  bool fail(std::string message) {
    error = Error::plain(std::move(message));
    return false;
  }
  bool unexpectedEnd() { return fail("unexpected EOF"); }

  bool object(Value& out, int depth) {
    out.kind = Value::Kind::object;
    ++pos_;
    skipSpace();
    if (atEnd()) return unexpectedEnd();
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    // Each round starts on a character that must open a key, so the "}" after a trailing comma is
    // refused here.
    for (;;) {
      if (peek() != '"') return invalid("looking for beginning of object key string");
      std::string key;
      if (!string(key)) return false;
      skipSpace();
      if (atEnd()) return unexpectedEnd();
      if (peek() != ':') return invalid("after object key");
      ++pos_;
      skipSpace();
      // Added before its value is read, so the value is built in place. Repeated keys are all
      // kept, in input order.
      out.members.emplace_back(std::move(key), Value{});
      if (!value(out.members.back().second, depth)) return false;
      skipSpace();
      if (atEnd()) return unexpectedEnd();
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return invalid("after object key:value pair");
      ++pos_;
      skipSpace();
      if (atEnd()) return unexpectedEnd();
    }
  }

  bool array(Value& out, int depth) {
    out.kind = Value::Kind::array;
    ++pos_;
    skipSpace();
    if (atEnd()) return unexpectedEnd();
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      out.items.emplace_back();
      // An end of input after a comma is caught inside value(), and so is "[1,]", as "]" begins no
      // value.
      if (!value(out.items.back(), depth)) return false;
      skipSpace();
      if (atEnd()) return unexpectedEnd();
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return invalid("after array element");
      ++pos_;
      skipSpace();
    }
  }

  // Four hex digits after "\u" at pos_; -1 with the error set when they are not.
  long hex4() {
    long v = 0;
    for (int k = 0; k < 4; ++k) {
      if (atEnd()) {
        unexpectedEnd();
        return -1;
      }
      int h = HexDigit(peek());
      if (h < 0) {
        invalid("in \\u hexadecimal character escape");
        return -1;
      }
      v = v * 16 + h;
      ++pos_;
    }
    return v;
  }

  // A low surrogate escape right at pos_, consumed only when it is one.
  long lowSurrogateAhead() {
    // pos_ never passes the end, so the subtraction cannot wrap. Six characters are needed: the
    // backslash, the "u" and four digits.
    if (in_.size() - pos_ < 6 || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') return -1;
    long v = 0;
    for (std::size_t k = 2; k < 6; ++k) {
      int h = HexDigit(in_[pos_ + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    if (v < 0xDC00 || v > 0xDFFF) return -1;
    pos_ += 6;
    return v;
  }

  bool escape(std::string& out) {
    ++pos_;  // the backslash
    if (atEnd()) return unexpectedEnd();
    char c = peek();
    ++pos_;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      // Steps back so that the message names the character after the backslash.
      default: --pos_; return invalid("in string escape code");
    }
    long cp = hex4();
    if (cp < 0) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      long low = lowSurrogateAhead();
      cp = low < 0 ? 0xFFFD : 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    utf8::AppendCodePoint(out, static_cast<char32_t>(cp));
    return true;
  }

  // Reads keys as well as values. It appends to out, so out must be empty on entry.
  bool string(std::string& out) {
    ++pos_;  // the opening quotation mark
    for (;;) {
      // Ordinary ASCII is copied in one run; the loop stops at whatever needs a decision of its
      // own.
      std::size_t from = pos_;
      while (pos_ < in_.size()) {
        auto b = static_cast<unsigned char>(in_[pos_]);
        if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
        ++pos_;
      }
      out.append(in_.data() + from, pos_ - from);
      if (atEnd()) return unexpectedEnd();
      auto b = static_cast<unsigned char>(peek());
      if (b == '"') {
        ++pos_;
        return true;
      }
      if (b == '\\') {
        if (!escape(out)) return false;
      } else if (b < 0x20) {
        return invalid("in string literal");
      } else {
        std::size_t n = utf8::SequenceLength(in_, pos_);
        if (n == 0) {
          out += utf8::replacementCharacter;
          // Only one byte is skipped, so a valid character right after a bad byte is still read.
          ++pos_;
        } else {
          out.append(in_.data() + pos_, n);
          pos_ += n;
        }
      }
    }
  }

  // The literal text is kept; whether it fits a field is the decoder's question.
  bool number(std::string& out) {
    std::size_t from = pos_;
    if (peek() == '-') {
      ++pos_;
      if (atEnd()) return unexpectedEnd();
      if (!isDigit(peek())) return invalid("in numeric literal");
    }
    // A leading zero ends the integer part. "012" therefore reads as 0 with the cursor on "1",
    // which ParseWhole refuses and ParseFirst leaves unread.
    if (peek() == '0') {
      ++pos_;
    } else {
      while (!atEnd() && isDigit(peek())) ++pos_;
    }
    if (!atEnd() && peek() == '.') {
      ++pos_;
      if (atEnd()) return unexpectedEnd();
      if (!isDigit(peek())) return invalid("after decimal point in numeric literal");
      while (!atEnd() && isDigit(peek())) ++pos_;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      // An exponent needs at least one digit, so "1e" and "1e+" end in an error.
      if (atEnd()) return unexpectedEnd();
      if (!isDigit(peek())) return invalid("in exponent of numeric literal");
      while (!atEnd() && isDigit(peek())) ++pos_;
    }
    out.assign(in_.data() + from, pos_ - from);
    return true;
  }

  // Input that stops early, such as "tru", gives the end-of-input error, while "trx" names the
  // "x". What follows the word is left to the caller.
  bool literal(std::string_view word) {
    for (char expected : word) {
      if (atEnd()) return unexpectedEnd();
      if (peek() != expected) return invalid("in literal " + std::string(word));
      ++pos_;
    }
    return true;
  }

  // A view only, so the input must outlive the parser; the finished Value holds copies of its
  // text.
  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace

// Stops right after the first value, so "1 x" gives 1 and the rest is not examined. Empty or blank
// input is an error.
Result<Value> ParseFirst(std::string_view payload) {
  Parser p(payload);
  p.skipSpace();
  Value v;
  if (!p.value(v, 0)) return p.error;
  return v;
}

Result<Value> ParseWhole(std::string_view content) {
  Parser p(content);
  p.skipSpace();
  Value v;
  if (!p.value(v, 0)) return p.error;
  p.skipSpace();
  if (!p.atEnd()) {
    // Called for the message it stores; the cursor is on the first character after the value and
    // its trailing space.
    p.invalid("after top-level value");
    return p.error;
  }
  return v;
}

}  // namespace kestrel::link::json
