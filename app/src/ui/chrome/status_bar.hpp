#pragma once
// The status bar in the bottom panel: the instrument's most important state
// on the left, live figures on the right. Read-only.
#include <cstdint>
#include <string>
#include <vector>

#include "input/status.hpp"
#include "toolkit/ui.hpp"
#include "ui/palette.hpp"
#include "ui/texts.hpp"

namespace corvina::ui::status_bar {

struct StatusLine {
  std::string text;
  std::string detail;
  bool ready_dot = false;
  std::uint8_t icon = 230;  // a kit icon kind when there is no ready dot
  Rgba marker, color;
};

StatusLine choose_line(const Palette& palette, const UiTexts& texts, const app::PerformanceStatus& status);
// "N Active notes".
std::string active_notes_text(const UiTexts& texts, const performance::KeybedView& view);

// The right-hand items from the right edge leftwards; a separator dot is
// written as an empty text.
struct Figures {
  std::vector<std::string> items;
  bool sustain_badge = false;
};
Figures figures(const UiTexts& texts, const app::PerformanceStatus& status, float bar_width);

void show(kit::Ui& bar, const Palette& palette, const UiTexts& texts, const app::PerformanceStatus& status);

}  // namespace corvina::ui::status_bar
