/*
 * Runs a chorus and a phaser one sample at a time, with separate left and right channel states
 * that receive the same parameters and so modulate in step. The outer states narrow incoming
 * values to float, compare them bit for bit with the last applied set, and touch the channels only
 * on a change. A chorus channel writes its input into a ring, then averages several interpolated
 * reads at moving delays. A phaser channel passes its input through a chain of allpass stages
 * whose shared coefficients are recomputed for each sample.
 */
#include "fx/modulation/chorus_phaser.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "fx/flush.hpp"
#include "sync/saturating.hpp"

namespace corvina::fx {
namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

// NaN fails both comparisons and passes through unchanged, so callers that cannot accept NaN must
// catch it themselves.
float clampf(float v, float lo, float hi) noexcept { return v < lo ? lo : (v > hi ? hi : v); }
float or_default(double v, float def) noexcept { return std::isfinite(v) ? static_cast<float>(v) : def; }

// Per-sample smoothing coefficient for a time constant. 0.025 s at 48000 Hz is 1200 samples and
// gives about 0.00083. A time that is practically zero gives 1, which reaches the target in one
// step.
float one_pole(float seconds, float rate) noexcept {
  const float samples = seconds * (rate > 1.0f ? rate : 1.0f);
  if (!(samples > 0x1p-23f)) return 1.0f;
  return 1.0f - std::exp(-1.0f / samples);
}

// Comparing bits lets a repeated NaN count as unchanged, which == would never do.
bool same_bits(const float* a, const float* b, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  }
  return true;
}

}  // namespace

// At 48000 Hz this is 2880 + 8 = 2888 frames. The limit keeps the byte count of both channels, 8
// bytes per frame, within 64 bits. Zero reports failure to processor_layout.
std::uint64_t chorus_history_frames(float sample_rate) noexcept {
  const std::uint64_t c = sync::sat_cast<std::uint64_t>(std::ceil(60.0f * sample_rate / 1000.0f));
  if (c > (std::uint64_t{1} << 61) - 1 - 8) return 0;
  return c + 8;
}

ChorusChannel::ChorusChannel(std::uint64_t frames, float sample_rate, const ChorusValues& initial)
    : history(frames, 0.0f), rate(sample_rate) {
  depth_coeff = one_pole(0.025f, rate);
  mix_coeff = one_pole(0.015f, rate);
  // Sets only the targets of depth and mix. Copying them afterwards makes a new channel start at
  // its settings instead of gliding from the defaults.
  apply_parameters(initial);
  depth = depth_target;
  mix = mix_target;
}

void ChorusChannel::apply_parameters(const ChorusValues& v) noexcept {
  const float n = or_default(v[0], 3.0f);
  // Fractions are cut off, so 2.9 gives two voices.
  voices = n < 1.0f ? 1u : (n > 4.0f ? 4u : static_cast<std::uint32_t>(n));
  lfo_rate = clampf(or_default(v[1], 0.8f), 0.01f, 16.0f);
  depth_target = clampf(or_default(v[2], 0.5f), 0.0f, 1.0f);
  spread = clampf(or_default(v[3], 0.7f), 0.0f, 1.0f);
  mix_target = clampf(or_default(v[4], 0.35f), 0.0f, 1.0f);
  base_delay = clampf(or_default(v[5], 14.0f), 1.0f, 30.0f);
  excursion = clampf(or_default(v[6], 6.0f), 0.0f, 12.0f);
}

float ChorusChannel::process(float x) noexcept {
  const std::uint64_t len = history.size();
  // Keeps a running count of nonzero samples in the ring, so is_silent needs no scan. The sample
  // about to be replaced must be read before the write below.
  nonzero = nonzero + (x != 0.0f ? 1u : 0u) - (history[write_pos] != 0.0f ? 1u : 0u);
  history[write_pos] = x;
  depth += (depth_target - depth) * depth_coeff;
  const float n_voices = static_cast<float>(voices);
  const float hi = static_cast<float>(len) - 4.0f;
  // Taps lie 1 .. L - 2 frames back.
  auto back = [&](std::uint64_t frames) { return history[ring_back(write_pos, frames, len)]; };
  float sum = 0.0f;
  for (std::uint32_t i = 0; i < voices; ++i) {
    // Each further voice sits 27% of the base delay later: a base of 14 ms gives 14, 17.78 and
    // 21.56 ms. Spread fans the voices' sine phases out, and at 0 they all move together.
    const float base = (1.0f + 0.27f * static_cast<float>(i)) * base_delay;
    const float m = std::sin(phase + static_cast<float>(i) * spread * kTwoPi / n_voices);
    float delay = (m * excursion * depth + base) * rate / 1000.0f;
    // Long settings can exceed the ring: four voices, 30 ms base and 12 ms excursion reach 66.3
    // ms, or about 3182 frames at 48000 Hz, and are held at 2884. clampf lets NaN through, which
    // the negated test below turns into 2.
    delay = clampf(delay, 2.0f, hi);
    if (!(delay >= 2.0f)) delay = 2.0f;  // keeps every tap inside the ring
    const std::uint64_t n = sync::sat_cast<std::uint64_t>(std::floor(delay));
    const float t = delay - static_cast<float>(n);
    const float y0 = back(n - 1), y1 = back(n), y2 = back(n + 1), y3 = back(n + 2);
    // Cubic through four neighbours that yields y1 at t = 0 and y2 at t = 1, so a moving delay
    // crosses whole frames without a jump. A delay of 672.25 reads frames 671 to 674 back with t =
    // 0.25.
    sum += y1 + t * (0.5f * (y2 - y0)) + t * t * (y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3) +
           t * t * t * (0.5f * (y3 - y0) + 1.5f * (y1 - y2));
  }
  write_pos = ring_next(write_pos, len);
  const float wet = sum / n_voices;
  phase = std::fmod(phase + kTwoPi * lfo_rate / rate, kTwoPi);
  if (phase < 0.0f) phase += kTwoPi;
  mix += (mix_target - mix) * mix_coeff;
  return wet * mix + x * (1.0f - mix);
}

void ChorusChannel::reset() noexcept {
  for (float& s : history) s = 0.0f;
  // Must be cleared together with the history, or is_silent would keep reporting sound.
  nonzero = 0;
  write_pos = 0;
  phase = 0.0f;
  if (std::isfinite(depth_target)) depth = depth_target;
  if (std::isfinite(mix_target)) mix = mix_target;
}

ChorusState::ChorusState(std::uint64_t frames, float rate, const ChorusValues& initial)
    : left(frames, rate, initial), right(frames, rate, initial) {
  for (std::size_t i = 0; i < 7; ++i) applied[i] = static_cast<float>(initial[i]);
}

void ChorusState::apply_parameters(const ChorusValues& values) noexcept {
  std::array<float, 7> narrow{};
  for (std::size_t i = 0; i < 7; ++i) narrow[i] = static_cast<float>(values[i]);
  if (same_bits(narrow.data(), applied.data(), 7)) return;
  applied = narrow;
  ChorusValues whole{};
  for (std::size_t i = 0; i < 7; ++i) whole[i] = narrow[i];
  // A negative count saturates to 0, which counts as one voice.
  whole[0] = static_cast<double>(sync::sat_cast<std::uint32_t>(narrow[0]));
  left.apply_parameters(whole);
  right.apply_parameters(whole);
}

PhaserChannel::PhaserChannel(std::uint32_t n, float sample_rate, const PhaserValues& initial)
    : x1(n, 0.0f), x2(n, 0.0f), y1(n, 0.0f), y2(n, 0.0f), stages(n), rate(sample_rate) {
  take({static_cast<float>(initial[0]), static_cast<float>(initial[1]), static_cast<float>(initial[2]),
        static_cast<float>(initial[3])});
}

void PhaserChannel::take(const std::array<float, 4>& v) noexcept {
  lfo_rate = v[0];
  depth = clampf(v[1], 0.0f, 1.0f);
  feedback = clampf(v[2], -0.95f, 0.95f);
  dry_wet = clampf(v[3], 0.0f, 1.0f);
}

float PhaserChannel::process(float x) noexcept {
  const float s = std::sin(angle);
  // The sweep is centred on 1100 Hz and depth sets its width: 1 covers 200 to 2000 Hz, 0.8 covers
  // 380 to 1820 Hz, and 0 stays at 1100 Hz.
  const float w = (0.5f * s + 0.5f) * depth + (1.0f - depth) * 0.5f;
  const float f = 200.0f + 1800.0f * w;
  const float omega = kTwoPi * f / rate;
  const float alpha = std::sin(omega) / 2.0f;
  const float a = (1.0f - alpha) / (1.0f + alpha);
  const float c = 2.0f * std::cos(omega) / (1.0f + alpha);
  float u = x;
  for (std::uint32_t k = 0; k < stages; ++k) {
    // Second-order allpass: the feedforward coefficients are the feedback ones in reverse, so
    // phase shifts while level stays even. The older memories must be shifted before the newer
    // ones are overwritten.
    const float y = flush_tiny(a * (u - y2[k]) - c * (x1[k] - y1[k]) + x2[k]);
    x2[k] = x1[k];
    x1[k] = u;
    y2[k] = y1[k];
    y1[k] = y;
    u = y;
  }
  angle += kTwoPi * lfo_rate / rate;
  if (angle > kTwoPi) angle -= kTwoPi;
  const float wet = u + 0.3f * feedback * x;
  return wet * dry_wet + (1.0f - dry_wet) * x;
}

void PhaserChannel::reset() noexcept {
  for (auto* v : {&x1, &x2, &y1, &y2}) {
    for (float& s : *v) s = 0.0f;
  }
  // Angle 0 restarts the sweep at its 1100 Hz centre, whatever the depth.
  angle = 0.0f;
}

bool PhaserChannel::is_silent() const noexcept {
  for (const auto* v : {&x1, &x2, &y1, &y2}) {
    for (float s : *v) {
      if (s != 0.0f) return false;  // NaN counts as sound
    }
  }
  return true;
}

PhaserState::PhaserState(std::uint32_t stages, float rate, const PhaserValues& initial)
    : left(stages, rate, initial), right(stages, rate, initial) {
  for (std::size_t i = 0; i < 4; ++i) applied[i] = static_cast<float>(initial[i]);
}

void PhaserState::apply_parameters(const PhaserValues& values) noexcept {
  std::array<float, 4> narrow{};
  for (std::size_t i = 0; i < 4; ++i) narrow[i] = static_cast<float>(values[i]);
  if (same_bits(narrow.data(), applied.data(), 4)) return;
  applied = narrow;
  left.take(narrow);
  right.take(narrow);
}

}  // namespace corvina::fx
