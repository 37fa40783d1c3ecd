// A strict JSON tokenizer over borrowed UTF-8 text, for the typed readers of
// json_read.h. It reads one token at a time, never builds a document tree, and
// reports every failure as a `JsonError` with the line and column where reading
// stopped. Nesting is capped at `json_max_depth` levels, so hostile input
// cannot exhaust the stack. Not thread-safe; the text must outlive the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tosk_protocol/error.h"

namespace tosk_protocol {

// Objects and arrays nested deeper than this are refused.
inline constexpr std::size_t json_max_depth = 128;

struct JsonError {
  std::string message;  // "missing field `nick`", "EOF while parsing a value", ...
  std::size_t line = 1;
  std::size_t column = 0;
  // "{message} at line {line} column {column}".
  std::string display() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// The error as an `Error` with code "bad_json" and display() as its sentence.
Error to_error(const JsonError& e);

template <class T>
using JsonResult = std::expected<T, JsonError>;

// A JSON number as read: a non-negative integer, a negative integer, or
// anything else (a fraction, an exponent, or an integer beyond 64 bits).
struct JsonNumber {
  enum class Kind { non_negative, negative, floating };
  Kind kind = Kind::non_negative;
  std::uint64_t u = 0;  // non_negative
  std::int64_t i = 0;   // negative
  double f = 0;         // floating
  // "integer `5`", "integer `-1`", "floating point `1.5`".
  std::string describe() const;
};

class JsonReader {
 public:
  static constexpr int end = -1;

  explicit JsonReader(std::string_view text) : text_(text) {}

  // Skips whitespace (space, tab, line feed, carriage return) and returns the
  // next byte without consuming it, or `end`.
  int peek();
  void bump() { ++pos_; }
  bool at_end() const { return pos_ >= text_.size(); }

  // An error placed after the last consumed byte, or at the next byte.
  JsonError error(std::string message) const;
  JsonError peek_error(std::string message) const;

  // Token readers; each expects peek() to have shown its first byte.
  JsonResult<std::string> string();
  JsonResult<JsonNumber> number();
  // One of the literals true, false, null, spelled out in full.
  JsonResult<void> literal(std::string_view word);
  // Reads and drops any one value, however nested (up to the depth cap).
  JsonResult<void> skip_value();

  // "invalid type: {found}, expected {expected}", where found describes the
  // next value ("map", "string \"x\"", ...); a scalar is consumed first. A
  // value that does not even read gives its own syntax error instead.
  JsonError invalid_type(std::string_view expected);

  // Object and array walking. `enter` consumes the opening bracket.
  JsonResult<void> enter();
  void leave();
  // Before each member: true with the key's opening quote next, false with the
  // closing brace next (not consumed). `first` tracks the comma rule.
  JsonResult<bool> next_key(bool& first);
  JsonResult<void> colon();
  // Before each element: true with a value next, false with `]` next.
  JsonResult<bool> next_element(bool& first);
  // After the last expected element: the closing bracket, or "trailing
  // characters" / "trailing comma" when more follows.
  JsonResult<void> end_array();

 private:
  JsonError error_at(std::size_t pos, std::string message) const;
  JsonResult<char32_t> hex4();
  JsonResult<void> skip_array();
  JsonResult<void> skip_object();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace tosk_protocol
