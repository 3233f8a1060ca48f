#pragma once
// The Performance page: the playing controls and the two keybed overlay
// cards (note labels, key hints) with their miniature keyboards.
#include <string>
#include <vector>

#include "icons/icon.hpp"
#include "toolkit/ui.hpp"
#include "ui/palette.hpp"
#include "ui/texts.hpp"
#include "ui/workspace.hpp"

namespace corvina::ui {

namespace performance_page {
void show(kit::Ui& ui, const Palette& palette, const UiTexts& texts, const WorkspaceView& view,
          std::vector<UiAction>& actions);

struct CardLayout {
  bool side_by_side;
  float card_width;
};
CardLayout card_layout(float available);
}  // namespace performance_page

namespace overlay_option_card {
// Reports a click on the preview strip; the new value is !current.
bool show(kit::Ui& ui, const Palette& palette, std::string_view id, kit::IconKind icon, const std::string& title,
          float width, const std::string& description, bool current, int index, bool reduce_motion);
}  // namespace overlay_option_card

}  // namespace corvina::ui
