/*
 * Computes the key rectangles and runs the one-note pointer instrument. Each frame, a layout and
 * the result of next_capture go into track_pointer, which uses hit_test and velocity_at and
 * appends packed words; pointer_commands later unpacks them. The functions keep no state of their
 * own: the caller stores the playing note and last frame's capture.
 */
#include "ui/keybed_layout.hpp"

#include <bit>
#include <cmath>

namespace corvina::ui::keybed {

bool is_black(std::uint8_t note) {
  switch (note % 12) {
    case 1: case 3: case 6: case 8: case 10: return true;
    default: return false;
  }
}

KeybedLayout layout(float width, float height) {
  KeybedLayout out;
  // A NaN, infinite or too small size becomes the minimum.
  out.width = std::isfinite(width) && width > kMinWidth ? width : kMinWidth;
  out.height = std::isfinite(height) && height > kMinHeight ? height : kMinHeight;
  out.white_width = out.width / float(kWhiteKeyCount);
  out.black_width = 0.62f * out.white_width;
  out.black_height = 0.62f * out.height;
  float placed = 0.0f;
  for (std::size_t i = 0; i < kKeyCount; ++i) {
    auto note = static_cast<std::uint8_t>(kLowestNote + i);
    KeyRect& k = out.keys[i];
    k.note = note;
    if (is_black(note)) {
      k.black = 1;
      // Centred on the border between two whites. With whites 20 wide, A#0 has placed = 1 and runs
      // from 13.8 to 26.2. Only white keys advance placed.
      k.x = placed * out.white_width - out.black_width / 2.0f;
      k.width = out.black_width;
      k.height = out.black_height;
    } else {
      k.x = placed * out.white_width;
      k.width = out.white_width;
      k.height = out.height;
      placed += 1.0f;
    }
  }
  return out;
}

std::string note_name(std::uint8_t note) {
  static constexpr const char* kNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  // Note 60 gives 60 / 12 - 1 = 4, so "C4"; note 21 gives "A0".
  return std::string(kNames[note % 12]) + std::to_string(int(note) / 12 - 1);
}

bool has_note_label(std::uint8_t note) {
  if (note < kLowestNote || note > kHighestNote || is_black(note)) return false;
  return note % 12 == 0 || note == kLowestNote || note == kHighestNote;
}

std::optional<std::uint8_t> hit_test(const KeybedLayout& layout, float dx, float dy) {
  // The negated comparisons also reject NaN.
  if (!(dx >= 0.0f) || !(dy >= 0.0f) || !std::isfinite(dy) || dx > layout.width || dy > layout.height) return {};
  auto search = [&](bool black) -> std::optional<std::uint8_t> {
    for (const KeyRect& k : layout.keys) {
      if (bool(k.black) != black) continue;
      // Both edges count, so a shared border belongs to the lower note, which is searched first.
      if (dx >= k.x && dx <= k.x + k.width && dy <= k.height) return k.note;
    }
    return {};
  };
  if (dy <= layout.black_height) {
    if (auto hit = search(true)) return hit;
  }
  return search(false);
}

float velocity_at(float dy, float bed_height) {
  float v = 0.35f + 0.65f * dy / bed_height;
  // Written negated so that NaN also ends up at 0.05. Halfway down gives 0.675.
  if (!(v >= 0.05f)) return 0.05f;
  return v > 1.0f ? 1.0f : v;
}

std::uint64_t pointer_word(bool off, std::uint8_t note, float velocity) {
  return std::uint64_t(off ? 1 : 0) | (std::uint64_t(note) << 8) |
         (std::uint64_t(std::bit_cast<std::uint32_t>(off ? 0.0f : velocity)) << 32);
}

bool next_capture(bool captured_last_frame, const CaptureInput& in) {
  // A new capture needs a press in this very frame. Once any condition fails, holding the button
  // isn't enough to regain it.
  return in.primary_down && in.window_focused && !in.pointer_gone && !in.escape_pressed && in.enabled &&
         in.press_started_here && (captured_last_frame || in.primary_pressed);
}

void track_pointer(PointerKeyState& state, const KeybedLayout& layout, bool captured, std::optional<float> dx,
                   std::optional<float> dy, float bed_height, std::vector<std::uint64_t>& words) {
  std::optional<std::uint8_t> hit;
  float velocity = 0.0f;
  if (captured && dx && dy && std::isfinite(*dx) && std::isfinite(*dy)) {
    hit = hit_test(layout, *dx, *dy);
    velocity = velocity_at(*dy, bed_height);
  }
  if (hit) {
    if (!state.playing) {
      words.push_back(pointer_word(false, *hit, velocity));
      state.playing = true;
      state.note = *hit;
    } else if (*hit != state.note) {
      // Off before on keeps it to one note while sliding. Moving within the same key sends
      // nothing, so the velocity stays that of the strike.
      words.push_back(pointer_word(true, state.note, 0.0f));
      words.push_back(pointer_word(false, *hit, velocity));
      state.note = *hit;
    }
  } else if (state.playing) {
    words.push_back(pointer_word(true, state.note, 0.0f));
    state.playing = false;
  }
}

std::vector<app::PerformanceCommand> pointer_commands(const std::vector<std::uint64_t>& words) {
  std::vector<app::PerformanceCommand> out;
  out.reserve(words.size());
  for (std::uint64_t w : words) {
    // The cast keeps only bits 8 to 15, dropping the velocity above them.
    auto note = static_cast<std::uint8_t>(w >> 8);
    auto velocity = std::bit_cast<float>(static_cast<std::uint32_t>(w >> 32));
    auto source = app::CommandSource::on_screen(0);
    out.push_back((w & 1) ? app::PerformanceCommand::note_off(note, std::move(source))
                          : app::PerformanceCommand::note_on(note, velocity, std::move(source)));
  }
  return out;
}

}  // namespace corvina::ui::keybed
