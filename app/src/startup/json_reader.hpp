#pragma once
// A small streaming JSON reader whose errors carry fixed descriptions and the
// line and column where reading stopped. The settings document reader drives
// it value by value, so the first fault in reading order is the one reported.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvina::startup::json {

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
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips white space and gives the next byte, or 0 at the end of the text.
  char peek();
  bool at_end() { return peek() == 0; }
  void advance() { ++pos_; }

  // A fault at the current position.
  JsonError error(std::string description) const;
  template <typename T>
  Result<T> fail(std::string description) const {
    return std::unexpected(error(std::move(description)));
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
  Result<void> read_literal(std::string_view word);
  Result<void> read_hex4(std::uint32_t& value);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// "integer `5`", "floating point `2.5`" (an integral value keeps ".0").
std::string describe_number(const Number& number);

}  // namespace corvina::startup::json
