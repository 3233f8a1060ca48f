#pragma once
// The one JSON reader of the system, and the string escaping its writers
// share. The reader streams: callers walk objects and arrays themselves and
// ask for one value at a time, so the first fault in reading order is the one
// reported. Errors carry fixed descriptions and the line and column at which
// reading stopped.
//
// Two documents read through it (the piano bank manifest and the settings
// file) were specified apart and pin different answers at a few points; a
// `Dialect` names each of them so the rest stays one code path.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvina::sync::json {

struct Dialect {
  // Where an error stands. Cursor: the column of the byte at which reading
  // stopped, counted from 1 (the end of the text is one past its last byte).
  // AfterFault: the byte count of the line up to and including the faulty
  // byte, clamped at the end of the text; an error found once a value has
  // been read stands right after it.
  enum class Positions : std::uint8_t { Cursor, AfterFault };
  Positions positions = Positions::AfterFault;
  // "-0" as the integer 0 rather than the floating-point -0.0.
  bool minus_zero_is_integer = false;
  // A leading surrogate followed by a \u escape that is no trailing surrogate:
  // "invalid unicode code point" rather than "lone leading surrogate in hex
  // escape".
  bool unpaired_leading_surrogate_is_code_point_error = false;
  // Whether values skipped unread are held to the rules of kept ones: they
  // count towards the nesting limit and their numbers must be in range.
  bool skipped_values_checked = false;
};

struct JsonError {
  std::string description;
  std::size_t line = 1;
  std::size_t column = 1;

  // "{description} at line {line} column {column}"
  std::string text() const;
};

template <typename T>
using Result = std::expected<T, JsonError>;

struct Number {
  enum class Kind { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0.0;
  // The number as written, for callers that round it themselves.
  std::string_view token;
};

// Nested arrays and objects admitted, the outermost counting as the first.
inline constexpr int kMaxDepth = 127;

class Reader {
 public:
  explicit Reader(std::string_view text, Dialect dialect = {}) : text_(text), dialect_(dialect) {}

  // Skips white space and gives the next byte, or 0 at the end of the text
  // (`at_end` tells the end from a NUL byte).
  char peek();
  bool at_end();
  void advance() { ++pos_; }

  // A fault at the next unread byte.
  JsonError error(std::string description) const { return error_at(std::move(description), false); }
  template <typename T>
  Result<T> fail(std::string description) const {
    return std::unexpected(error(std::move(description)));
  }
  // A fault of the value just read (a wrong type, a value out of range, a
  // missing field found at a closing bracket).
  template <typename T>
  Result<T> fail_after(std::string description) const {
    return std::unexpected(error_at(std::move(description), true));
  }

  // Each expects its value to start at the next non-blank byte.
  Result<std::string> read_string();
  Result<Number> read_number();
  Result<bool> read_bool();
  Result<void> read_null();
  // Reads any well-formed value and drops it.
  Result<void> skip_value();
  // Describes the value that stands next ("map", "string \"x\"", ...): scalars
  // are consumed, objects and arrays are only looked at.
  Result<std::string> describe_value();

  // Nesting bookkeeping for callers that walk objects and arrays themselves.
  Result<void> enter();
  void leave() { --depth_; }

 private:
  JsonError error_at(std::string description, bool after_value) const;
  Result<void> read_literal(std::string_view word);
  Result<std::uint32_t> read_hex4();
  Result<void> skip_number();

  std::string_view text_;
  Dialect dialect_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// "integer `5`", "floating point `2.5`" (an integral value keeps ".0").
std::string describe_number(const Number& number);

// A found text as error descriptions show it: quoted, with quotation marks,
// backslashes and control characters escaped ("\n", "\u{1}").
std::string quoted(std::string_view text);

// Appends `raw` as a JSON string: ill-formed UTF-8 becomes U+FFFD (a name
// from outside may be any bytes, and a writer must leave readable text),
// control characters are escaped with lowercase hexadecimal digits.
void append_string(std::string& out, std::string_view raw);

// The character a one-letter JSON escape stands for (the letter after the
// backslash: " \ / b f n r t), none for any other letter.
std::optional<char> simple_escape(char letter);

// 0..15 for a hexadecimal digit of either case, -1 for any other byte.
int hex_digit(char c);

}  // namespace corvina::sync::json
