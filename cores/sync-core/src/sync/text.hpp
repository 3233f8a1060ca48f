#pragma once
// Fixed texts with `{}` holes, filled in decimal, and the debug form used in
// fatal texts. Every error and log text of the system goes through here so
// that numbers print the same way everywhere.
#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace corvina::sync {

namespace detail {
void append_float(std::string& out, double value, bool is_f32, bool debug);
}

// Display form: integers in decimal, floats shortest round-trip in fixed
// notation ("1", "0.5", "inf", "NaN"), booleans as true/false, text as is.
template <typename T>
void append_display(std::string& out, const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<V, char>) {
    out += value;
  } else if constexpr (std::is_integral_v<V>) {
    char buffer[48];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
  } else if constexpr (std::is_floating_point_v<V>) {
    detail::append_float(out, static_cast<double>(value), std::is_same_v<V, float>, false);
  } else if constexpr (std::is_enum_v<V>) {
    append_display(out, static_cast<std::underlying_type_t<V>>(value));
  } else {
    out += std::string_view(value);
  }
}

// Debug form: floats always carry a decimal point ("1.0"), text is quoted.
template <typename T>
void append_debug(std::string& out, const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_floating_point_v<V>) {
    detail::append_float(out, static_cast<double>(value), std::is_same_v<V, float>, true);
  } else if constexpr (std::is_convertible_v<const V&, std::string_view> && !std::is_same_v<V, char>) {
    out += '"';
    for (char c : std::string_view(value)) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  } else {
    append_display(out, value);
  }
}

// Fills the `{}` holes of `text` in order with the display form of `args`.
// Surplus holes stay as they are; surplus arguments are dropped.
template <typename... Args>
std::string fill(std::string_view text, const Args&... args) {
  std::string out;
  out.reserve(text.size() + 16 * sizeof...(Args));
  std::size_t pos = 0;
  auto one = [&](const auto& arg) {
    std::size_t hole = text.find("{}", pos);
    if (hole == std::string_view::npos) return;
    out.append(text.substr(pos, hole - pos));
    append_display(out, arg);
    pos = hole + 2;
  };
  (one(args), ...);
  (void)one;
  out.append(text.substr(pos));
  return out;
}

template <typename T>
std::string display(const T& value) {
  std::string out;
  append_display(out, value);
  return out;
}

template <typename T>
std::string debug_form(const T& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

}  // namespace corvina::sync
