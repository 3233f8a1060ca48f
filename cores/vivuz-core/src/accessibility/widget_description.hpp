#pragma once
// The one record in which a kit widget describes itself to the
// accessibility output, reported every frame before the widget paints.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "toolkit/context.hpp"
#include "toolkit/response.hpp"

namespace corvina::kit {

// The seven kinds of the kit's own widgets, and more the screens use: a
// slider (with its range), a heading, a page tab (a section of a window,
// selected or not) and a toggle button (pressed or not).
enum class WidgetKind : std::uint8_t {
  Label, TextInput, Button, Checkbox, RadioButton, SelectableItem, ComboBox, Slider, Heading, Tab, ToggleButton,
};

struct WidgetDescription {
  WidgetKind kind = WidgetKind::Label;
  bool enabled = true;
  std::optional<std::string> label;
  std::optional<bool> selected;  // absent when the widget has no such state
  std::optional<double> value;
  std::optional<std::string> current_text;
  std::optional<std::string> previous_text;  // only when this frame's edit changed it
  std::optional<std::string> hint_text;
  // What a reader says after the name: a combo box's shown choice when the
  // box is named by its row, a slider's value as the screen shows it.
  std::optional<std::string> value_text;
  std::optional<bool> expanded;  // combo boxes: the list is open
  // Sliders: the range and the step of one keyboard press, and the factor
  // to the units the screen shows the value in (AccessNode::value_scale).
  std::optional<double> min_value, max_value, step;
  double value_scale = 1.0;
  std::optional<std::string> description;
  // A readout a reader announces when its label changes (AccessNode::live).
  bool live = false;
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

// A text a reader reads (a heading, a description, a row of figures) at
// the response's rectangle.
void report_text(const Response& response, std::string_view text, WidgetKind kind = WidgetKind::Label);

// While it lives, the records filed are held by `holder` in the tree a
// reader walks (a named group around radio buttons, a combo box around its
// list). Costs nothing while no bridge listens.
class AccessScope {
 public:
  AccessScope(Context& ctx, Id holder);
  ~AccessScope();
  AccessScope(const AccessScope&) = delete;
  AccessScope& operator=(const AccessScope&) = delete;

 private:
  Context* ctx_ = nullptr;
};

// Files a named group (a panel) at the response and holds what follows
// until the scope ends: the group name a reader says for radio buttons.
// `role`: what kind of group (a page tab list around page tabs, a status
// bar around status texts).
class AccessGroup {
 public:
  AccessGroup(const Response& area, std::string_view name, AccessRole role = AccessRole::Group);

 private:
  AccessScope scope_;
};

// A dialog: its record (title, subtitle as description) holds everything
// filed while it lives, and the context keeps the keyboard focus inside it
// while it is shown (Context::begin_dialog).
class DialogScope {
 public:
  DialogScope(Context& ctx, Id id, Rect rect, std::string_view title, std::string_view description, bool modal);
  ~DialogScope();
  DialogScope(const DialogScope&) = delete;
  DialogScope& operator=(const DialogScope&) = delete;
  // Focus that moves in lands on the first widget after this call.
  void body_starts() { ctx_->mark_dialog_body(); }
  // The dialog's rectangle once its size is known.
  void set_rect(Rect rect) { ctx_->update_access_rect(id_, rect); }

 private:
  Context* ctx_;
  Id id_;
  AccessScope scope_;
};

}  // namespace corvina::kit
