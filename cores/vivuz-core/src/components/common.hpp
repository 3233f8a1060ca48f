#pragma once
// What the kit's widgets share: size steps, colour variants, tones, the
// visibility test, the focus ring and the keyboard-activation guard.
#include <cstdint>

#include "theme/theme.hpp"
#include "toolkit/ui.hpp"

namespace corvina::kit {

// 0 Auto: the Medium metrics in the comfortable density, else the Small ones.
enum class ControlSize : std::uint8_t { Auto = 0, Small = 1, Medium = 2, Large = 3 };
enum class ButtonVariant : std::uint8_t { Primary = 0, Secondary = 1, Ghost = 2, DangerSoft = 3, Danger = 4 };
enum class Tone : std::uint8_t { Neutral = 0, Info = 1, Success = 2, Warning = 3, Danger = 4 };
// What an optional tone field stores for "none".
inline constexpr Tone kNoTone = Tone(5);

// The dot colours of buttons and icon buttons.
Color32 dot_tone_color(const Theme& theme, Tone tone);

// Whether any part of the rectangle can show in the region.
bool rect_visible(const Ui& ui, Rect rect);

// The keyboard-focus ring: 1.5 points inside the rectangle inset by 0.75.
void paint_focus_ring(Painter& painter, Rect rect, float corner_radius, Color32 color);

// A hover amount, animated toward on over 0.1 s with ease-out cubic.
float hover_amount(const Ui& ui, Id widget, bool on, const Theme& theme);

// When the widget holds keyboard focus and was clicked this frame, removes
// this frame's unmodified Enter and Space presses from the input, so no later
// reader (the computer keyboard's sustain on Space) sees the activation.
void consume_activation_keys(Ui& ui, const Response& response);

// An item's interaction: sensing clicks under its id when it is enabled,
// else from a disabled child region so it can be neither clicked nor focused.
Response interact_item(Ui& ui, Rect rect, Id id, bool enabled);

// The label colour with each byte times 0.72, rounded.
Color32 dim_bytes(Color32 c, float factor);

}  // namespace corvina::kit
