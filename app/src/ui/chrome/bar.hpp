#pragma once
// The title bar that replaces the system decorations: logo and name on the
// left; theme, About and Settings buttons and the three window controls on
// the right. It acts only through viewport commands, the overlay byte of the
// working UI state and a theme action.
#include <array>
#include <cstdint>
#include <string_view>
#include <optional>
#include <vector>

#include "toolkit/ui.hpp"
#include "ui/palette.hpp"
#include "ui/texts.hpp"
#include "ui/workspace_types.hpp"

namespace corvina::ui {

enum class WindowControl : std::uint8_t { Close = 0, Minimize = 1, Maximize = 2 };

namespace window_controls {

inline constexpr kit::Vec2 kBlockSize{55.0f, 26.0f};

// The circle's fill: traffic-light colours while the window is focused, a
// grey of the palette's brightness otherwise; darker and translucent while
// pressed.
Rgba fill_color(WindowControl kind, bool focused, bool dark, bool pressed);
// The control's centre inside a block whose left edge and vertical centre
// are given (minimise, maximise, close from left to right).
kit::Pos2 centre(kit::Pos2 left_centre, WindowControl kind);
std::string_view label(const UiTexts& texts, WindowControl kind, bool maximized);
// Two triangles of three points each: outwards when not maximised, inwards
// when maximised.
std::array<kit::Pos2, 6> maximize_glyph(kit::Pos2 c, bool maximized);

void show(kit::Ui& ui, const Palette& palette, const UiTexts& texts, bool maximized, bool focused);

}  // namespace window_controls

namespace title_bar {

inline constexpr std::string_view kDragId = "corvina-titlebar-drag-area";

// The logo is optional: a context without the texture shows the name only.
void show(kit::Ui& bar, bool maximized, const Palette& palette, const UiTexts& texts,
          std::optional<kit::TextureId> logo, UiDraft& draft, std::vector<UiAction>& actions);

}  // namespace title_bar
}  // namespace corvina::ui
