#include "synth/instruments/models/subtractive.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "synth/instruments/models/fast_pow2.hpp"
#include "synth/instruments/models/pitch_law.hpp"

namespace corvina::synth {

namespace {

constexpr std::uint32_t kGoldenRatio32 = 2654435769u;

float pulse_width(float w) noexcept {
  if (!std::isfinite(w)) return 0.5f;
  return w < 0.05f ? 0.05f : (w > 0.95f ? 0.95f : w);
}

OscillatorShape shape_of(std::uint8_t byte) noexcept {
  return byte <= 3 ? static_cast<OscillatorShape>(byte) : OscillatorShape::Saw;
}

void set_shape(BandlimitedOscillator& osc, std::uint8_t byte) noexcept {
  const OscillatorShape next = shape_of(byte);
  // The triangle's integrator starts where the wave stands at this phase,
  // so that switching to it does not jump.
  if (next == OscillatorShape::Triangle && osc.shape != OscillatorShape::Triangle) {
    osc.integrator = 1.0f - 4.0f * std::fabs(osc.phase - 0.5f);
  }
  osc.shape = next;
}

}  // namespace

SubtractiveVoice::SubtractiveVoice(std::size_t index, const SubtractiveSettings& settings, float rate) noexcept
    : filter_(filter::Svf32::make(rate)), rate_(model_rate(rate)) {
  for (BandlimitedOscillator* osc : {&osc1_, &osc2_}) {
    osc->rate = rate_;
    osc->phase = 0.0f;
    osc->increment = std::fmin(0.45f * rate_, 440.0f) / rate_;
    osc->pulse_width = 0.5f;
    osc->integrator = -1.0f;
    osc->leak = 1.0f - std::fmax(osc->increment / 4.0f, 1.0f / (0.15f * rate_));
    osc->shape = OscillatorShape::Saw;
  }
  filter_env_.rate = rate_;
  amp_env_.rate = rate_;
  filter_env_.clear();
  amp_env_.clear();
  noise_ = WhiteNoiseNode::make((static_cast<std::uint32_t>(index + 1) * kGoldenRatio32) | 1u);
  fade_.coefficient = VoiceFade::coefficient_for(rate_);
  apply_settings(settings);
}

void SubtractiveVoice::configure_envelopes() noexcept {
  const auto& s = settings_;
  filter_env_.configure(rate_, s.filter_attack_ms, s.filter_decay_ms, s.filter_sustain, s.filter_release_ms);
  amp_env_.configure(rate_, s.amp_attack_ms, s.amp_decay_ms, s.amp_sustain, s.amp_release_ms);
}

void SubtractiveVoice::apply_settings(const SubtractiveSettings& settings) noexcept {
  settings_ = settings;
  forget_pitch_cache();
  set_shape(osc1_, settings.osc1_shape);
  set_shape(osc2_, settings.osc2_shape);
  osc1_.pulse_width = pulse_width(settings.osc1_pulse_width);
  osc2_.pulse_width = pulse_width(settings.osc2_pulse_width);
  configure_envelopes();
  float lfo = settings.lfo_rate_hz;
  lfo = std::isfinite(lfo) ? (lfo < 0.0f ? 0.0f : (lfo > 40.0f ? 40.0f : lfo)) : 1.0f;
  vibrato_increment_ = lfo / rate_;
}

void SubtractiveVoice::silence() noexcept {
  filter_env_.clear();
  amp_env_.clear();
  filter_.reset();
  fade_.clear();
}

void SubtractiveVoice::start(std::uint8_t key, float cents, float velocity) noexcept {
  if (fade_.active) silence();
  note_ = pitch_law::note_number(static_cast<float>(key), cents);
  velocity_ = pitch_law::velocity(velocity);
  voice_gain_ = velocity_ * velocity_;
  filter_env_.trigger();
  amp_env_.trigger();
}

void SubtractiveVoice::release() noexcept {
  filter_env_.release();
  amp_env_.release();
}

void SubtractiveVoice::reset() noexcept {
  silence();
  for (BandlimitedOscillator* osc : {&osc1_, &osc2_}) {
    osc->phase = 0.0f;
    osc->integrator = -1.0f;
  }
  vibrato_phase_ = 0.0f;
  noise_.reset();
  note_ = 60.0f;
  velocity_ = 0.0f;
  voice_gain_ = 0.0f;
}

// The two increments and leaks of four frames under vibrato values v: the
// pitch law and the oscillator's frequency rule, lane by lane.
inline void SubtractiveVoice::tune_frames(const BandlimitedOscillator& osc, std::int8_t octave, float detune,
                                          fast_sine::f32x4 v, float* increment, float* leak) const noexcept {
  using fast_sine::f32x4;
  using fast_sine::select;
  f32x4 note = 12.0f * static_cast<float>(octave) + note_ + (detune + settings_.vibrato_cents * v) / 100.0f;
  note = select(note - note == 0.0f, note, fast_sine::splat(69.0f));  // non-finite → 69
  note = select(note < -150.0f, fast_sine::splat(-150.0f), note);
  note = select(note > 150.0f, fast_sine::splat(150.0f), note);
  const f32x4 f = 440.0f * fast_pow2::exp2((note - 69.0f) / 12.0f);
  const float limit = 0.45f * osc.rate;
  const f32x4 inc = select(f < limit, f, fast_sine::splat(limit)) / osc.rate;
  const float floor_leak = 1.0f / (osc.rate * 0.15f);
  const f32x4 edge = inc * 0.25f;
  fast_sine::store(increment, inc);
  fast_sine::store(leak, 1.0f - select(edge > floor_leak, edge, fast_sine::splat(floor_leak)));
}

// The span runs in stages: the envelopes, the fade and the LFO phase (short
// recursions, each over the whole span); then the control values that move every
// frame four frames at a time (vibrato, the oscillators' increments, the
// filter's coefficients); then the audio, frame by frame. A control value
// that stands still (no vibrato depth, an envelope at rest) keeps the exact
// library form it had.
std::size_t SubtractiveVoice::render_span(float* left, float* right, std::size_t frames) noexcept {
  using fast_sine::f32x4;
  const auto& s = settings_;
  std::array<float, kRenderSpan + 3> filter_level, amp_level, fade_gain, lfo;
  bool faded_out = false;
  const std::size_t n = run_voice_span(amp_env_, fade_, amp_level.data(), fade_gain.data(), frames, faded_out);
  filter_env_.run(filter_level.data(), n);
  float lfo_phase = vibrato_phase_;
  for (std::size_t i = 0; i < n; ++i) {
    lfo[i] = lfo_phase;
    lfo_phase += vibrato_increment_;
    if (lfo_phase >= 1.0f) lfo_phase -= 1.0f;
  }
  vibrato_phase_ = lfo_phase;
  // Pad to whole groups of four: the extra lanes are computed and unused.
  for (std::size_t i = n; i < ((n + 3) & ~std::size_t{3}); ++i) {
    lfo[i] = lfo[n - 1];
    filter_level[i] = filter_level[n - 1];
  }
  const std::size_t groups = (n + 3) / 4;

  std::array<float, kRenderSpan + 3> inc1, leak1, inc2, leak2;
  const bool vibrato = s.vibrato_cents != 0.0f;
  if (vibrato) {
    for (std::size_t g = 0; g < groups; ++g) {
      const f32x4 v = fast_sine::sin_turns(fast_sine::load(&lfo[4 * g]));
      tune_frames(osc1_, s.osc1_octave, s.osc1_detune_cents, v, &inc1[4 * g], &leak1[4 * g]);
      tune_frames(osc2_, s.osc2_octave, s.osc2_detune_cents, v, &inc2[4 * g], &leak2[4 * g]);
    }
    osc1_note_ = osc2_note_ = __builtin_nanf("");
  } else {
    // ±0 vibrato: the note stands, so does its exact increment.
    hold_pitch(osc1_, osc1_note_, s.osc1_octave, s.osc1_detune_cents);
    hold_pitch(osc2_, osc2_note_, s.osc2_octave, s.osc2_detune_cents);
  }

  std::array<float, kRenderSpan + 3> a1, a2, a3;
  tune_filter(filter_level.data(), n, a1.data(), a2.data(), a3.data());

  for (std::size_t i = 0; i < n; ++i) {
    if (vibrato) {
      osc1_.increment = inc1[i];
      osc1_.leak = leak1[i];
      osc2_.increment = inc2[i];
      osc2_.leak = leak2[i];
    }
    const float o1 = osc1_.next_sample() * s.osc1_level;
    const float o2 = osc2_.next_sample() * s.osc2_level;
    const float mix = noise_.step(s.noise_level) + o2 + o1;
    filter_.a1 = a1[i];
    filter_.a2 = a2[i];
    filter_.a3 = a3[i];
    const float y = filter_.tick(mix).low;
    float out = amp_level[i] * y * voice_gain_;
    out *= fade_gain[i];
    left[i] += out;
    right[i] += out;
  }
  if (faded_out) silence();
  return n;
}

// Without vibrato the note stands: its increment is the exact one, computed
// when the note changes.
void SubtractiveVoice::hold_pitch(BandlimitedOscillator& osc, float& last_note, std::int8_t octave,
                                  float detune) noexcept {
  const float note = 12.0f * static_cast<float>(octave) + note_ + (detune + settings_.vibrato_cents * 0.0f) / 100.0f;
  if (std::bit_cast<std::uint32_t>(note) != std::bit_cast<std::uint32_t>(last_note)) {
    last_note = note;
    set_legacy_frequency(osc, pitch_law::frequency(note));
  }
}

// The filter's coefficients for n frames of filter-envelope levels. A frame
// whose cutoff octaves repeat the last ones keeps its coefficients (so does
// one whose clamped cutoff and k do, as the filter's own rule says); the
// others take the tangent four frames at a time. Settings changes clear the
// cached octaves, so a new resonance is taken on the next frame.
void SubtractiveVoice::tune_filter(const float* level, std::size_t n, float* a1, float* a2, float* a3) noexcept {
  using fast_sine::f32x4;
  using fast_sine::select;
  const auto& s = settings_;
  std::array<float, kRenderSpan + 3> octaves;
  const float base = 2.0f * s.velocity_to_cutoff * velocity_ + s.key_tracking * (note_ - 60.0f) / 12.0f;
  bool moves = false;
  for (std::size_t i = 0; i < n; ++i) {
    octaves[i] = base + s.filter_env_octaves * level[i];
    moves |= std::bit_cast<std::uint32_t>(octaves[i]) != std::bit_cast<std::uint32_t>(cutoff_octaves_);
  }
  if (!moves) {
    std::fill_n(a1, n, filter_.a1);
    std::fill_n(a2, n, filter_.a2);
    std::fill_n(a3, n, filter_.a3);
    return;
  }
  for (std::size_t i = n; i < ((n + 3) & ~std::size_t{3}); ++i) octaves[i] = octaves[n - 1];
  float resonance = std::isfinite(s.resonance) ? s.resonance : 0.0f;
  resonance = resonance < 0.0f ? 0.0f : (resonance > 1.0f ? 1.0f : resonance);
  const float k = 2.0f - 1.9f * resonance;
  const float rate = filter_.rate;
  const float top = 0.45f * rate;
  std::array<float, kRenderSpan + 3> cutoff, clamped, tangent;
  for (std::size_t at = 0; at < n; at += 4) {
    const f32x4 x = fast_sine::load(&octaves[at]);
    f32x4 c = s.cutoff_hz * fast_pow2::exp2(x);
    fast_sine::store(&cutoff[at], c);
    c = select(c - c == 0.0f, c, fast_sine::splat(1000.0f));
    c = select(c < 20.0f, fast_sine::splat(20.0f), c);
    c = select(c > top, fast_sine::splat(top), c);
    fast_sine::store(&clamped[at], c);
    fast_sine::store(&tangent[at], fast_pow2::tan(std::numbers::pi_v<float> * c / rate));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (std::bit_cast<std::uint32_t>(octaves[i]) != std::bit_cast<std::uint32_t>(cutoff_octaves_)) {
      cutoff_octaves_ = octaves[i];
      cutoff_ = cutoff[i];
      if (!(std::fabs(octaves[i]) <= 100.0f)) {
        // Out of the fast form's range (or NaN): the library's power.
        cutoff_ = s.cutoff_hz * std::exp2(octaves[i]);
        filter_.set_cutoff_resonance(cutoff_, s.resonance);
      } else if (clamped[i] != filter_.cutoff || k != filter_.k) {
        if (clamped[i] != filter_.cutoff) {
          filter_.cutoff = clamped[i];
          filter_.g = tangent[i];
        }
        filter_.k = k;
        filter_.a1 = 1.0f / ((filter_.k + filter_.g) * filter_.g + 1.0f);
        filter_.a2 = filter_.a1 * filter_.g;
        filter_.a3 = filter_.a2 * filter_.g;
      }
    }
    a1[i] = filter_.a1;
    a2[i] = filter_.a2;
    a3[i] = filter_.a3;
  }
}

void SubtractiveVoice::render(float* left, float* right, std::size_t frames) noexcept {
  while (frames > 0 && !amp_env_.idle()) {
    const std::size_t c = frames < kRenderSpan ? frames : kRenderSpan;
    if (render_span(left, right, c) < c) return;
    left += c;
    right += c;
    frames -= c;
  }
}

SubtractiveInstrument::SubtractiveInstrument(std::uint64_t polyphony, const SubtractiveSettings& settings, float rate)
    : ModelFrame(polyphony, synth_model::clamp_settings_for_rate(settings, model_rate(rate)), rate,
                 [](std::size_t index, const SubtractiveSettings& s, float r) { return SubtractiveVoice(index, s, r); }) {}

}  // namespace corvina::synth
