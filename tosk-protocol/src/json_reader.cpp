/*
 * Implements a strict JSON reader over a text buffer with a single cursor. Callers use peek to
 * skip white space and see the next token, then call string, number, literal, or the object and
 * array steppers, each of which moves the cursor forward. enter and leave bracket each container
 * and cap nesting at json_max_depth. Errors carry the line and column of a position. invalid_type
 * consumes the offending value so it can describe it, and skip_value walks over any value without
 * keeping it.
 */
#include "tosk_protocol/json_reader.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "tosk_protocol/codec/reader.h"

namespace tosk_protocol {

std::string JsonError::display() const {
  return fmt::format("{} at line {} column {}", message, line, column);
}

// Wraps a JSON error as an Error with code bad_json and the located message.
Error to_error(const JsonError& e) { return Error("bad_json", e.display()); }

std::string JsonNumber::describe() const {
  switch (kind) {
    case Kind::non_negative: return fmt::format("integer `{}`", u);
    case Kind::negative: return fmt::format("integer `{}`", i);
    case Kind::floating: break;
  }
  // fmt prints the shortest form that reads back to the same double, which drops the fraction from
  // whole values. Non-finite values such as inf are kept exactly as printed.
  std::string s = fmt::format("{}", f);
  // Keep a float recognisable as one: 2e0 reads back as "2.0", not "2".
  if (std::isfinite(f) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return fmt::format("floating point `{}`", s);
}

namespace {

// JSON counts only these four bytes as white space.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Encodes one code point as 1 to 4 bytes, so the caller must pass a scalar value no larger than
// 0x10ffff; e.g. U+00E9 gives c3 a9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// A found text as a quoted, escaped literal: string "a\"b".
std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace

// Consumes white space for good, then returns the next byte as 0 to 255, or end, without consuming
// that byte.
int JsonReader::peek() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  if (pos_ >= text_.size()) return end;
  return static_cast<unsigned char>(text_[pos_]);
}

JsonError JsonReader::error_at(std::size_t pos, std::string message) const {
  const std::string_view before = text_.substr(0, pos);
  const std::size_t nl = before.rfind('\n');
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < line_start; ++i) line += before[i] == '\n';
  return JsonError{std::move(message), line, pos - line_start};
}

JsonError JsonReader::error(std::string message) const { return error_at(pos_, std::move(message)); }

// Points one past the cursor so the column lands on the byte that peek returned, clamped to the
// end of the text.
JsonError JsonReader::peek_error(std::string message) const {
  return error_at(std::min(text_.size(), pos_ + 1), std::move(message));
}

JsonResult<char32_t> JsonReader::hex4() {
  char32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    if (at_end()) return std::unexpected(error("EOF while parsing a string"));
    const char c = text_[pos_++];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::unexpected(error("invalid escape"));
    v = (v << 4) | static_cast<char32_t>(d);
  }
  return v;
}

// The cursor must be on the opening quote. Raw runs must be valid UTF-8, raw bytes below 0x20 are
// rejected, and escapes are decoded into UTF-8. On success the cursor sits just past the closing
// quote.
JsonResult<std::string> JsonReader::string() {
  ++pos_;  // opening quote
  std::string out;
  while (true) {
    // Copy the run of plain bytes up to the next quote, escape or control byte.
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    const std::string_view run = text_.substr(start, pos_ - start);
    // A run never splits a multi-byte character: escapes and quotes are ASCII.
    if (!valid_utf8(run)) return std::unexpected(error("invalid unicode code point"));
    out += run;
    if (at_end()) return std::unexpected(error("EOF while parsing a string"));
    // This is the byte that ended the run: a quote, a backslash or a control byte.
    const char c = text_[pos_++];
    if (c == '"') return out;
    if (c != '\\') {
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (at_end()) return std::unexpected(error("EOF while parsing a string"));
    switch (text_[pos_++]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hi = hex4();
        if (!hi) return std::unexpected(std::move(hi.error()));
        char32_t cp = *hi;
        // A low surrogate with no high surrogate before it is refused, with the same message as an
        // unpaired high one.
        if (cp >= 0xdc00 && cp <= 0xdfff) return std::unexpected(error("lone leading surrogate in hex escape"));
        if (cp >= 0xd800 && cp <= 0xdbff) {
          // A high surrogate must be followed by an escaped low one.
          for (char want : {'\\', 'u'}) {
            if (at_end()) return std::unexpected(error("EOF while parsing a string"));
            if (text_[pos_] != want) return std::unexpected(error("unexpected end of hex escape"));
            ++pos_;
          }
          auto lo = hex4();
          if (!lo) return std::unexpected(std::move(lo.error()));
          if (*lo < 0xdc00 || *lo > 0xdfff) return std::unexpected(error("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xd800) << 10) + (*lo - 0xdc00);
        }
        append_utf8(out, cp);
        break;
      }
      default: return std::unexpected(error("invalid escape"));
    }
  }
}

// The cursor must be on '-' or a digit, and the JSON number grammar is enforced. Integers that fit
// become u64 or i64. Anything with a fraction, an exponent, or too large a magnitude is parsed as
// a double from the whole token.
JsonResult<JsonNumber> JsonReader::number() {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (at_end()) return std::unexpected(error("EOF while parsing a value"));
  if (!is_digit(text_[pos_])) {
    ++pos_;
    return std::unexpected(error("invalid number"));
  }
  // Integer part: one 0, or digits without a leading 0.
  std::uint64_t mag = 0;
  bool overflow = false;
  // A leading zero must stand alone: "01" fails, and the error points at the 1.
  if (text_[pos_] == '0') {
    ++pos_;
    if (!at_end() && is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
  } else {
    while (!at_end() && is_digit(text_[pos_])) {
      const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      // After an overflow the digits are still consumed but mag stops growing, and the number is
      // treated as a double.
      if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      else mag = mag * 10 + d;
      ++pos_;
    }
  }
  bool floating = overflow;
  if (!at_end() && text_[pos_] == '.') {
    floating = true;
    ++pos_;
    // A '.' must be followed by at least one digit.
    if (at_end()) return std::unexpected(peek_error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    floating = true;
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (at_end()) return std::unexpected(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) {
      ++pos_;
      return std::unexpected(error("invalid number"));
    }
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  JsonNumber n;
  if (!floating) {
    if (!negative) {
      n.kind = JsonNumber::Kind::non_negative;
      n.u = mag;
      return n;
    }
    // i64 can hold a magnitude of 2^63 only as its minimum, and negating it as a cast would
    // overflow, so it is set directly. For example, -9223372036854775808 becomes i64 min, while
    // -9223372036854775809 falls through to a double.
    constexpr std::uint64_t min_mag = std::uint64_t{1} << 63;
    if (mag <= min_mag) {
      n.kind = JsonNumber::Kind::negative;
      n.i = mag == min_mag ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
      return n;
    }
  }
  n.kind = JsonNumber::Kind::floating;
  // from_chars reads the whole token, sign included, whose syntax the code above has already
  // checked.
  const auto res = std::from_chars(text_.data() + start, text_.data() + pos_, n.f);
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; only a magnitude too large to hold fails.
    const std::string_view tok = text_.substr(start, pos_ - start);
    const auto e = tok.find_first_of("eE");
    // The exponent always has a digit after any sign, so tok[e+1] exists. Only a '-' right after e
    // or E marks underflow: 1e-400 reads as 0, while 1e400, or a 400-digit integer with no
    // exponent, fails.
    if (e == std::string_view::npos || tok[e + 1] != '-') {
      return std::unexpected(error("number out of range"));
    }
    // Keeps the sign of an underflow, so -1e-400 gives -0.0.
    n.f = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc()) {
    return std::unexpected(error("invalid number"));
  }
  return n;
}

// Compares word byte by byte from the cursor, after peek has chosen it by its first byte. A
// mismatch is reported at the byte just after the one that differed.
JsonResult<void> JsonReader::literal(std::string_view word) {
  for (char want : word) {
    if (at_end()) return std::unexpected(error("EOF while parsing a value"));
    if (text_[pos_++] != want) return std::unexpected(error("expected ident"));
  }
  return {};
}

// The cursor must be on '[' or '{'. The depth is checked before the bracket is consumed, so a
// limit error points at the bracket. Each successful enter must be matched by a leave.
JsonResult<void> JsonReader::enter() {
  if (depth_ >= json_max_depth) return std::unexpected(peek_error("recursion limit exceeded"));
  ++depth_;
  ++pos_;
  return {};
}

void JsonReader::leave() { --depth_; }

// Steps through object members. It returns false at '}', which it does not consume, and true when
// the cursor is on the next key's quote. first must start as true and is cleared after the first
// member, so a comma is required from then on; e.g. {"a":1 "b":2} fails with expected `,` or `}`.
JsonResult<bool> JsonReader::next_key(bool& first) {
  int c = peek();
  if (c == '}') return false;
  if (c == end) return std::unexpected(peek_error("EOF while parsing an object"));
  if (!first) {
    if (c != ',') return std::unexpected(peek_error("expected `,` or `}`"));
    ++pos_;
    c = peek();
    if (c == '}') return std::unexpected(peek_error("trailing comma"));
    if (c == end) return std::unexpected(peek_error("EOF while parsing a value"));
  }
  first = false;
  if (c != '"') return std::unexpected(peek_error("key must be a string"));
  return true;
}

// Consumes the ':' between a key and its value; end of text is reported as an unfinished object.
JsonResult<void> JsonReader::colon() {
  const int c = peek();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c == end) return std::unexpected(peek_error("EOF while parsing an object"));
  return std::unexpected(peek_error("expected `:`"));
}

// Follows the same protocol as next_key, but for arrays: it accepts any value where next_key
// demands a key.
JsonResult<bool> JsonReader::next_element(bool& first) {
  int c = peek();
  if (c == ']') return false;
  if (c == end) return std::unexpected(peek_error("EOF while parsing a list"));
  if (!first) {
    if (c != ',') return std::unexpected(peek_error("expected `,` or `]`"));
    ++pos_;
    c = peek();
    if (c == ']') return std::unexpected(peek_error("trailing comma"));
    if (c == end) return std::unexpected(peek_error("EOF while parsing a value"));
  }
  first = false;
  return true;
}

// Closes an array that should have no more elements. A comma followed by ']' reports a trailing
// comma, and anything else reports trailing characters.
JsonResult<void> JsonReader::end_array() {
  const int c = peek();
  if (c == ']') {
    ++pos_;
    return {};
  }
  if (c == end) return std::unexpected(peek_error("EOF while parsing a list"));
  if (c == ',') {
    ++pos_;
    if (peek() == ']') return std::unexpected(peek_error("trailing comma"));
  }
  return std::unexpected(peek_error("trailing characters"));
}

JsonResult<void> JsonReader::skip_array() {
  if (auto e = enter(); !e) return e;
  bool first = true;
  while (true) {
    auto more = next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    if (auto v = skip_value(); !v) return v;
  }
  // next_element left the cursor on ']'; consume it, then close the depth level.
  ++pos_;
  leave();
  return {};
}

JsonResult<void> JsonReader::skip_object() {
  if (auto e = enter(); !e) return e;
  bool first = true;
  while (true) {
    auto more = next_key(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    // Keys are read only to check their syntax, and are discarded like the values.
    if (auto k = string(); !k) return std::unexpected(std::move(k.error()));
    if (auto c = colon(); !c) return c;
    if (auto v = skip_value(); !v) return v;
  }
  ++pos_;
  leave();
  return {};
}

// Skips one value of any type, checking its syntax as it goes and applying the same depth limit as
// enter.
JsonResult<void> JsonReader::skip_value() {
  switch (peek()) {
    case end: return std::unexpected(peek_error("EOF while parsing a value"));
    case 'n': return literal("null");
    case 't': return literal("true");
    case 'f': return literal("false");
    case '"': {
      auto s = string();
      if (!s) return std::unexpected(std::move(s.error()));
      return {};
    }
    case '[': return skip_array();
    case '{': return skip_object();
    default: break;
  }
  // None of the cases above matched, so the value must be a number, which starts with '-' or a
  // digit.
  const int c = peek();
  if (c == '-' || is_digit(c)) {
    auto n = number();
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  }
  return std::unexpected(peek_error("expected value"));
}

// Consumes the value at the cursor so the message can name what was found, e.g. invalid type:
// string "x", expected u64. If that value has a syntax error, the syntax error is returned
// instead. Containers are named but not consumed.
JsonError JsonReader::invalid_type(std::string_view expected) {
  std::string found;
  const int c = peek();
  switch (c) {
    case end: return peek_error("EOF while parsing a value");
    case 'n':
      if (auto l = literal("null"); !l) return std::move(l.error());
      found = "unit value";
      break;
    case 't':
      if (auto l = literal("true"); !l) return std::move(l.error());
      found = "boolean `true`";
      break;
    case 'f':
      if (auto l = literal("false"); !l) return std::move(l.error());
      found = "boolean `false`";
      break;
    case '"': {
      auto s = string();
      if (!s) return std::move(s.error());
      found = describe_string(*s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      if (c != '-' && !is_digit(c)) return peek_error("expected value");
      auto n = number();
      if (!n) return std::move(n.error());
      found = n->describe();
    }
  }
  // Reported at the cursor, which now sits after any value that was consumed above.
  return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

}  // namespace tosk_protocol
