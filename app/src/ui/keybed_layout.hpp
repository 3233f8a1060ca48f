#pragma once
// The 88-key keybed's geometry and its pointer instrument, free of any
// toolkit: key rectangles, the hit test (black keys lie on top), the
// velocity from the press depth, and the one-note pointer state machine.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "input/command.hpp"

namespace corvina::ui::keybed {

inline constexpr std::uint8_t kLowestNote = 21;
inline constexpr std::uint8_t kHighestNote = 108;
inline constexpr std::size_t kKeyCount = 88;
inline constexpr std::size_t kWhiteKeyCount = 52;
inline constexpr float kMinWidth = 20.0f * kWhiteKeyCount;
inline constexpr float kMinHeight = 96.0f;

struct KeyRect {
  float x = 0.0f;  // from the keybed's left edge
  float width = 0.0f;
  float height = 0.0f;
  std::uint8_t note = 0;
  std::uint8_t black = 0;
};

struct KeybedLayout {
  std::array<KeyRect, kKeyCount> keys{};
  float width = 0.0f, height = 0.0f;
  float white_width = 0.0f;
  float black_width = 0.0f, black_height = 0.0f;
};

bool is_black(std::uint8_t note);
KeybedLayout layout(float width, float height);

// "A0", "C4", "C#4": pitch-class name then the octave note / 12 - 1.
std::string note_name(std::uint8_t note);
// A0, C1..C8 and C8 itself: the white keys that carry a note label.
bool has_note_label(std::uint8_t note);

// The key under (dx, dy) relative to the keybed's top-left, black keys first.
std::optional<std::uint8_t> hit_test(const KeybedLayout& layout, float dx, float dy);
// clamp(0.35 + 0.65 * dy / bed height, 0.05, 1): the lower, the louder.
float velocity_at(float dy, float bed_height);

// Bytes 2 and 3 of the UI state: whether the pointer plays, and which note.
struct PointerKeyState {
  bool playing = false;
  std::uint8_t note = 0;
};

// Pointer event word: bit 0 kind (0 on, 1 off), bits 8..15 note, bits 32..63
// the float velocity's bits (0 for off).
std::uint64_t pointer_word(bool off, std::uint8_t note, float velocity);

// What the capture rule needs from one frame's input.
struct CaptureInput {
  bool primary_down = false;
  bool window_focused = true;
  bool pointer_gone = false;
  bool escape_pressed = false;
  bool enabled = true;
  bool press_started_here = false;  // the button went down on the keybed and is still down
  bool primary_pressed = false;     // the press happened in this frame
};
bool next_capture(bool captured_last_frame, const CaptureInput& input);

// One frame of the pointer state machine: the pointer (relative to the
// keybed's top-left; none when unknown) is looked up only while captured.
// Appends the frame's words in order and updates the state.
void track_pointer(PointerKeyState& state, const KeybedLayout& layout, bool captured, std::optional<float> dx,
                   std::optional<float> dy, float bed_height, std::vector<std::uint64_t>& words);

// Words to commands from the keybed pointer (on-screen control 0).
std::vector<app::PerformanceCommand> pointer_commands(const std::vector<std::uint64_t>& words);

}  // namespace corvina::ui::keybed
