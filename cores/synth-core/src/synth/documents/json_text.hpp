#pragma once
// The JSON text form of the engine's documents: pretty (two-space indent,
// ": ") or compact, strings with lowercase \u00xx escapes, integers, and
// floats as their shortest round-trip digits (plain notation within a
// per-precision exponent window, else d.ddde±x; non-finite as null).
// Pure and single-owner: control thread; allocates.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvina::synth {

// The number texts on their own ("0.1", "16777216.0", "1e+13", "null").
std::string json_number_f32(float value);
std::string json_number_f64(double value);

class JsonText {
 public:
  enum class Style : std::uint8_t { Pretty, Compact };
  explicit JsonText(Style style = Style::Pretty);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // A member name; the next value is the member's.
  void key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool v);
  void null();
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  void number_f32(float v);
  void number_f64(double v);

  const std::vector<std::uint8_t>& bytes() const noexcept { return out_; }
  std::vector<std::uint8_t> take() && { return std::move(out_); }
  std::string str() const { return std::string(out_.begin(), out_.end()); }

 private:
  struct Level {
    std::size_t members = 0;
  };
  void element();
  void raw(std::string_view text);
  void write_string(std::string_view text);
  void close(char c);

  Style style_;
  std::vector<std::uint8_t> out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace corvina::synth
