#include "synth/instruments/models/additive.hpp"

#include <cmath>
#include <numbers>

#include "sync/float_rules.hpp"
#include "synth/instruments/models/fast_sine.hpp"
#include "synth/instruments/models/pitch_law.hpp"

namespace corvina::synth {

using sync::finite_or_clamp;

AdditiveSettings AdditiveSettings::sanitized() const noexcept {
  AdditiveSettings out;
  out.attack_ms = finite_or_clamp(attack_ms, 5.0f, 0.5f, 20000.0f);
  out.decay_ms = finite_or_clamp(decay_ms, 150.0f, 1.0f, 20000.0f);
  out.sustain = finite_or_clamp(sustain, 0.7f, 0.0f, 1.0f);
  out.release_ms = finite_or_clamp(release_ms, 250.0f, 2.0f, 30000.0f);
  out.tilt = finite_or_clamp(tilt, -9.0f, -24.0f, 0.0f);
  out.even_balance = finite_or_clamp(even_balance, 0.0f, -1.0f, 1.0f);
  out.inharmonicity = finite_or_clamp(inharmonicity, 0.0006f, 0.0f, 0.02f);
  out.partial_damping = finite_or_clamp(partial_damping, 0.5f, 0.0f, 1.0f);
  out.gain = finite_or_clamp(gain, 1.0f, 0.0f, 4.0f);
  out.partials = partials == 0 ? 1 : (partials > kMaxPartials ? kMaxPartials : partials);
  return out;
}

AdditiveVoice::AdditiveVoice(const AdditiveSettings& settings, float rate) noexcept
    : settings_(settings), rate_(model_rate(rate)) {
  envelope_.rate = rate_;
  configure_envelope();
  envelope_.clear();
  partial_level_.fill(1.0f);
  partial_decay_.fill(1.0f);
  fade_.coefficient = VoiceFade::coefficient_for(rate_);
  prepare_spectrum();
}

void AdditiveVoice::configure_envelope() noexcept {
  envelope_.configure(envelope_.rate, settings_.attack_ms, settings_.decay_ms, settings_.sustain,
                      settings_.release_ms);
}

void AdditiveVoice::prepare_spectrum() noexcept {
  const float f0 = pitch_law::frequency(note_);
  partial_count_ = std::min<std::size_t>(settings_.partials, kMaxPartials);
  float sum = 0.0f;
  for (std::size_t slot = 0; slot < kMaxPartials; ++slot) {
    const float k = static_cast<float>(slot + 1);
    if (slot >= partial_count_) {
      amplitude_[slot] = 0.0f;
      increment_[slot] = 0.0f;
      partial_decay_[slot] = 1.0f;
      continue;
    }
    partial_decay_[slot] = std::exp(-3.0f * settings_.partial_damping * (k - 1.0f) / rate_);
    const float fk = f0 * k * std::sqrt(1.0f + settings_.inharmonicity * k * k);
    if (!(fk < 0.45f * rate_)) {
      amplitude_[slot] = 0.0f;
      increment_[slot] = 0.0f;
      continue;
    }
    increment_[slot] = fk / rate_;
    const bool even = (slot + 1) % 2 == 0;
    const float balance = even ? 1.0f + settings_.even_balance : 1.0f - 0.5f * std::max(settings_.even_balance, 0.0f);
    amplitude_[slot] = balance * std::pow(10.0f, settings_.tilt * std::log2(k) / 20.0f);
    sum += amplitude_[slot];
  }
  if (sum > 1.1920929e-7f) {
    for (std::size_t slot = 0; slot < partial_count_; ++slot) amplitude_[slot] /= sum;
  }
}

void AdditiveVoice::apply_settings(const AdditiveSettings& settings) noexcept {
  settings_ = settings;
  configure_envelope();
  prepare_spectrum();
}

void AdditiveVoice::start(std::uint8_t key, float cents, float velocity) noexcept {
  if (fade_.active) {
    envelope_.clear();
    fade_.clear();
  }
  note_ = pitch_law::note_number(static_cast<float>(key), cents);
  const float v = pitch_law::velocity(velocity);
  voice_gain_ = v * v;
  prepare_spectrum();
  partial_level_.fill(1.0f);
  envelope_.trigger();
}

void AdditiveVoice::reset() noexcept {
  envelope_.clear();
  fade_.clear();
  phase_.fill(0.0f);
  partial_level_.fill(1.0f);
  note_ = 60.0f;
  voice_gain_ = 0.0f;
  prepare_spectrum();
}

void AdditiveVoice::render(float* left, float* right, std::size_t frames) noexcept {
  using fast_sine::f32x4;
  // Four partials per step; slots past the count have amplitude 0 and stay
  // untouched like every silent partial (their phase and level are masked).
  const std::size_t groups = (partial_count_ + 3) / 4;
  for (std::size_t i = 0; i < frames; ++i) {
    if (envelope_.idle()) return;
    f32x4 acc = fast_sine::splat(0.0f);
    for (std::size_t g = 0; g < groups; ++g) {
      const std::size_t at = 4 * g;
      const f32x4 amplitude = fast_sine::load(&amplitude_[at]);
      const f32x4 phase = fast_sine::load(&phase_[at]);
      const f32x4 level = fast_sine::load(&partial_level_[at]);
      const auto audible = amplitude != 0.0f;
      acc += fast_sine::sin_turns(phase) * amplitude * level;
      f32x4 next = phase + fast_sine::load(&increment_[at]);
      next = fast_sine::select(next >= 1.0f, next - 1.0f, next);
      f32x4 decayed = level * fast_sine::load(&partial_decay_[at]);
      decayed = fast_sine::select(decayed < 1e-9f, fast_sine::splat(0.0f), decayed);
      fast_sine::store(&phase_[at], fast_sine::select(audible, next, phase));
      fast_sine::store(&partial_level_[at], fast_sine::select(audible, decayed, level));
    }
    float s = fast_sine::sum(acc);
    s = s * envelope_.next_level() * voice_gain_;
    if (fade_.apply(s)) envelope_.clear();
    left[i] += s;
    right[i] += s;
  }
}

}  // namespace corvina::synth
