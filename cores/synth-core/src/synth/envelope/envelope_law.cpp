/*
 * Turns envelope times and a sustain level into per-frame smoothing coefficients, in binary32 for
 * a ModelEnvelope and in binary64 for EnvelopeLaw. Settings are sanitised first, times then become
 * frame counts of at least 1, and logarithms give the coefficient that covers each stage in that
 * many frames. Both paths read the sample rate from their own state, so it must be set before they
 * run.
 */
#include "synth/envelope/envelope_law.hpp"

#include <cmath>

#include "sync/float_rules.hpp"

namespace corvina::synth {

AdsrSettings AdsrSettings::sanitized() const noexcept {
  return {sync::finite_or_clamp(attack_ms, 5.0f, 0.5f, 20000.0f), sync::finite_or_clamp(decay_ms, 150.0f, 1.0f, 20000.0f),
          sync::finite_or_clamp(sustain, 0.7f, 0.0f, 1.0f), sync::finite_or_clamp(release_ms, 250.0f, 2.0f, 30000.0f)};
}

EnvelopeSettings EnvelopeSettings::sanitized() const noexcept {
  const AdsrSettings a = adsr().sanitized();
  return {a.attack_ms, a.decay_ms, a.sustain, a.release_ms, sync::finite_or_clamp(velocity_amount, 1.0f, 0.0f, 1.0f),
          sync::finite_or_clamp(voice_gain, 0.5f, 0.0f, kMaxVoiceGain)};
}

float EnvelopeSettings::lane(std::size_t i) const noexcept {
  const float lanes[] = {attack_ms, decay_ms, sustain, release_ms, velocity_amount, voice_gain};
  return i < 6 ? lanes[i] : 0.0f;
}

// Each coefficient is 1 − exp(−ln(d0/d1)/n), which shrinks the distance to the aim from d0 to d1
// in n frames. An attack from 0 to 1 aiming at 1.3 goes from 1.3 to 0.3; a sustain of 0.7 gives
// ln(0.301/0.001), about 5.7.
Adsr32Coefficients adsr32_coefficients(float attack_frames, float decay_frames, float sustain,
                                       float release_frames) noexcept {
  constexpr float kLnThirteenThirds = 1.466337f;  // ln(1.3 / 0.3)
  constexpr float kLn10001 = 9.210441f;           // ln(1 / 0.0001 + 1)
  constexpr float kFloor = 0x1p-23f;              // a sustain of 1 still decays
  const float decay_span = sync::max_num(std::log((1.0f - sustain + 0.001f) / 0.001f), kFloor);
  return {1.0f - std::exp(-kLnThirteenThirds / attack_frames), 1.0f - std::exp(-decay_span / decay_frames),
          1.0f - std::exp(-kLn10001 / release_frames)};
}

namespace {

// Takes the rate already divided by 1000, which in binary32 can round differently from the models'
// ms * rate / 1000.
float frames32(float ms, float per_ms) noexcept { return sync::max_num(ms * per_ms, 1.0f); }

void tune(ModelEnvelope& e, AdsrSettings& settings) noexcept {
  settings = settings.sanitized();
  const float per_ms = e.rate / 1000.0f;
  const Adsr32Coefficients c = adsr32_coefficients(frames32(settings.attack_ms, per_ms), frames32(settings.decay_ms, per_ms),
                                                   settings.sustain, frames32(settings.release_ms, per_ms));
  e.attack_ms = settings.attack_ms;
  e.decay_ms = settings.decay_ms;
  e.sustain = settings.sustain;
  e.release_ms = settings.release_ms;
  e.attack_coefficient = c.attack;
  e.decay_coefficient = c.decay;
  e.release_coefficient = c.release;
}

}  // namespace

AdsrEnvelope32 AdsrEnvelope32::make(AdsrSettings& settings, float sample_rate) noexcept {
  AdsrEnvelope32 out;
  out.state.rate = std::isfinite(sample_rate) ? sync::max_num(sample_rate, 8000.0f) : 48000.0f;
  out.state.level = 0.0f;
  out.state.stage = EnvelopeStage::Idle;
  tune(out.state, settings);
  return out;
}

void AdsrEnvelope32::retune(AdsrSettings& settings) noexcept { tune(state, settings); }

void EnvelopeLaw::prepare_adsr(AdsrSettings adsr) noexcept {
  settings = adsr.sanitized();
  const double per_ms = sample_rate / 1000.0;
  auto frames = [&](float ms) { return sync::max_num(static_cast<double>(ms) * per_ms, 1.0); };
  const double sustain_level = settings.sustain;
  const double decay_span = sync::max_num(std::log((1.0 - sustain_level + 0.001) / 0.001), 0x1p-52);
  // expm1 keeps the digits that 1 − exp(x) loses when x is close to 0, as it is for long stages.
  attack = -std::expm1(-1.4663370687934272 / frames(settings.attack_ms));  // ln(13/3)
  decay = -std::expm1(-decay_span / frames(settings.decay_ms));
  // Does not depend on sustain: the remaining distance falls to a thousandth over the decay time,
  // whatever the aim.
  decay_to_60db = -std::expm1(-6.907755278982137 / frames(settings.decay_ms));  // ln 1000
  release = -std::expm1(-9.210440366976517 / frames(settings.release_ms));       // ln 10001
}

}  // namespace corvina::synth
