#pragma once
// The on-screen 88-key keybed as a widget: it paints what the actor reports
// (keys go down and tint while held, glow while sustained), carries note
// labels and key hints, and plays with the primary pointer.
#include <cstdint>
#include <string_view>
#include <vector>

#include "input/command.hpp"
#include "input/keyboard_map.hpp"
#include "performance/adapter.hpp"
#include "toolkit/ui.hpp"
#include "ui/keybed_layout.hpp"
#include "ui/palette.hpp"
#include "ui/texts.hpp"

namespace corvina::ui::keybed {

inline constexpr std::string_view kFocusId = "corvina-performance-focus";

struct KeybedColors {
  Rgba background, case_fill, strip, accent, accent_strong, on_accent, sustain, border, text, white_face, black_face;
  static KeybedColors from(const Palette& p);
};

struct KeybedParams {
  KeybedColors colors;
  kit::Id id;
  const performance::KeybedView* view = nullptr;
  const app::KeyboardMap* hints = nullptr;
  PointerKeyState* pointer = nullptr;
  const UiTexts* texts = nullptr;
  float height = 240.0f;
  bool reduce_motion = false;
  bool show_note_labels = true;
  bool show_keyboard_hints = true;
};

struct Shown {
  KeybedLayout layout;
  kit::Response response;
  std::vector<std::uint64_t> words;
};

Shown show(kit::Ui& ui, const KeybedParams& params);

// "Piano key C4 · held".
std::string key_semantics_label(const UiTexts& texts, std::uint8_t note, const performance::KeybedKey& entry);

// The colours one key is painted with for a press and sustain amount.
struct KeyLook {
  kit::Rect face;
  Rgba face_color;
  Rgba edge_color;
  float edge_width = 1.0f;
  float press_glow_alpha = 0.0f;  // scale of the accent, 0 when none
  float sustain_glow_alpha = 0.0f;
};
KeyLook key_look(const KeyRect& key, kit::Pos2 origin, const KeybedColors& colors, float level, float press,
                 float sus);

}  // namespace corvina::ui::keybed

namespace corvina::ui::keybed_housing {

enum class Mode : std::uint8_t { Normal, Compact };

// The keybed's case: sizes the keybed, frames it with a border that glows
// while anything sounds, or shows a miniature keyboard when the window is too
// low and releases the pointer's note. Appends pointer commands.
void show(kit::Ui& ui, const Palette& palette, const UiTexts& texts, const performance::KeybedView& view,
          const app::KeyboardMap& hints, keybed::PointerKeyState& pointer, bool reduce_motion,
          bool show_note_labels, bool show_keyboard_hints, std::vector<app::PerformanceCommand>& commands,
          Mode mode);

}  // namespace corvina::ui::keybed_housing
