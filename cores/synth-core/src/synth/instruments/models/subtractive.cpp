// The lane helpers take and return wide vectors; they are always inlined
// into a caller of their own target, so no call ever passes one.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "synth/instruments/models/subtractive.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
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

// What the vibrato needs of one oscillator: its note without vibrato (octave
// and note), its detune and its rate.
struct VibratoPitch {
  float base;
  float detune;
  float rate;
};

// The increments and leaks of frames 0..n-1 (rounded up to whole vectors)
// under vibrato depth `depth` at the LFO phases `lfo`: the pitch law and the
// oscillator's frequency rule, lane by lane, for any lane width.
template <typename V>
[[gnu::always_inline]] inline void tune_lanes(const float* lfo, std::size_t n, float depth, const VibratoPitch (&pitch)[2],
                                              float* const (&increment)[2], float* const (&leak)[2]) noexcept {
  const V zero{};
  constexpr std::size_t kWidth = sizeof(V) / sizeof(float);
  for (std::size_t at = 0; at < n; at += kWidth) {
    V phase;
    std::memcpy(&phase, lfo + at, sizeof phase);
    const V v = fast_sine::sin_turns_lanes(phase);
    for (std::size_t j = 0; j < 2; ++j) {
      const VibratoPitch& p = pitch[j];
      V note = p.base + (p.detune + depth * v) / 100.0f;
      note = note - note == zero ? note : zero + 69.0f;  // non-finite → 69
      note = note < -150.0f ? zero - 150.0f : note;
      note = note > 150.0f ? zero + 150.0f : note;
      const V f = 440.0f * fast_pow2::exp2_lanes((note - 69.0f) / 12.0f);
      const V limit = zero + 0.45f * p.rate;
      const V inc = (f < limit ? f : limit) / p.rate;
      const V floor_leak = zero + 1.0f / (p.rate * 0.15f);
      const V edge = inc * 0.25f;
      const V l = 1.0f - (edge > floor_leak ? edge : floor_leak);
      std::memcpy(increment[j] + at, &inc, sizeof inc);
      std::memcpy(leak[j] + at, &l, sizeof l);
    }
  }
}

typedef float f32x8 __attribute__((vector_size(32)));
typedef float f32x16 __attribute__((vector_size(64)));

void tune_sse2(const float* lfo, std::size_t n, float depth, const VibratoPitch (&pitch)[2],
               float* const (&increment)[2], float* const (&leak)[2]) noexcept {
  tune_lanes<fast_sine::f32x4>(lfo, n, depth, pitch, increment, leak);
}
__attribute__((target("avx2"))) void tune_avx2(const float* lfo, std::size_t n, float depth,
                                               const VibratoPitch (&pitch)[2], float* const (&increment)[2],
                                               float* const (&leak)[2]) noexcept {
  tune_lanes<f32x8>(lfo, n, depth, pitch, increment, leak);
}
__attribute__((target("avx512f"))) void tune_avx512(const float* lfo, std::size_t n, float depth,
                                                    const VibratoPitch (&pitch)[2], float* const (&increment)[2],
                                                    float* const (&leak)[2]) noexcept {
  tune_lanes<f32x16>(lfo, n, depth, pitch, increment, leak);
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

// The span runs in stages: the envelopes, the fade and the LFO phase (short
// recursions, each over the whole span); then the control values that move every
// frame four frames at a time (vibrato, the oscillators' increments, the
// filter's coefficients); then the audio, frame by frame. A control value
// that stands still (no vibrato depth, an envelope at rest) keeps the exact
// library form it had.
std::size_t SubtractiveVoice::render_span(float* left, float* right, std::size_t frames) noexcept {
  using fast_sine::f32x4;
  const auto& s = settings_;
  std::array<float, kRenderSpan + 15> filter_level, amp_level, fade_gain, lfo;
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
  // Pad to whole vectors: the extra lanes are computed and unused.
  for (std::size_t i = n; i < ((n + 15) & ~std::size_t{15}); ++i) {
    lfo[i] = lfo[n - 1];
    filter_level[i] = filter_level[n - 1];
  }

  std::array<float, kRenderSpan + 15> inc1, leak1, inc2, leak2;
  const bool vibrato = s.vibrato_cents != 0.0f;
  if (vibrato) {
    const VibratoPitch pitch[2] = {{12.0f * static_cast<float>(s.osc1_octave) + note_, s.osc1_detune_cents, osc1_.rate},
                                   {12.0f * static_cast<float>(s.osc2_octave) + note_, s.osc2_detune_cents, osc2_.rate}};
    float* const increment[2] = {inc1.data(), inc2.data()};
    float* const leak[2] = {leak1.data(), leak2.data()};
    switch (kernel_path_) {
      case KernelPath::Avx512:
        tune_avx512(lfo.data(), n, s.vibrato_cents, pitch, increment, leak);
        break;
      case KernelPath::Avx2:
        tune_avx2(lfo.data(), n, s.vibrato_cents, pitch, increment, leak);
        break;
      case KernelPath::Sse2:
        tune_sse2(lfo.data(), n, s.vibrato_cents, pitch, increment, leak);
        break;
    }
    osc1_note_ = osc2_note_ = __builtin_nanf("");
  } else {
    // ±0 vibrato: the note stands, so does its exact increment.
    hold_pitch(osc1_, osc1_note_, s.osc1_octave, s.osc1_detune_cents);
    hold_pitch(osc2_, osc2_note_, s.osc2_octave, s.osc2_detune_cents);
  }

  std::array<float, kRenderSpan + 3> a1, a2, a3;
  tune_filter(filter_level.data(), n, a1.data(), a2.data(), a3.data());

  // The audio state is held in locals: the output stores could otherwise
  // alias it and force a reload every frame.
  BandlimitedOscillator osc1 = osc1_, osc2 = osc2_;
  filter::Svf32 svf = filter_;
  WhiteNoiseNode noise = noise_;
  const float gain = voice_gain_;
  const float level1 = s.osc1_level, level2 = s.osc2_level, noise_level = s.noise_level;
  // The shapes are chosen once for the span's loop.
  const auto frames_as = [&]<OscillatorShape Shape1, OscillatorShape Shape2>() {
    for (std::size_t i = 0; i < n; ++i) {
      if (vibrato) {
        osc1.increment = inc1[i];
        osc1.leak = leak1[i];
        osc2.increment = inc2[i];
        osc2.leak = leak2[i];
      }
      const float o1 = osc1.template next_sample_as<Shape1>() * level1;
      const float o2 = osc2.template next_sample_as<Shape2>() * level2;
      const float mix = noise.step(noise_level) + o2 + o1;
      svf.a1 = a1[i];
      svf.a2 = a2[i];
      svf.a3 = a3[i];
      const float y = svf.tick(mix).low;
      float out = amp_level[i] * y * gain;
      out *= fade_gain[i];
      left[i] += out;
      right[i] += out;
    }
  };
  const auto with_second = [&]<OscillatorShape Shape1>() {
    switch (osc2.shape) {
      case OscillatorShape::Sine:
        return frames_as.template operator()<Shape1, OscillatorShape::Sine>();
      case OscillatorShape::Saw:
        return frames_as.template operator()<Shape1, OscillatorShape::Saw>();
      case OscillatorShape::Pulse:
        return frames_as.template operator()<Shape1, OscillatorShape::Pulse>();
      case OscillatorShape::Triangle:
        return frames_as.template operator()<Shape1, OscillatorShape::Triangle>();
    }
  };
  switch (osc1.shape) {
    case OscillatorShape::Sine:
      with_second.template operator()<OscillatorShape::Sine>();
      break;
    case OscillatorShape::Saw:
      with_second.template operator()<OscillatorShape::Saw>();
      break;
    case OscillatorShape::Pulse:
      with_second.template operator()<OscillatorShape::Pulse>();
      break;
    case OscillatorShape::Triangle:
      with_second.template operator()<OscillatorShape::Triangle>();
      break;
  }
  osc1_ = osc1;
  osc2_ = osc2;
  filter_ = svf;
  noise_ = noise;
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
  // Four frames at a time; the level is padded past n with its last frame,
  // which changes nothing here.
  const std::size_t whole = (n + 3) & ~std::size_t{3};
  fast_sine::i32x4 differ{};
  const fast_sine::i32x4 last = fast_sine::i32x4{} + std::bit_cast<std::int32_t>(cutoff_octaves_);
  for (std::size_t at = 0; at < whole; at += 4) {
    const f32x4 x = base + s.filter_env_octaves * fast_sine::load(level + at);
    fast_sine::store(&octaves[at], x);
    differ |= std::bit_cast<fast_sine::i32x4>(x) != last;
  }
  const bool moves = (differ[0] | differ[1] | differ[2] | differ[3]) != 0;
  if (!moves) {
    for (std::size_t at = 0; at < whole; at += 4) {
      fast_sine::store(a1 + at, fast_sine::splat(filter_.a1));
      fast_sine::store(a2 + at, fast_sine::splat(filter_.a2));
      fast_sine::store(a3 + at, fast_sine::splat(filter_.a3));
    }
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

bool SubtractiveVoice::use_kernel_path(KernelPath path) noexcept {
  if (!kernel_path_supported(path)) return false;
  kernel_path_ = path;
  return true;
}

SubtractiveInstrument::SubtractiveInstrument(std::uint64_t polyphony, const SubtractiveSettings& settings, float rate)
    : ModelFrame(polyphony, synth_model::clamp_settings_for_rate(settings, model_rate(rate)), rate,
                 [](std::size_t index, const SubtractiveSettings& s, float r) { return SubtractiveVoice(index, s, r); }) {}

}  // namespace corvina::synth
