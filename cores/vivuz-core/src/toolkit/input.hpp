#pragma once
// One frame's input: the raw events the window gave, pointer state and the
// frame clock. Widgets may consume key presses so later readers (the
// computer-keyboard player) no longer see them.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/geometry.hpp"
#include "toolkit/id.hpp"

namespace corvina::kit {

// Logical keys: what the key means in the active keyboard layout.
enum class Key : std::uint16_t {
  None,
  ArrowDown, ArrowLeft, ArrowRight, ArrowUp,
  Escape, Tab, Backspace, Enter, Space, Insert, Delete, Home, End, PageUp, PageDown,
  Minus, Plus, Equals, Comma, Period, Slash, Backslash, Semicolon, Quote,
  OpenBracket, CloseBracket, Backtick,
  Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
};

// Physical key position, as a USB HID usage id (the numbering SDL's
// scancodes use): the same place on every layout.
using Scancode = std::uint16_t;

struct Modifiers {
  bool alt = false;
  bool ctrl = false;
  bool shift = false;
  bool command = false;  // the platform's command key: Super (the logo key) here
  static constexpr Modifiers none() { return {}; }
  friend constexpr bool operator==(Modifiers, Modifiers) = default;
};

enum class PointerButton : std::uint8_t { Primary, Secondary, Middle };

struct Event {
  // ImePreedit carries the input method's composition text (empty when it
  // ended); ImeCommit the text it committed.
  enum class Kind : std::uint8_t { Key, Text, PointerMoved, PointerButton, PointerGone, Scroll, WindowFocus, ImePreedit, ImeCommit };
  Kind kind = Kind::Key;
  // Key
  Key key = Key::None;
  Scancode scancode = 0;
  bool pressed = false;  // also for PointerButton and WindowFocus (gained)
  bool repeat = false;
  Modifiers modifiers;
  // Text
  std::string text;
  // Pointer
  Pos2 pos;
  PointerButton button = PointerButton::Primary;
  // Scroll, in points
  Vec2 delta;
  // When the window system saw a pointer button, on the frame clock: a
  // slow frame delays the frame's time but not the click's. NaN: the
  // frame's own time.
  double time = std::numeric_limits<double>::quiet_NaN();

  static Event key_press(Key k, Scancode sc = 0, Modifiers m = {}) {
    Event e; e.kind = Kind::Key; e.key = k; e.scancode = sc; e.pressed = true; e.modifiers = m; return e;
  }
  static Event key_release(Key k, Scancode sc = 0, Modifiers m = {}) {
    Event e = key_press(k, sc, m); e.pressed = false; return e;
  }
  static Event text_input(std::string t) { Event e; e.kind = Kind::Text; e.text = std::move(t); return e; }
  static Event ime_preedit(std::string t) { Event e; e.kind = Kind::ImePreedit; e.text = std::move(t); return e; }
  static Event ime_commit(std::string t) { Event e; e.kind = Kind::ImeCommit; e.text = std::move(t); return e; }
  static Event pointer_moved(Pos2 p) { Event e; e.kind = Kind::PointerMoved; e.pos = p; return e; }
  static Event pointer_button(Pos2 p, PointerButton b, bool down, Modifiers m = {}) {
    Event e; e.kind = Kind::PointerButton; e.pos = p; e.button = b; e.pressed = down; e.modifiers = m; return e;
  }
  static Event pointer_button_at(double time, Pos2 p, PointerButton b, bool down, Modifiers m = {}) {
    Event e = pointer_button(p, b, down, m); e.time = time; return e;
  }
  static Event scroll(Vec2 d) { Event e; e.kind = Kind::Scroll; e.delta = d; return e; }
};

struct ViewportInfo {
  bool maximized = false;
  bool fullscreen = false;
  bool minimized = false;
  bool focused = true;
  bool decorated = false;
  // The window can show through pixels of alpha below 1 (an alpha visual).
  bool transparent = false;
  // The window manager resizes the window while the primary button is held
  // (the toolkit sees neither the press nor the release).
  bool resizing = false;
  Vec2 inner_size;  // window units, as the window system reports them
  Vec2 min_size;
};

// What an assistive tool asked of one widget; it reaches the widget in the
// next frame as the same interaction as a keyboard activation, a value
// edit, a focus move or (Press) a play of the widget.
struct AccessAction {
  enum class Kind : std::uint8_t { Click, SetValue, Focus, Press };
  Kind kind = Kind::Click;
  Id id;
  double value = 0.0;
};

// What the window shell hands to a frame.
struct RawInput {
  Rect screen_rect = Rect::from_min_size({0, 0}, {1280, 620});
  float pixels_per_point = 0.0f;  // 0: keep the context's scale
  double time = 0.0;
  std::vector<Event> events;
  Modifiers modifiers;
  ViewportInfo viewport;
  std::optional<bool> system_dark;  // the desktop's dark-mode preference, when known
  std::vector<AccessAction> access_actions;  // from the accessibility bridge
};

class InputState {
 public:
  void begin(RawInput&& raw, double previous_time);

  double time() const { return time_; }
  float dt() const { return dt_; }
  Rect screen_rect() const { return screen_rect_; }
  float pixels_per_point() const { return pixels_per_point_; }
  Modifiers modifiers() const { return modifiers_; }
  const ViewportInfo& viewport() const { return viewport_; }

  const std::vector<Event>& events() const { return events_; }
  std::vector<Event>& events_mut() { return events_; }

  // Removes the first unrepeated-or-repeated press of the logical key with
  // exactly these modifiers; releases and other keys stay. True when one was
  // removed.
  bool consume_key(Modifiers mods, Key key);
  // Same by physical position.
  bool consume_scancode(Modifiers mods, Scancode scancode);
  bool key_pressed(Key key) const;
  bool key_down(Key key) const;

  // Pointer
  std::optional<Pos2> pointer_pos() const { return pointer_pos_; }
  Vec2 pointer_delta() const { return pointer_delta_; }
  bool primary_down() const { return primary_down_; }
  bool primary_pressed() const { return primary_pressed_; }
  bool primary_released() const { return primary_released_; }
  std::optional<Pos2> press_origin() const { return press_origin_; }
  // Event times of the last primary press and release (clicks are timed
  // by these, animations by the frame's time).
  double press_start_time() const { return press_start_time_; }
  double release_time() const { return release_time_; }
  Vec2 scroll_delta() const { return scroll_delta_; }
  void consume_scroll() { scroll_delta_ = {}; }

 private:
  friend class Context;
  double time_ = 0.0;
  float dt_ = 1.0f / 60.0f;
  Rect screen_rect_;
  float pixels_per_point_ = 1.0f;
  Modifiers modifiers_;
  ViewportInfo viewport_;
  std::vector<Event> events_;
  std::vector<Key> keys_down_;
  std::optional<Pos2> pointer_pos_;
  Vec2 pointer_delta_;
  bool primary_down_ = false;
  bool primary_pressed_ = false;
  bool primary_released_ = false;
  std::optional<Pos2> press_origin_;
  double press_start_time_ = 0.0;
  double release_time_ = 0.0;
  Vec2 scroll_delta_;
};

}  // namespace corvina::kit
