#pragma once
// The kit's test card: panels with different corner radii, inside and
// outside strokes, a soft shadow, a mesh fading to transparent, Inter text at
// three weights and monospace. Painted at fixed logical positions so a
// screenshot can be checked by sampling.
#include <string_view>
#include <vector>

#include "theme/theme.hpp"
#include "toolkit/context.hpp"

namespace corvina::kit::card {

inline constexpr Vec2 kSize{640, 400};
inline constexpr Color32 kBackground = Color32::hex(0x14161A);
inline constexpr Color32 kFade = Color32::hex(0xFF4040);
inline constexpr Rect kFadeRect{{20, 150}, {380, 190}};
inline constexpr Rect kShadowPanel{{420, 30}, {600, 110}};
inline constexpr Rect kSwatchRect{{420, 320}, {460, 340}};

// The card's dark theme, and the kit's fonts installed on a context.
Theme card_theme();
void install_card_fonts(Context& ctx);
// Fonts and theme, once per context.
void setup(Context& ctx);
// One frame's painting.
void paint(Context& ctx);

struct Probe {
  std::string_view name;
  Pos2 at;  // points
  Color32 expected;
  int tolerance;  // per channel
};
const std::vector<Probe>& probes();

// The text rows, one per face, all with the same string.
struct TextRow {
  std::string_view face;
  Rect rect;  // points; where the row's ink lies
};
const std::vector<TextRow>& text_rows();

}  // namespace corvina::kit::card
