#pragma once
// The Appearance page: settings notices, the three theme cards with their
// miniature windows, the language select and the interface scale, and the
// warning when a CJK language has no font.
#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "components/select/select.hpp"
#include "toolkit/ui.hpp"
#include "ui/palette.hpp"
#include "ui/texts.hpp"
#include "ui/workspace.hpp"

namespace corvina::ui {

namespace appearance_page {
void show(kit::Ui& ui, const Palette& palette, const UiTexts& texts, const WorkspaceView& view,
          std::vector<UiAction>& actions);
// The callouts the page opens with: recovery first, then the save failure.
std::vector<std::string> notices(const WorkspaceView& view);
// A CJK interface language without a fallback font.
bool shows_font_warning(const WorkspaceView& view);
}  // namespace appearance_page

namespace theme_cards {
inline constexpr float kHeight = 124.0f;
float card_width(float available);
void show(kit::Ui& ui, const Palette& palette, const UiTexts& texts, const startup::AppSettings& settings,
          float card_width, bool reduce_motion, std::vector<UiAction>& actions);
}  // namespace theme_cards

namespace theme_preview {
void paint(kit::Painter& painter, kit::Rect rect, bool dark);
}  // namespace theme_preview

namespace language_picker {
inline constexpr std::size_t kChoiceCount = 11;
std::vector<kit::SelectOption> entries(const UiTexts& texts);
}  // namespace language_picker

namespace scale_segment {
inline constexpr std::array<float, 4> kScales{0.8f, 1.0f, 1.25f, 1.5f};
std::size_t index_of(float ui_scale);
}  // namespace scale_segment

}  // namespace corvina::ui
