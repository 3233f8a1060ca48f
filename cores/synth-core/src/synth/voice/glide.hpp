#pragma once
// The glide law shared by the slew node and the voice glide: a linear rise
// and fall (units per second, compensated so it lands exactly on its target)
// or an exponential one (time constants in ms, never passing its target).
// Audio thread for the steps; no alloc, no lock.
#include <cstdint>

namespace corvina::synth {

enum class GlideKind : std::uint8_t { Linear = 0, Exponential = 1 };

struct GlideSettings {
  float rise = 0.0f;
  float fall = 0.0f;
  float reset = 0.0f;
};

struct GlideState {
  double rise_coefficient = 0.0;
  float rise_source = 0.0f;  // the rise setting the coefficient was made from
  double fall_coefficient = 0.0;
  float fall_source = 0.0f;
  double rate = 48000.0;
  double value = 0.0;
  double compensation = 0.0;
  float rise = 0.0f;
  float fall = 0.0f;
  float reset = 0.0f;
  GlideKind kind = GlideKind::Linear;
  std::uint8_t gate = 0;
};

namespace glide_law {
// Sanitises the settings by the kind's range and recomputes a coefficient
// only when its sanitised setting changed.
void set_times(GlideState& state, const GlideSettings& settings) noexcept;
// As set_times for the same kind; a new kind recomputes both coefficients
// and clears the compensation.
void update_if_kind(GlideState& state, GlideKind kind, const GlideSettings& settings) noexcept;
// One step from `current` toward `target`.
double step(double coefficient, GlideKind kind, double& compensation, double current, double target) noexcept;
}  // namespace glide_law

struct SlewNode {
  struct Step {
    double change;
    double value;
  };
  // Control thread or audio thread; no alloc. Rate clamped to 1..1,536,000
  // (48000 when not finite); value and compensation 0, gate low.
  static GlideState make(GlideKind kind, const GlideSettings& settings, float rate) noexcept;
  // A rising reset gate jumps to the reset value; else jump, hold or glide.
  static Step step(GlideState& state, double target, bool reset_gate, bool hold, bool jump) noexcept;
};

}  // namespace corvina::synth
