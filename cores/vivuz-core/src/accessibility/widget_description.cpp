#include "accessibility/widget_description.hpp"

#include "toolkit/context.hpp"

namespace corvina::kit {

AccessRole access_role(WidgetKind kind) {
  switch (kind) {
    case WidgetKind::Label: return AccessRole::Label;
    case WidgetKind::TextInput: return AccessRole::TextInput;
    case WidgetKind::Button: return AccessRole::Button;
    case WidgetKind::Checkbox: return AccessRole::CheckBox;
    case WidgetKind::RadioButton: return AccessRole::RadioButton;
    case WidgetKind::SelectableItem: return AccessRole::ListItem;
    case WidgetKind::ComboBox: return AccessRole::ComboBox;
  }
  return AccessRole::Unknown;
}

WidgetDescription button_description(std::string_view label, bool enabled, bool selected) {
  WidgetDescription d;
  d.kind = WidgetKind::Button;
  d.enabled = enabled;
  d.label = std::string(label);
  if (selected) d.selected = true;
  return d;
}

void file_widget(const Response& r, const WidgetDescription& d) {
  if (!r.ctx) return;
  AccessNode node;
  node.id = r.id;
  node.rect = r.rect;
  node.role = access_role(d.kind);
  node.enabled = d.enabled;
  node.focused = r.has_focus();
  node.clickable = r.sense.click;
  node.label = d.label.value_or(std::string());
  node.selected = d.selected;
  node.numeric_value = d.value;
  if (d.current_text) node.value = *d.current_text;
  node.previous_value = d.previous_text;
  node.hint = d.hint_text.value_or(std::string());
  r.ctx->accesskit_node(std::move(node));
}

}  // namespace corvina::kit
