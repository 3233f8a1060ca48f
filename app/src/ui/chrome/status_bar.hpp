#pragma once
// The status bar in the bottom panel: the instrument's most important state
// on the left, live figures on the right. Read-only.
#include <string>

#include "input/status.hpp"
#include "toolkit/ui.hpp"
#include "ui/palette.hpp"
#include "ui/texts.hpp"

namespace corvina::ui::status_bar {

struct StatusLine {
  std::string text;
  std::string detail;
  bool ready_dot = false;
  Rgba marker, color;
};

StatusLine choose_line(const Palette& palette, const UiTexts& texts, const app::PerformanceStatus& status);
// "N Active notes" and the other right-hand figures, right to left.
std::string active_notes_text(const UiTexts& texts, const performance::KeybedView& view);

void show(kit::Ui& bar, const Palette& palette, const UiTexts& texts, const app::PerformanceStatus& status);

}  // namespace corvina::ui::status_bar
