#pragma once
// Two pill-shaped marks: the chip (selectable, with an icon or a colour
// swatch and an optional remove cross) and the tinted badge.
#include <optional>
#include <string_view>

#include "components/common.hpp"
#include "icons/icon.hpp"

namespace corvina::kit {

struct ChipOptions {
  std::optional<Color32> swatch{};
  std::string_view text{};
  std::string_view remove_label{};
  bool selected = false;
  bool removable = false;
  bool passive = false;
  // An on/off switch (a filter, an overlay): a reader hears a toggle
  // button, pressed while selected, instead of a selectable item.
  bool toggle = false;
  ControlSize size = ControlSize::Auto;
  IconKind leading_icon = kNoIcon;
};

struct ChipResult {
  Response response{};
  bool removed = false;
};

struct BadgeOptions {
  std::string_view text{};
  Tone tone = Tone::Neutral;
};

float chip_height(ControlSize size, const Theme& theme);
Color32 badge_tone_color(const Theme& theme, Tone tone);

namespace chip {
ChipResult show(Ui& ui, const ChipOptions& options);
}  // namespace chip

namespace badge {
Response show(Ui& ui, const BadgeOptions& options);
}  // namespace badge

}  // namespace corvina::kit
