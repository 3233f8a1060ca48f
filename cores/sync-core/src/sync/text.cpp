/*
 * Writes a floating-point value for both the display and the debug form; NaN and infinity return
 * early, so the debug form adds ".0" to finite numbers only.
 */
#include "sync/text.hpp"

#include <cmath>

namespace corvina::sync::detail {

void append_float(std::string& out, double value, bool is_f32, bool debug) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  char buffer[512];
  std::to_chars_result result;
  if (is_f32) {
    // Narrowed back first, so 0.1f prints as 0.1 and not as 0.10000000149011612.
    result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value), std::chars_format::fixed);
  } else {
    result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  }
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  out += text;
  if (debug && text.find('.') == std::string_view::npos) out += ".0";
}

}  // namespace corvina::sync::detail
