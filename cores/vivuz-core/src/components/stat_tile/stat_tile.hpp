#pragma once
// A framed card with one figure: caption and icon, the value with an
// optional status badge, an optional sparkline and footnote. Display only.
#include <optional>
#include <span>
#include <string>

#include "components/chip/chip.hpp"
#include "components/common.hpp"
#include "icons/icon.hpp"

namespace corvina::kit {

struct StatTileOptions {
  std::optional<float> width{};
  std::optional<float> min_height{};
  std::optional<BadgeOptions> badge{};  // its tone also colours the sparkline
  std::string caption{};
  std::string value{};
  std::optional<std::string> footnote{};
  std::optional<std::span<const float>> sparkline{};
  IconKind icon = kNoIcon;
};

namespace stat_tile {

// The sparkline's colour for the badge's tone (accent without a badge).
Color32 tone_color(const Theme& theme, const std::optional<BadgeOptions>& badge);

// Recent values, oldest first, as area and line; a non-finite value breaks
// the line, the last point of the last run gets a dot.
void paint_sparkline(Painter& painter, Rect rect, std::span<const float> values, Color32 color, bool dark);

Response show(const StatTileOptions& options, Ui& ui);

}  // namespace stat_tile
}  // namespace corvina::kit
