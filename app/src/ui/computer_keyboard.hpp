#pragma once
// Playing on the computer keyboard: 29 keys give 29 semitones from the base
// octave's C, Space is a momentary sustain pedal, and losing the window focus
// releases everything the keyboard holds. The core works on key events that
// were already resolved to a binding row, so it needs no toolkit.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "input/command.hpp"
#include "input/keyboard_map.hpp"

namespace corvina::ui::computer_keyboard {

// The rows are the bindings of the computer keyboard, in their table order.
inline constexpr const auto& kRows = app::KEY_BINDINGS;

// The note a row plays at a base octave, or none outside 21..108.
std::optional<std::uint8_t> note_for(std::size_t row, int base_octave);

// One key event of the frame, resolved to what it plays.
struct KeyEvent {
  enum class Target : std::uint8_t { Other, Space, Row };
  Target target = Target::Other;
  std::uint8_t row = 0;  // Row
  bool pressed = false;
  bool repeat = false;
  bool alt = false, ctrl = false, command = false;  // Shift does not matter

  static KeyEvent space(bool pressed) { return {Target::Space, 0, pressed}; }
  static KeyEvent key(std::uint8_t row, bool pressed) { return {Target::Row, row, pressed}; }
};

struct State {
  std::unordered_map<std::uint8_t, std::uint8_t> held_keys;  // row -> the note it started
  bool sustain_down = false;
  bool was_focused = false;
};

struct Options {
  int base_octave = 4;
  bool notes_blocked = false;
  bool sustain_blocked = false;
  float velocity = 0.78f;
};

// One frame: focus first (a focus loss releases everything and reads no
// event), then the events in order. Appends commands to `out`.
void collect(State& state, bool window_focused, const std::vector<KeyEvent>& events, const Options& options,
             std::vector<app::PerformanceCommand>& out);

// Note offs for every held key, sustain up when Space held it, then the
// release of everything the keyboard's source still holds.
void release_all(State& state, std::vector<app::PerformanceCommand>& out);

}  // namespace corvina::ui::computer_keyboard
