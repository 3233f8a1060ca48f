#include "synth/instruments/models/fm.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "sync/float_rules.hpp"
#include "synth/instruments/models/fast_sine.hpp"
#include "synth/instruments/models/fm_kernels.hpp"
#include "synth/instruments/models/pitch_law.hpp"

namespace corvina::synth {

namespace {

using sync::finite_or_clamp;

constexpr std::uint8_t bit(int j) { return static_cast<std::uint8_t>(1u << j); }

// Operator 3 always feeds itself back; only higher operators modulate lower ones.
constexpr std::array<FmAlgorithmRow, kFmAlgorithmCount> kAlgorithms{{
    {{bit(1), bit(2), bit(3), 0}, {true, false, false, false}},                  // 3→2→1→0
    {{static_cast<std::uint8_t>(bit(1) | bit(2)), 0, bit(3), 0}, {true, false, false, false}},  // 3→2; 2,1→0
    {{bit(1), 0, bit(3), 0}, {true, false, true, false}},                        // 3→2; 1→0
    {{static_cast<std::uint8_t>(bit(1) | bit(2) | bit(3)), 0, 0, 0}, {true, false, false, false}},  // 1,2,3→0
    {{0, 0, bit(3), 0}, {true, true, true, false}},                              // 3→2
    {{0, 0, 0, 0}, {true, true, true, true}},                                    // four sines
}};

float envelope_rate(float rate) noexcept {
  if (!std::isfinite(rate)) return 48000.0f;
  return rate < 8000.0f ? 8000.0f : rate;
}

}  // namespace

const FmAlgorithmRow& fm_algorithm_row(std::uint8_t algorithm) noexcept {
  return kAlgorithms[algorithm < kFmAlgorithmCount ? algorithm : 0];
}

FmSettings FmSettings::sanitized() const noexcept {
  FmSettings out;
  for (std::size_t k = 0; k < 4; ++k) {
    const FmOperatorSettings& in = operators[k];
    FmOperatorSettings& op = out.operators[k];
    op.attack_ms = finite_or_clamp(in.attack_ms, 5.0f, 0.5f, 20000.0f);
    op.decay_ms = finite_or_clamp(in.decay_ms, 150.0f, 1.0f, 20000.0f);
    op.sustain = finite_or_clamp(in.sustain, 0.7f, 0.0f, 1.0f);
    op.release_ms = finite_or_clamp(in.release_ms, 250.0f, 2.0f, 30000.0f);
    op.ratio = finite_or_clamp(in.ratio, 1.0f, 0.25f, 16.0f);
    op.detune_cents = finite_or_clamp(in.detune_cents, 0.0f, -100.0f, 100.0f);
    op.level = finite_or_clamp(in.level, 1.0f, 0.0f, 1.0f);
    op.velocity_sensitivity = finite_or_clamp(in.velocity_sensitivity, 0.0f, 0.0f, 1.0f);
  }
  out.feedback = finite_or_clamp(feedback, 0.0f, 0.0f, 1.0f);
  out.gain = finite_or_clamp(gain, 1.0f, 0.0f, 4.0f);
  out.algorithm = algorithm < kFmAlgorithmCount ? algorithm : 0;
  return out;
}

FmVoice::FmVoice(const FmSettings& settings, float rate) noexcept : rate_(rate), kernel_path_(default_kernel_path()) {
  const float env_rate = envelope_rate(rate);
  for (std::size_t k = 0; k < 4; ++k) {
    const auto& op = settings.operators[k];
    envelopes_[k].configure(env_rate, op.attack_ms, op.decay_ms, op.sustain, op.release_ms);
    envelopes_[k].clear();
  }
  fade_.coefficient = VoiceFade::coefficient_for(rate);
  apply_settings(settings);
}

void FmVoice::apply_settings(const FmSettings& settings) noexcept {
  settings_ = settings;
  for (std::size_t k = 0; k < 4; ++k) {
    const auto& op = settings.operators[k];
    envelopes_[k].configure(envelopes_[k].rate, op.attack_ms, op.decay_ms, op.sustain, op.release_ms);
  }
  const FmAlgorithmRow& row = fm_algorithm_row(settings.algorithm);
  modulation_mask_ = row.modulation_masks;
  carrier_ = row.carriers;
  int carriers = 0;
  for (bool c : carrier_) carriers += c ? 1 : 0;
  carrier_normalisation_ = 1.0f / static_cast<float>(carriers);
  feedback_amount_ = settings.feedback * std::numbers::pi_v<float>;
  recompute_pitch_and_levels();
}

void FmVoice::recompute_pitch_and_levels() noexcept {
  const double f = pitch_law::frequency(note_);
  const double limit = 0.45 * static_cast<double>(rate_);
  for (std::size_t k = 0; k < 4; ++k) {
    const auto& op = settings_.operators[k];
    double op_frequency = f * static_cast<double>(op.ratio) * pitch_law::detune_factor(op.detune_cents);
    if (!std::isfinite(op_frequency) || op_frequency > limit) op_frequency = limit;
    increment_[k] = op_frequency / static_cast<double>(rate_);
    amplitude_[k] = op.level * (1.0f - op.velocity_sensitivity + op.velocity_sensitivity * velocity_);
  }
}

bool FmVoice::sounding() const noexcept {
  for (std::size_t k = 0; k < 4; ++k) {
    if (carrier_[k] && !envelopes_[k].idle()) return true;
  }
  return false;
}

bool FmVoice::released() const noexcept {
  if (!sounding()) return false;
  for (std::size_t k = 0; k < 4; ++k) {
    if (carrier_[k] && envelopes_[k].held()) return false;
  }
  return true;
}

void FmVoice::start(std::uint8_t key, float cents, float velocity) noexcept {
  if (fade_.active) {
    for (auto& e : envelopes_) e.level = 0.0f;
    feedback_history_ = {};
    fade_.clear();
  }
  note_ = pitch_law::note_number(static_cast<float>(key), cents);
  velocity_ = pitch_law::velocity(velocity);
  voice_gain_ = velocity_ * velocity_;
  recompute_pitch_and_levels();
  for (auto& e : envelopes_) e.trigger();
}

void FmVoice::release() noexcept {
  for (auto& e : envelopes_) e.release();
}

void FmVoice::silence() noexcept {
  for (auto& e : envelopes_) e.clear();
  feedback_history_ = {};
}

void FmVoice::reset() noexcept {
  silence();
  fade_.clear();
  phase_ = {};
  note_ = 60.0f;
  velocity_ = 0.0f;
  voice_gain_ = 0.0f;
  recompute_pitch_and_levels();
}

// The envelopes and the fade run first over a span, so that the frame loop
// for one routing row (known at compile time, so the modulation sums and the
// carrier mix are straight-line code) does only the operators' arithmetic.
template <std::uint8_t Algorithm>
std::size_t FmVoice::render_span(float* left, float* right, std::size_t frames) noexcept {
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  constexpr const FmAlgorithmRow& row = kAlgorithms[Algorithm];
  std::array<std::array<float, kRenderSpan>, 4> levels;
  std::array<float, kRenderSpan> fade;
  std::size_t n = 0;
  bool faded_out = false;
  while (n < frames && sounding()) {
    if (!fade_.active && envelopes_[0].settled() && envelopes_[1].settled() && envelopes_[2].settled() &&
        envelopes_[3].settled()) {
      // A held note at rest: the rest of the span repeats these levels.
      for (std::size_t k = 0; k < 4; ++k) std::fill(levels[k].begin() + n, levels[k].begin() + frames, envelopes_[k].settled_level());
      std::fill(fade.begin() + n, fade.begin() + frames, 1.0f);
      n = frames;
      break;
    }
#pragma GCC unroll 4
    for (std::size_t k = 0; k < 4; ++k) levels[k][n] = envelopes_[k].next_level();
    float g = 1.0f;  // 1 while no fade runs: multiplying by it keeps every bit
    if (fade_.apply(g)) {
      for (auto& e : envelopes_) e.clear();
      faded_out = true;
    }
    fade[n] = g;
    ++n;
  }
  // Operator by operator over the span: each frame's phase first, then
  // operator 3 (frame by frame while its feedback is on: it reads its own last
  // two outputs), then 2, 1 and 0 many frames at a time, since an operator
  // only reads higher ones. Every frame does the arithmetic of a frame-major
  // loop, in its order, so the bits are the same.
  alignas(32) std::array<std::array<double, kRenderSpan>, 4> phases;
  alignas(32) std::array<std::array<float, kRenderSpan>, 4> out;
  alignas(32) std::array<float, kRenderSpan> modulation{};
  // The four phase chains side by side, so that they overlap in time.
  std::array<double, 4> phase = phase_;
  const std::array<double, 4> increment = increment_;
  for (std::size_t i = 0; i < n; ++i) {
#pragma GCC unroll 4
    for (std::size_t k = 0; k < 4; ++k) {
      phases[k][i] = phase[k];
      double next = phase[k] + increment[k];
      if (next >= 1.0) next -= 1.0;
      phase[k] = next;
    }
  }
  float history0 = feedback_history_[0], history1 = feedback_history_[1];
  const float feedback = feedback_amount_ / 2.0f;
  if (feedback != 0.0f) {
    for (std::size_t i = 0; i < n; ++i) {
      const float m = feedback * (history0 + history1);
      const float o = static_cast<float>(fast_sine::sin(kTwoPi * phases[3][i] + static_cast<double>(m))) *
                      levels[3][i] * amplitude_[3];
      out[3][i] = o;
      history1 = history0;
      history0 = o;
    }
  } else {
    // 0 times a finite history is ±0, and adding ±0 to 2π·phase ≥ 0 gives
    // the same sum as adding +0.
    std::fill(modulation.begin(), modulation.begin() + n, 0.0f);
    fm_operator_frames(kernel_path_, phases[3].data(), modulation.data(), levels[3].data(), amplitude_[3],
                       out[3].data(), n);
    if (n >= 2) {
      history0 = out[3][n - 1];
      history1 = out[3][n - 2];
    } else if (n == 1) {
      history1 = history0;
      history0 = out[3][0];
    }
  }
#pragma GCC unroll 3
  for (int k = 2; k >= 0; --k) {
    if (row.modulation_masks[k] != 0) {
      for (std::size_t i = 0; i < n; ++i) {
        float sum = 0.0f;
#pragma GCC unroll 3
        for (int j = k + 1; j < 4; ++j) {
          if (row.modulation_masks[k] & (1u << j)) sum += out[j][i];
        }
        modulation[i] = 8.0f * sum;
      }
    } else {
      std::fill(modulation.begin(), modulation.begin() + n, 0.0f);
    }
    fm_operator_frames(kernel_path_, phases[k].data(), modulation.data(), levels[k].data(), amplitude_[k],
                       out[k].data(), n);
  }
  const float mix = carrier_normalisation_, gain = voice_gain_;
  for (std::size_t i = 0; i < n; ++i) {
    float s = 0.0f;
#pragma GCC unroll 4
    for (std::size_t k = 0; k < 4; ++k) {
      if (row.carriers[k]) s += out[k][i];
    }
    s = s * mix * gain;
    s *= fade[i];
    left[i] += s;
    right[i] += s;
  }
  phase_ = phase;
  feedback_history_ = {history0, history1};
  if (faded_out) feedback_history_ = {};
  return n;
}

template <std::uint8_t Algorithm>
void FmVoice::render_frames(float* left, float* right, std::size_t frames) noexcept {
  while (frames > 0 && sounding()) {
    const std::size_t c = frames < kRenderSpan ? frames : kRenderSpan;
    if (render_span<Algorithm>(left, right, c) < c) return;
    left += c;
    right += c;
    frames -= c;
  }
}

void FmVoice::render(float* left, float* right, std::size_t frames) noexcept {
  static_assert(kFmAlgorithmCount == 6, "one render path per routing row");
  switch (settings_.algorithm) {
    case 1:
      return render_frames<1>(left, right, frames);
    case 2:
      return render_frames<2>(left, right, frames);
    case 3:
      return render_frames<3>(left, right, frames);
    case 4:
      return render_frames<4>(left, right, frames);
    case 5:
      return render_frames<5>(left, right, frames);
    default:  // sanitised settings hold 0..5; anything else plays as 0
      return render_frames<0>(left, right, frames);
  }
}

bool FmVoice::use_kernel_path(KernelPath path) noexcept {
  if (!kernel_path_supported(path)) return false;
  kernel_path_ = path;
  return true;
}

}  // namespace corvina::synth
