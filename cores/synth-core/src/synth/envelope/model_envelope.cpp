/*
 * Sets up a ModelEnvelope from a rate and four envelope values, using the shared sanitising and
 * coefficient law.
 */
#include "synth/envelope/model_envelope.hpp"

#include <cmath>

#include "sync/float_rules.hpp"
#include "synth/envelope/envelope_law.hpp"

namespace corvina::synth {

namespace {
// The models count a stage's frames as t × rate / 1000.
float samples_for(float ms, float rate) noexcept { return sync::max_num(ms * rate / 1000.0f, 1.0f); }
}  // namespace

void ModelEnvelope::configure(float new_rate, float attack, float decay, float sustain_level, float release_time) noexcept {
  // The rate is stored as given, without limits; the floor of 1 in samples_for keeps very low
  // rates from giving stages shorter than a frame.
  rate = new_rate;
  const AdsrSettings settings = AdsrSettings{attack, decay, sustain_level, release_time}.sanitized();
  attack_ms = settings.attack_ms;
  decay_ms = settings.decay_ms;
  sustain = settings.sustain;
  release_ms = settings.release_ms;
  // Uses the sanitised values, so the decay coefficient fits the sustain that next_level compares
  // against.
  const Adsr32Coefficients c = adsr32_coefficients(samples_for(attack_ms, rate), samples_for(decay_ms, rate), sustain,
                                                   samples_for(release_ms, rate));
  attack_coefficient = c.attack;
  decay_coefficient = c.decay;
  release_coefficient = c.release;
}

}  // namespace corvina::synth
