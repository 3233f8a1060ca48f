/*
 * Strikes a string loop and adds its ringing to both output channels until the loop's energy falls
 * to the floor. Settings reach the loop along two paths: damping and decay are written into it at
 * once, while brightness and pick position are read only at the next strike. Each change to the
 * loop's damping or decay is followed by a retune.
 */
#include "synth/instruments/models/pluck.hpp"

#include "sync/float_rules.hpp"
#include "synth/instruments/models/pitch_law.hpp"

namespace corvina::synth {

using sync::finite_or_clamp;

PluckSettings PluckSettings::sanitized() const noexcept {
  PluckSettings out;
  out.decay_seconds = finite_or_clamp(decay_seconds, 2.5f, 0.05f, 20.0f);
  out.damping = finite_or_clamp(damping, 0.35f, 0.0f, 1.0f);
  out.brightness = finite_or_clamp(brightness, 0.8f, 0.0f, 1.0f);
  out.pick_position = finite_or_clamp(pick_position, 0.2f, 0.0f, 1.0f);
  out.gain = finite_or_clamp(gain, 1.0f, 0.0f, 4.0f);
  return out;
}

PluckVoice::PluckVoice(const PluckSettings& settings, float rate)
    : loop_(kStringLoopDefaultSeed, rate, 20.0f), settings_(settings) {
  apply_to_loop(true);
  fade_.coefficient = VoiceFade::coefficient_for(rate);
}

// Damping is scaled on the way in: the default 0.35 reaches the loop as 0.21.
void PluckVoice::apply_to_loop(bool with_decay) noexcept {
  loop_.damping = 0.6f * finite_or_clamp(settings_.damping, 0.35f, 0.0f, 1.0f);
  loop_.retune();
  if (!with_decay) return;
  loop_.decay_seconds = finite_or_clamp(settings_.decay_seconds, 2.5f, 0.05f, 20.0f);
  loop_.retune();
}

void PluckVoice::clear() noexcept {
  loop_.reset();
  released_ = false;
  fade_.clear();
}

// A fading voice is emptied first, or the running fade would go on to silence the new note. The
// decay is set again because release() leaves 0.08 s in the loop.
void PluckVoice::start(std::uint8_t key, float cents, float velocity) noexcept {
  if (fade_.active) clear();
  const float note = pitch_law::note_number(static_cast<float>(key), cents);
  loop_.decay_seconds = finite_or_clamp(settings_.decay_seconds, 2.5f, 0.05f, 20.0f);
  loop_.retune();
  released_ = false;
  // Squared for the strike: velocity 0.5 strikes at 0.25.
  const float v = pitch_law::velocity(velocity);
  // Added to what the string still holds: a ringing string is struck again.
  excitation::excite_string(loop_, pitch_law::frequency(note), v * v, settings_.brightness, settings_.pick_position);
}

void PluckVoice::release() noexcept {
  if (released_) return;
  released_ = true;
  loop_.decay_seconds = kReleaseSeconds;
  loop_.retune();
}

void PluckVoice::reset() noexcept {
  clear();
  apply_to_loop(true);
}

void PluckVoice::apply_settings(const PluckSettings& settings) noexcept {
  settings_ = settings;
  apply_to_loop(!released_);  // a released note keeps its short decay
}

void PluckVoice::render(float* left, float* right, std::size_t frames) noexcept {
  // The loop and the fade run on local copies, kept in registers.
  StringLoopRun loop = loop_.run();
  VoiceFade fade = fade_;
  for (std::size_t i = 0; i < frames && loop.energy > kEnergyFloor; ++i) {
    float s = loop.step();
    const bool faded_out = fade.apply(s);
    left[i] += s;
    right[i] += s;
    if (faded_out) {
      // Returns without writing the local copies back, which would undo the clear.
      clear();
      return;
    }
  }
  loop_.keep(loop);
  fade_ = fade;
}

}  // namespace corvina::synth
