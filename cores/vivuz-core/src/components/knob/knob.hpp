#pragma once
// The rotary knob's painting: caption, ticks, a 270° track, the value arc
// with its glow, the body with its pointer, the readout and the focus
// outline. It senses nothing; the caller owns value, hover, drag and focus.
#include <string>
#include <string_view>

#include "theme/theme.hpp"

namespace corvina::kit {

namespace knob {

// The screen angle (radians, clockwise from +x) of a fraction of the scale:
// −225° at 0 through straight up to +45° at 1.
float scale_angle(float fraction);
// Points of one arc polyline: clamp(ceil(|a1 − a0| · R · 0.55), 6, 42) + 1.
int arc_point_count(float a0, float a1, float radius);

void show(Painter& painter, Rect rect, const Theme& theme, std::string_view label, Color32 label_color,
          float label_band, float diameter, float value, float origin, float label_width, bool bipolar, bool hovered,
          bool dragged, bool focused, std::string_view value_text, std::string* full_label_out);

}  // namespace knob
}  // namespace corvina::kit
