#pragma once
// The kit's text button: five colour variants, four sizes, an optional
// status dot, leading and trailing icons and a shortcut hint.
#include <optional>
#include <string_view>

#include "accessibility/widget_description.hpp"
#include "components/common.hpp"
#include "icons/icon.hpp"
#include "text/text_fitting.hpp"

namespace corvina::kit {

struct ButtonOptions {
  std::string_view text{};
  float min_width = 0.0f;
  std::optional<KeyboardShortcut> shortcut{};
  Sense sense = Sense::click_only();
  IconKind leading_icon = kNoIcon;
  IconKind trailing_icon = kNoIcon;
  Tone dot = kNoTone;
  ButtonVariant variant = ButtonVariant::Secondary;
  ControlSize size = ControlSize::Auto;
  bool selected = false;
  bool full_width = false;
};

struct ButtonColors {
  Color32 rest_fill;
  Color32 hover_fill;
  Color32 text;
  friend bool operator==(const ButtonColors&, const ButtonColors&) = default;
};

ButtonColors button_colors(const Theme& theme, ButtonVariant variant, bool selected);

struct ButtonMetrics {
  float height, font_size, icon_size, padding, corner_radius;
};
ButtonMetrics button_metrics(ControlSize size, const Theme& theme);

namespace button {

Response show(Ui& ui, const ButtonOptions& options);
WidgetDescription widget_info(const ButtonOptions& options, bool enabled);

}  // namespace button
}  // namespace corvina::kit
