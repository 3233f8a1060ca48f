#pragma once
// What a widget's allocated rectangle sensed this frame.
#include <functional>
#include <string>

#include "toolkit/frame_output.hpp"
#include "toolkit/geometry.hpp"
#include "toolkit/id.hpp"

namespace corvina::kit {

class Context;
struct EventFilter;

struct Sense {
  bool click = false;
  bool drag = false;
  bool focusable = false;
  static constexpr Sense hover() { return {}; }
  static constexpr Sense click_only() { return {true, false, true}; }
  static constexpr Sense drag_only() { return {false, true, true}; }
  static constexpr Sense click_and_drag() { return {true, true, true}; }
  static constexpr Sense focusable_noninteractive() { return {false, false, true}; }
  constexpr bool interactive() const { return click || drag; }
  friend constexpr bool operator==(Sense, Sense) = default;
};

class Response {
 public:
  Context* ctx = nullptr;
  LayerId layer;
  Id id;
  Rect rect;
  Sense sense;
  bool enabled = true;
  bool contains_pointer_ = false;
  bool hovered_ = false;
  bool pointer_down_on = false;
  bool clicked_ = false;
  bool keyboard_activated = false;  // part of clicked_
  bool secondary_clicked_ = false;
  bool double_clicked_ = false;
  bool drag_started_ = false;
  bool dragged_ = false;
  bool drag_stopped_ = false;
  Vec2 drag_delta_;
  bool changed_ = false;

  // Primary click or keyboard activation (Space/Enter while focused).
  bool clicked() const { return clicked_; }
  bool secondary_clicked() const { return secondary_clicked_; }
  bool double_clicked() const { return double_clicked_; }
  bool hovered() const { return hovered_; }
  bool contains_pointer() const { return contains_pointer_; }
  bool is_pointer_button_down_on() const { return pointer_down_on; }
  bool drag_started() const { return drag_started_; }
  bool dragged() const { return dragged_; }
  bool drag_stopped() const { return drag_stopped_; }
  Vec2 drag_delta() const { return drag_delta_; }
  bool changed() const { return changed_; }
  void mark_changed() { changed_ = true; }

  bool has_focus() const;
  bool gained_focus() const;
  bool lost_focus() const;
  void request_focus() const;
  void surrender_focus() const;
  void set_focus_lock_filter(const EventFilter& filter) const;

  // Shows the text in a tooltip after the style's tooltip delay of hovering.
  const Response& on_hover_text(const std::string& text) const;
  const Response& on_hover_ui(const std::function<void(class Ui&)>& contents) const;
  const Response& on_hover_cursor(CursorIcon icon) const;
  // Records this widget for the accessibility bridge.
  const Response& widget_info(AccessNode node) const;
  // True while a bridge listens: only then are descriptions worth building.
  bool describing() const;
  // Runs `build` (returning an AccessNode) only while a bridge listens, so
  // that no label is copied otherwise.
  template <class Build>
  const Response& describe(Build&& build) const {
    if (describing()) widget_info(build());
    return *this;
  }

  // Combined response of two parts of one widget.
  Response union_with(const Response& other) const;
};

}  // namespace corvina::kit
