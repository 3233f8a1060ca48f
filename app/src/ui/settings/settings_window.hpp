#pragma once
// The floating settings window: header, a rail (wide) or tabs (narrow) over
// four sections, and the scrolled page of the chosen one. It writes only the
// overlay and section bytes of the working UI state; pages append actions.
#include <cstdint>
#include <string>
#include <vector>

#include "icons/icon.hpp"
#include "input/status.hpp"
#include "toolkit/context.hpp"
#include "ui/palette.hpp"
#include "ui/texts.hpp"
#include "ui/workspace.hpp"

namespace corvina::ui {

enum class SettingsSection : std::uint8_t { Appearance = 0, AudioOutput = 1, Performance = 2, Diagnostics = 3 };

namespace settings_window {

inline constexpr float kHeaderHeight = 48.0f;
inline constexpr float kRailWidth = 172.0f;
inline constexpr float kWideFrom = 580.0f;  // this width and more has the rail

struct Geometry {
  float width;
  float body_height;
  kit::Pos2 pos;
  float height() const { return body_height + kHeaderHeight + 1.0f; }
};
Geometry geometry(kit::Rect viewport);

// The rail footer shows only on a body taller than 222 px.
bool shows_rail_footer(float body_height);

struct RailFooter {
  std::string line1, line2;
  Rgba dot;
};
RailFooter rail_footer(const Palette& palette, const UiTexts& texts, const app::AudioState& audio,
                       std::uint32_t buffer_frames);

Rgba audio_dot(const Palette& palette, const app::AudioState& audio);
Rgba diagnostics_dot(const Palette& palette, const app::PerformanceFigures& figures);

// Shows the window when the overlay is Settings; closing sets it to None.
void show(kit::Context& ctx, const Palette& palette, const UiTexts& texts, const WorkspaceView& view, UiDraft& draft,
          std::vector<UiAction>& actions);

void body(kit::Ui& ui, kit::Vec2 size, const Palette& palette, const UiTexts& texts, const WorkspaceView& view,
          UiDraft& draft, bool& close, std::vector<UiAction>& actions);

void show_page(kit::Ui& ui, float page_width, const Palette& palette, const UiTexts& texts, const WorkspaceView& view,
               const UiDraft& draft, std::vector<UiAction>& actions);

void rail_status_card(kit::Ui& ui, const std::string& line1, const std::string& line2, Rgba dot, Rgba text,
                      Rgba muted);

}  // namespace settings_window

namespace section_tabs {
struct Option {
  std::uint8_t section;
  std::string label;
  kit::IconKind icon;
};
// The option whose section is `selected`, else the first.
std::size_t selected_option(const std::vector<Option>& options, std::uint8_t selected);
void show(kit::Ui& ui, std::string_view id, const std::vector<Option>& options, std::uint8_t& selected);
}  // namespace section_tabs

}  // namespace corvina::ui
