/*
 * Turns what widgets say about themselves into accessibility records handed to the Context.
 * file_widget merges a Response (id, rectangle, focus, sense) with a WidgetDescription into one
 * AccessNode. The scope classes build the nesting: a group or dialog files its own record first,
 * then pushes its id as holder, and its destructor pops it, so scopes must end in the reverse
 * order of their start.
 */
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
    case WidgetKind::Slider: return AccessRole::Slider;
    case WidgetKind::Heading: return AccessRole::Heading;
    case WidgetKind::Tab: return AccessRole::Tab;
    case WidgetKind::ToggleButton: return AccessRole::Toggle;
  }
  // Reached only by a value without a case above, so a new WidgetKind needs its own case to get a
  // role.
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
  // A disabled widget is reported as not focusable, while clickable follows the sense alone.
  node.focusable = r.sense.focusable && d.enabled;
  node.label = d.label.value_or(std::string());
  node.selected = d.selected;
  node.numeric_value = d.value;
  // The edited text wins over the display text; with neither set, node.value keeps its default.
  if (d.current_text) node.value = *d.current_text;
  else if (d.value_text) node.value = *d.value_text;
  node.previous_value = d.previous_text;
  node.hint = d.hint_text.value_or(std::string());
  node.expanded = d.expanded;
  node.min_value = d.min_value;
  node.max_value = d.max_value;
  node.value_step = d.step;
  node.value_scale = d.value_scale;
  // Needs node.hint filled in already: without a description, a hint "Search" is filed as both
  // hint and description.
  node.description = d.description.value_or(node.hint);
  node.live = d.live;
  r.ctx->accesskit_node(std::move(node));
}

void report_text(const Response& r, std::string_view text, WidgetKind kind) {
  report_widget(r, [&] {
    WidgetDescription d;
    d.kind = kind;
    d.enabled = r.enabled;
    d.label = std::string(text);
    return d;
  });
}

AccessScope::AccessScope(Context& ctx, Id holder) {
  // ctx_ stays null here, so the destructor pops only what this constructor pushed, even if
  // accessibility switches on in between.
  if (!ctx.accessibility_active()) return;
  ctx_ = &ctx;
  ctx.push_access_holder(holder);
}

AccessScope::~AccessScope() {
  if (ctx_) ctx_->pop_access_holder();
}

namespace {
// Called while scope_ is being initialized, so the group's record is filed before its id becomes
// the holder. area.ctx must be set even when nothing is described, since it is dereferenced either
// way.
Context& filed_group(const Response& area, std::string_view name, AccessRole role) {
  if (area.describing())
    area.ctx->accesskit_node(AccessNode{.id = area.id, .role = role, .label = std::string(name),
                                        .rect = area.rect, .enabled = area.enabled});
  return *area.ctx;
}
}  // namespace

AccessGroup::AccessGroup(const Response& area, std::string_view name, AccessRole role)
    : scope_(filed_group(area, name, role), area.id) {}

namespace {
Context& filed_dialog(Context& ctx, Id id, Rect rect, std::string_view title, std::string_view description,
                      bool modal) {
  if (ctx.accessibility_active())
    ctx.accesskit_node(AccessNode{.id = id, .role = AccessRole::Dialog, .label = std::string(title), .rect = rect,
                                  .modal = modal, .description = std::string(description)});
  // Runs with or without accessibility, because keeping the focus inside concerns the keyboard
  // too; the destructor's end_dialog matches it.
  ctx.begin_dialog(id);
  return ctx;
}
}  // namespace

DialogScope::DialogScope(Context& ctx, Id id, Rect rect, std::string_view title, std::string_view description,
                         bool modal)
    : ctx_(&filed_dialog(ctx, id, rect, title, description, modal)), id_(id), scope_(ctx, id) {}

// The body runs before members are destroyed, so the dialog ends first and scope_ pops its holder
// afterwards.
DialogScope::~DialogScope() { ctx_->end_dialog(); }

}  // namespace corvina::kit
