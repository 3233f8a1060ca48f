#pragma once
// Keyed transitions: each call names an id, a target and a duration; the
// state under the id remembers where the last animation stood, and the call
// returns the value to draw this frame. A first call lands on its target.
#include <cstdint>

#include "toolkit/context.hpp"
#include "toolkit/id.hpp"

namespace corvina::kit {

class Ui;

// Any value other than Linear (0) and EaseOutCubic (1) eases as smoothstep.
enum class TransitionEasing : std::uint8_t { Linear = 0, EaseOutCubic = 1, Smoothstep = 2 };

struct TransitionState {
  double start_time = 0.0;
  float from = 0.0f;
  float to = 0.0f;
  float duration = 0.0f;
  std::uint8_t easing = 0;
  std::uint8_t scale_by_distance = 0;
  friend bool operator==(const TransitionState&, const TransitionState&) = default;
};

namespace transition {

inline constexpr std::string_view kSalt = "vivuz-transition";

struct Step {
  bool animating = false;
  float value = 0.0f;
};

float ease(TransitionEasing easing, float p);

Step animate(TransitionEasing easing, Context& ctx, Id id, bool instant, bool scale_by_distance, float duration,
             float target);
float animate_value(TransitionEasing easing, Context& ctx, Id id, bool instant, float duration, float target);
float animate_bool(TransitionEasing easing, Context& ctx, Id id, bool on, bool instant, float duration);
float animate_flag(Ui& ui, Id id, bool on, bool instant, float duration);

}  // namespace transition
}  // namespace corvina::kit
