#pragma once
// A square button showing one icon (the Toolbar size is slightly wide),
// with an optional notification dot; its text is the tooltip.
#include <string_view>

#include "components/button/button.hpp"

namespace corvina::kit {

enum class IconButtonSize : std::uint8_t { Auto = 0, Small = 1, Medium = 2, Toolbar = 3, Large = 4 };

struct IconButtonOptions {
  std::string_view text{};
  IconKind icon = IconKind::Settings;
  Tone dot = kNoTone;
  ButtonVariant variant = ButtonVariant::Ghost;
  IconButtonSize size = IconButtonSize::Auto;
  bool selected = false;
};

struct IconButtonMetrics {
  float width, height, icon_size, corner_radius;
};
IconButtonMetrics icon_button_metrics(IconButtonSize size, const Theme& theme);

namespace icon_button {
Response show(Ui& ui, const IconButtonOptions& options);
}  // namespace icon_button

}  // namespace corvina::kit
