/*
 * Assembles a value's text from left to right, sign, number, then unit, unless a formatter
 * supplies the whole string.
 */
#include "primitives/numeric.hpp"

#include <cmath>
#include <cstdio>

namespace corvina::kit::numeric {

std::string format_value(double value, unsigned decimals, std::string_view unit, bool show_sign,
                         const std::function<std::string(double)>& formatter) {
  if (formatter) return formatter(value);
  // At three decimals 0.0004 gives 0.000 and 0.0006 gives +0.001; NaN fails the comparison, so it
  // gets no plus.
  std::string out = show_sign && value > 0.0005 ? "+" : "";
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
  } else {
    // glibc's printf expands the exact binary value and rounds half to even.
    const int precision = int(std::min(decimals, 65535u));
    // Measures the length first, since large values can need hundreds of digits; a negative error
    // result becomes an empty number.
    const int n = std::snprintf(nullptr, 0, "%.*f", precision, value);
    std::string number(std::size_t(std::max(n, 0)), '\0');
    std::snprintf(number.data(), number.size() + 1, "%.*f", precision, value);
    out += number;
  }
  if (!unit.empty()) {
    out += ' ';
    out += unit;
  }
  return out;
}

}  // namespace corvina::kit::numeric
