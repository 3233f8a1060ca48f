#pragma once
// The one record in which a kit widget describes itself to the
// accessibility output, reported every frame before the widget paints.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "toolkit/response.hpp"

namespace corvina::kit {

enum class WidgetKind : std::uint8_t { Label, TextInput, Button, Checkbox, RadioButton, SelectableItem, ComboBox };

struct WidgetDescription {
  WidgetKind kind = WidgetKind::Label;
  bool enabled = true;
  std::optional<std::string> label;
  std::optional<bool> selected;  // absent when the widget has no such state
  std::optional<double> value;
  std::optional<std::string> current_text;
  std::optional<std::string> previous_text;  // only when this frame's edit changed it
  std::optional<std::string> hint_text;
};

AccessRole access_role(WidgetKind kind);
// A text or icon button: selected only when set, else no selected state.
WidgetDescription button_description(std::string_view label, bool enabled, bool selected);
// Files the description under the response's id and rectangle.
void file_widget(const Response& response, const WidgetDescription& description);
// Runs `build` (returning a WidgetDescription) only while a bridge listens,
// so that a widget copies no text for nobody.
template <class Build>
  requires std::is_invocable_r_v<WidgetDescription, Build>
void report_widget(const Response& response, Build&& build) {
  if (response.describing()) file_widget(response, build());
}

}  // namespace corvina::kit
