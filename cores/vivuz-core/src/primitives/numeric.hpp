#pragma once
// The text a control shows for its value.
#include <functional>
#include <string>
#include <string_view>

namespace corvina::kit::numeric {

// Fixed-point with exactly `decimals` digits, correctly rounded (ties to
// even), an optional "+" for values above 0.0005 and a unit after a space.
// A formatter, when given, replaces all of that.
std::string format_value(double value, unsigned decimals, std::string_view unit, bool show_sign,
                         const std::function<std::string(double)>& formatter = {});

}  // namespace corvina::kit::numeric
