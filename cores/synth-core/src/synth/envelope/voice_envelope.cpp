/*
 * Steps an ADSR envelope one sample at a time, in whichever of two number formats the variant
 * holds. Controls are sanitised and turned into per-stage coefficients; a step then moves the
 * level towards its stage's target and switches stage once the goal is crossed. Attack, Decay and
 * Sustain follow one another by themselves, while Release is entered through set_stage. Block
 * output repeats the same step and fills the rest of the span once the state stops moving.
 */
#include "synth/envelope/voice_envelope.hpp"

#include <bit>
#include <cmath>

#include "sync/float_rules.hpp"

namespace corvina::synth {

namespace {

// The sanitised values go back into the caller's array, so the caller holds what is really in
// force.
AdsrSettings settings_of(std::array<float, 4>& c) noexcept {
  const AdsrSettings s = AdsrSettings{c[0], c[1], c[2], c[3]}.sanitized();
  c = {s.attack_ms, s.decay_ms, s.sustain, s.release_ms};
  return s;
}

void tune(VoiceEnvelope::Narrow& n, AdsrSettings s) noexcept {
  n.controls = s;
  const float k = n.sample_rate / 1000.0f;
  // A stage lasts at least one frame: at 48000 Hz, 0.01 ms gives 0.48 frames and is raised to 1.
  auto frames = [&](float ms) { return sync::max_num(ms * k, 1.0f); };
  n.coefficients = adsr32_coefficients(frames(s.attack_ms), frames(s.decay_ms), s.sustain, frames(s.release_ms));
}

template <class F>
F unit(F level) noexcept {
  // NaN fails both comparisons and passes through unchanged.
  return level < F(0) ? F(0) : (level > F(1) ? F(1) : level);
}

inline double step_wide(VoiceEnvelope::Wide& w) noexcept {
  const double sustain = w.law.settings.sustain;
  // The move is reduced by the rounding error of the step before; what rounding added this time is
  // then kept for the next. The result depends on this exact order of operations.
  auto follow = [&](double target, double coefficient) {
    const double y = (target - w.level) * coefficient - w.compensation;
    const double next = w.level + y;
    w.compensation = (next - w.level) - y;
    w.level = next;
  };
  switch (w.stage) {
    case EnvelopeStage::Attack:
      follow(1.3, w.law.attack);
      // Clearing the compensation matters wherever the level is set outright: the stored error
      // belongs to the level just discarded.
      if (w.level >= 1.0) {
        w.level = 1.0;
        w.compensation = 0.0;
        w.stage = EnvelopeStage::Decay;
      }
      break;
    case EnvelopeStage::Decay: {
      const double before = w.level;
      follow(-0.001 + sustain, w.law.decay);
      // Only a level that came down from sustain or above snaps to it. If sustain was raised from
      // 0.5 to 0.8 with the level at 0.6, the level stays near 0.6 and the Sustain stage glides
      // up, without a jump.
      if (sustain >= w.level) {
        if (before >= sustain) {
          w.level = sustain;
          w.compensation = 0.0;
        }
        w.stage = EnvelopeStage::Sustain;
      }
      break;
    }
    case EnvelopeStage::Sustain:
      // Sustain keeps following its target, so a changed sustain control is approached gradually.
      follow(sustain, w.law.decay_to_60db);
      break;
    case EnvelopeStage::Release:
      follow(-0.0001, w.law.release);
      if (w.level <= 0.0) {
        w.stage = EnvelopeStage::Idle;
        w.level = 0.0;
        w.compensation = 0.0;
      }
      break;
    case EnvelopeStage::Idle:
      break;
  }
  return unit(w.level);
}

inline float step_narrow(VoiceEnvelope::Narrow& n) noexcept {
  const float sustain = n.controls.sustain;
  auto follow = [&](float target, float coefficient) { n.level = (target - n.level) * coefficient + n.level; };
  switch (n.stage) {
    case EnvelopeStage::Attack:
      follow(1.3f, n.coefficients.attack);
      if (n.level >= 1.0f) {
        n.level = 1.0f;
        n.stage = EnvelopeStage::Decay;
      }
      break;
    case EnvelopeStage::Decay:
      follow(-0.001f + sustain, n.coefficients.decay);
      // Unlike the wide form, the level is not snapped to sustain here; the Sustain stage closes
      // the small gap.
      if (sustain >= n.level) n.stage = EnvelopeStage::Sustain;
      break;
    case EnvelopeStage::Sustain:
      follow(sustain, n.coefficients.decay);
      break;
    case EnvelopeStage::Release:
      follow(-0.0001f, n.coefficients.release);
      // This form goes idle at 0.0001 already, where the wide form runs on to 0.
      if (n.level <= 0.0001f) {
        n.level = 0.0f;
        n.stage = EnvelopeStage::Idle;
      }
      break;
    case EnvelopeStage::Idle:
      break;
  }
  return unit(n.level);
}

// The whole state a step reads besides the controls, as bits: a step that
// leaves it unchanged is repeated by every later step of the same controls.
struct StateBits {
  // Compared as bits, a NaN level counts as unchanged, while 0.0 and -0.0 count as different.
  std::uint64_t level = 0;
  std::uint64_t compensation = 0;
  EnvelopeStage stage = EnvelopeStage::Idle;
  bool operator==(const StateBits&) const = default;
};
StateBits bits_of(const VoiceEnvelope::Wide& w) noexcept {
  return {std::bit_cast<std::uint64_t>(w.level), std::bit_cast<std::uint64_t>(w.compensation), w.stage};
}
StateBits bits_of(const VoiceEnvelope::Narrow& n) noexcept {
  return {std::bit_cast<std::uint32_t>(n.level), 0, n.stage};
}
float value_of(double level) noexcept { return static_cast<float>(level); }

template <class Form, class Step>
std::size_t run(Form& f, std::span<float> out, std::size_t& steady_from, Step step) noexcept {
  const std::size_t n = out.size();
  steady_from = 0;
  // An idle envelope holds its level, which need not be 0 if set_stage made it idle.
  if (f.stage == EnvelopeStage::Idle) {
    envelope_detail::fill(out.data(), n, value_of(unit(f.level)));
    return 0;
  }
  for (std::size_t i = 0; i < n; ++i) {
    const StateBits before = bits_of(f);
    const float v = value_of(step(f));
    out[i] = v;
    const bool idle = f.stage == EnvelopeStage::Idle;
    // Going idle at step 9 of 64 fills steps 10 to 63, sets steady_from to 9 and returns 10.
    // Settling in Sustain at step 9 fills likewise but returns 64, since the envelope is still
    // running.
    if (idle || bits_of(f) == before) {
      envelope_detail::fill(out.data() + i + 1, n - i - 1, v);
      steady_from = i;
      return idle ? i + 1 : n;
    }
  }
  steady_from = n;
  return n;
}

}  // namespace

VoiceEnvelope VoiceEnvelope::make(std::array<float, 4>& controls, bool binary64, float sample_rate) noexcept {
  const float rate = std::isfinite(sample_rate) ? sync::max_num(sample_rate, 8000.0f) : 48000.0f;
  const AdsrSettings s = settings_of(controls);
  VoiceEnvelope e;
  // The form chosen here stays for the envelope's life; later calls only ask which one is held.
  if (binary64) {
    Wide& w = e.form_.emplace<Wide>();
    w.law.sample_rate = rate;
    w.law.prepare_adsr(s);
  } else {
    Narrow& n = e.form_.emplace<Narrow>();
    n.sample_rate = rate;
    tune(n, s);
  }
  return e;
}

void VoiceEnvelope::set_controls(std::array<float, 4>& controls) noexcept {
  const AdsrSettings s = settings_of(controls);
  if (Wide* w = std::get_if<Wide>(&form_)) w->law.prepare_adsr(s);
  else tune(std::get<Narrow>(form_), s);
}

double VoiceEnvelope::next_level_wide() noexcept {
  if (Wide* w = std::get_if<Wide>(&form_)) return step_wide(*w);
  return static_cast<double>(step_narrow(std::get<Narrow>(form_)));
}

// A binary32 level widened and narrowed again is exact, so the narrow form loses nothing on this
// path.
float VoiceEnvelope::next_level() noexcept { return static_cast<float>(next_level_wide()); }

std::size_t VoiceEnvelope::next_levels(std::span<float> out) noexcept {
  std::size_t steady_from = 0;
  return next_levels(out, steady_from);
}

std::size_t VoiceEnvelope::next_levels(std::span<float> out, std::size_t& steady_from) noexcept {
  if (Wide* w = std::get_if<Wide>(&form_)) return run(*w, out, steady_from, [](Wide& f) { return step_wide(f); });
  return run(std::get<Narrow>(form_), out, steady_from, [](Narrow& f) { return step_narrow(f); });
}

// The level is kept, so an Attack set at level 0.4 rises from 0.4.
void VoiceEnvelope::set_stage(EnvelopeStage stage) noexcept {
  std::visit([stage](auto& f) { f.stage = stage; }, form_);
}
void VoiceEnvelope::reset() noexcept {
  if (Wide* w = std::get_if<Wide>(&form_)) {
    w->stage = EnvelopeStage::Idle;
    w->level = w->compensation = 0.0;
    return;
  }
  Narrow& n = std::get<Narrow>(form_);
  n.stage = EnvelopeStage::Idle;
  n.level = 0.0f;
}
EnvelopeStage VoiceEnvelope::stage() const noexcept {
  return std::visit([](const auto& f) { return f.stage; }, form_);
}
// This is the level before clamping: after a binary32 decay to sustain 0 it can be slightly
// negative where next_level() gives 0.
double VoiceEnvelope::level() const noexcept {
  return std::visit([](const auto& f) { return static_cast<double>(f.level); }, form_);
}

}  // namespace corvina::synth
