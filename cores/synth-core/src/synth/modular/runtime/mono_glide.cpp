/*
 * Holds a pitch in semitones relative to 440 Hz and moves it toward a target, one step per call.
 * start_note sets the target and jumps there unless a glide applies; step then advances the value,
 * and reset clears the primed flag so that the next accepted note jumps.
 */
#include "synth/modular/runtime/mono_glide.hpp"

#include <cmath>

#include "synth/modular/runtime/precise_pitch.hpp"

namespace corvina::synth {

namespace {

double held_target(double t) noexcept {
  if (!std::isfinite(t)) return 0.0;
  return t < -1e6 ? -1e6 : (t > 1e6 ? 1e6 : t);
}

}  // namespace

MonoGlide MonoGlide::make(const VoiceConfiguration& configuration, float graph_rate) noexcept {
  MonoGlide glide;
  glide.configuration = precise_pitch::admitted_configuration(configuration);
  glide.state = precise_pitch::glide_state(glide.configuration, graph_rate);
  return glide;
}

void MonoGlide::jump() noexcept {
  state.value = held_target(target);
  state.compensation = 0.0;
}

void MonoGlide::start_note(double key_frequency, double bend_semitones, bool overlapping_note) noexcept {
  // Rejected input, NaN included, returns before any write, so the previous target and flags stay
  // in force.
  if (!(std::isfinite(key_frequency) && key_frequency >= 1e-6 && key_frequency <= 1e6 &&
        std::isfinite(bend_semitones) && std::fabs(bend_semitones) <= 96.0))
    return;
  // A key at 880 Hz with a bend of 2 gives 12 * 1 + 2 = 14.
  target = 12.0 * std::log2(key_frequency / 440.0) + bend_semitones;
  overlapping = overlapping_note;
  const bool glides = primed && configuration.glide_law != kGlideOff &&
                      (overlapping || configuration.glide_application == 0);
  if (!glides) jump();
  primed = true;
}

double MonoGlide::step() noexcept {
  const double t = held_target(target);
  const bool jumps = configuration.glide_law == kGlideOff || (configuration.glide_application == 1 && !overlapping);
  if (jumps) {
    state.compensation = 0.0;
    state.value = t;
  } else {
    // The direction is chosen afresh on each step, so a target that moves past the value switches
    // coefficient.
    const double k = t >= state.value ? state.rise_coefficient : state.fall_coefficient;
    state.value = glide_law::step(k, state.kind, state.compensation, state.value, t);
  }
  return state.value;
}

void MonoGlide::reset() noexcept {
  state.value = static_cast<double>(state.reset);
  state.compensation = 0.0;
  target = 0.0;
  primed = false;
  overlapping = false;
}

}  // namespace corvina::synth
