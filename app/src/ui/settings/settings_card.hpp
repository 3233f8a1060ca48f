#pragma once
// The two frames every settings page builds on: the card around a group of
// rows, and one row with an icon tile, title, description and a control.
#include <functional>
#include <string>

#include "icons/icon.hpp"
#include "toolkit/ui.hpp"
#include "ui/palette.hpp"

namespace corvina::ui {

namespace settings_card {
kit::Response show(kit::Ui& ui, const std::function<void(kit::Ui&)>& content);
}  // namespace settings_card

namespace settings_control_row {

inline constexpr float kSideBySideFrom = 420.0f;

struct Widths {
  bool stacked;
  float label, control;
};
Widths widths(float available);

// `control` draws itself in the width it is given.
void show(kit::Ui& ui, const Palette& palette, kit::IconKind icon, const std::string& title,
          const std::string& description, const std::function<void(kit::Ui&, float)>& control);

}  // namespace settings_control_row

// One line of text, cut with "…" to the width, allocated in the region.
void settings_line(kit::Ui& ui, const std::string& text, const kit::FontId& font, Rgba color, float width);
// A paragraph wrapped at the region's width.
void settings_paragraph(kit::Ui& ui, const std::string& text, float size, Rgba color);

}  // namespace corvina::ui
