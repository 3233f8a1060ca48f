/*
 * Turns one frame's key events into performance commands, with State remembering what is held
 * between frames. A press stores the note it started under its row; the release, or release_all on
 * a focus loss, takes the note from there. On and off commands for a key carry the same label, so
 * the source that started a note also ends it.
 */
#include "ui/computer_keyboard.hpp"

#include <string>

namespace corvina::ui::computer_keyboard {

namespace {

app::CommandSource labelled(std::string_view label) { return app::CommandSource::named(std::string(label)); }

}  // namespace

std::optional<std::uint8_t> note_for(std::size_t row, int base_octave) {
  if (row >= kRows.size()) return {};
  // A row with semitone 0 at base octave 4 gives (4 + 1) * 12 = 60, middle C.
  int note = (base_octave + 1) * 12 + kRows[row].semitone;
  if (note < 21 || note > 108) return {};
  return static_cast<std::uint8_t>(note);
}

void release_all(State& state, std::vector<app::PerformanceCommand>& out) {
  for (const auto& [row, note] : state.held_keys) {
    out.push_back(app::PerformanceCommand::note_off(note, labelled(kRows[row].label)));
  }
  state.held_keys.clear();
  if (state.sustain_down) {
    state.sustain_down = false;
    out.push_back(app::PerformanceCommand::sustain(false, labelled("Space")));
  }
  // Sent even when nothing was held.
  out.push_back(app::PerformanceCommand::release_source(labelled("focus")));
}

void collect(State& state, bool window_focused, const std::vector<KeyEvent>& events, const Options& options,
             std::vector<app::PerformanceCommand>& out) {
  if (state.was_focused && !window_focused) {
    release_all(state, out);
    state.was_focused = false;
    return;
  }
  // The frame that regains the focus goes on to read its events; only an unfocused one stops here.
  if (!state.was_focused) {
    state.was_focused = window_focused;
    if (!window_focused) return;
  }
  for (const KeyEvent& e : events) {
    const bool modified = e.alt || e.ctrl || e.command;
    switch (e.target) {
      case KeyEvent::Target::Space:
        // Comparing with the stored state drops a release whose press was refused.
        if (e.repeat || e.pressed == state.sustain_down) break;
        // Blocking and modifiers stop presses only. A release still gets through, so the pedal
        // cannot stay down because a block began meanwhile; the note rows follow the same rule.
        if (e.pressed && (options.sustain_blocked || modified)) break;
        state.sustain_down = e.pressed;
        out.push_back(app::PerformanceCommand::sustain(e.pressed, labelled("Space")));
        break;
      case KeyEvent::Target::Row: {
        if (e.row >= kRows.size()) break;
        if (e.pressed) {
          if (options.notes_blocked || e.repeat || modified || state.held_keys.contains(e.row)) break;
          auto note = note_for(e.row, options.base_octave);
          if (!note) break;
          state.held_keys[e.row] = *note;
          out.push_back(app::PerformanceCommand::note_on(*note, options.velocity, labelled(kRows[e.row].label)));
        } else if (auto it = state.held_keys.find(e.row); it != state.held_keys.end()) {
          // The stored note, so an octave change while the key is down still
          // releases what it started.
          out.push_back(app::PerformanceCommand::note_off(it->second, labelled(kRows[e.row].label)));
          state.held_keys.erase(it);
        }
        break;
      }
      case KeyEvent::Target::Other:
        break;
    }
  }
}

}  // namespace corvina::ui::computer_keyboard
