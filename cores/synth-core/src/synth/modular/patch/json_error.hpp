#pragma once
// The error a document writer returns; its text is fixed.
#include <string>
#include <string_view>

namespace corvina::synth {

struct JsonWriteError {
  std::string_view message;
  std::string text() const { return std::string(message); }
  friend bool operator==(const JsonWriteError&, const JsonWriteError&) = default;
};

}  // namespace corvina::synth
