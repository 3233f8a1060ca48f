/*
 * Produces a bounded copy of the piano settings, passing each field through finite_or_clamp with
 * its own fallback, minimum and maximum.
 */
#include "synth/instruments/piano/piano_settings.hpp"

#include "sync/float_rules.hpp"

namespace corvina::synth {

PianoSettings PianoSettings::sanitized() const noexcept {
  using sync::finite_or_clamp;
  // Starts from the defaults, so a field added without its own line here would lose the caller's
  // value.
  PianoSettings out;
  out.tone = finite_or_clamp(tone, 0.62f, 0.0f, 1.0f);
  out.hammer = finite_or_clamp(hammer, 0.52f, 0.0f, 1.0f);
  out.decay = finite_or_clamp(decay, 0.68f, 0.0f, 1.0f);
  out.width = finite_or_clamp(width, 0.72f, 0.0f, 1.0f);
  out.release_ms = finite_or_clamp(release_ms, 650.0f, 20.0f, 5000.0f);
  out.tune_cents = finite_or_clamp(tune_cents, 0.0f, -100.0f, 100.0f);
  out.gain = finite_or_clamp(gain, 0.9f, 0.0f, 4.0f);
  return out;
}

}  // namespace corvina::synth
