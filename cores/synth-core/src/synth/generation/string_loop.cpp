/*
 * Tunes a recirculating delay line to a pitch and feeds it shaped noise. The constructor sizes the
 * buffers for the lowest frequency, retune() turns frequency, damping and decay time into delay,
 * allpass coefficient and gain, and excite() retunes before adding a burst just behind the write
 * index, where the next steps read it. A changed control has no effect on the coefficients until
 * retune() runs.
 */
#include "synth/generation/string_loop.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"

namespace corvina::synth {

namespace {

constexpr float kPi = std::numbers::pi_v<float>;

float loop_rate(float rate) noexcept {
  if (!std::isfinite(rate)) return 48000.0f;
  return std::clamp(rate, 8000.0f, 384000.0f);
}

// Takes the rate already clamped: at 8000 or more the upper bound is at least 1000, so the bounds
// stay in order.
float loop_lowest(float lowest, float rate) noexcept {
  if (!std::isfinite(lowest)) lowest = 20.0f;
  return std::clamp(lowest, 5.0f, rate / 8.0f);
}

// One period of the lowest frequency plus one percent and 8 samples: 48000 Hz and 20 Hz give 2424
// + 8 = 2432.
std::size_t loop_length(float rate, float lowest) noexcept {
  return static_cast<std::size_t>(std::ceil(1.01f * rate / lowest)) + 8;
}

// Zero maps to zero for good, which is why a seed of 0 is replaced before it gets here.
std::uint32_t xorshift32(std::uint32_t x) noexcept {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// Maps 0 to -1, 32768 to 0 and 65535 to just under 1.
float noise_value(std::uint32_t half) noexcept { return static_cast<float>(half) * (1.0f / 32768.0f) - 1.0f; }

}  // namespace

StringLoop::StringLoop(std::uint32_t seed, float rate, float lowest_hz)
    : rate_(loop_rate(rate)),
      lowest_(loop_lowest(lowest_hz, rate_)),
      energy_coefficient_(1.0f - std::exp(-1.0f / (0.02f * rate_))),
      noise_(seed == 0 ? kStringLoopDefaultSeed : seed),
      seed_(noise_) {
  const std::size_t n = loop_length(rate_, lowest_);
  loop_.assign(n, 0.0f);
  excitation_.assign(n, 0.0f);
  frequency = std::min(rate_ / 8.0f, std::max(lowest_, 220.0f));
  retune();
}

// Magnitude of the damping lowpass and the DC blocker together at
// x = sin²(w/2).
static float loop_magnitude(float x, float d, float g, float h, float a) noexcept {
  return (1.0f - d) / std::sqrt((1.0f - d) * (1.0f - d) + 4.0f * d * x) * 2.0f * g * std::sqrt(x) /
         std::sqrt(h * h + 4.0f * a * x);
}

void StringLoop::retune() noexcept {
  const float F = frequency;
  const float R = rate_;
  const float P = R / F;
  const float w = 2.0f * kPi * F / R;
  const float sw = std::sin(w / 2.0f);
  const float s2 = sw * sw;
  const float h = 0.01f * w;
  const float a = 1.0f - h;
  const float d = damping;
  dc_pole_ = a;
  dc_gain_ = (a + 1.0f) / 2.0f;

  // The lowpass's own delay in samples at the fundamental, taken off the period below.
  const float lp_delay = d > 1e-6f ? std::atan2(d * std::sin(w), 1.0f - d * std::cos(w)) / w : 0.0f;
  // The DC blocker leads in phase: its advance is added back.
  const float D = P - lp_delay + ((kPi - w) / 2.0f - std::atan2(a * std::sin(w), 2.0f * a * s2 + h)) / w;
  // Subtracting 0.2 keeps the fraction f between about 0.2 and 1.2: a D of 100.1 gives delay 99
  // and f 1.1. The clamp acts when the minimum delay of 2 takes over.
  delay_ = std::max(std::floor(D - 0.2f), 2.0f);
  const float f = std::clamp(D - delay_, 0.05f, 1.95f);
  const float den = std::sin(w * (1.0f + f) / 2.0f);
  // Gives the allpass a delay of f samples at the fundamental; the fallback is the limit for low
  // frequencies.
  allpass_c_ = std::fabs(den) <= 1e-9f ? (1.0f - f) / (1.0f + f) : std::sin(w * (1.0f - f) / 2.0f) / den;

  // The gain per period that loses 60 dB over the decay time: 220 Hz for 2.5 s is 550 periods, so
  // about 0.9875.
  const float target = std::pow(10.0f, -3.0f / (F * decay_seconds));
  const float g1 = target / std::max(loop_magnitude(s2, d, dc_gain_, h, a), 0.25f);
  const float x_peak = d > 1e-6f ? std::clamp((1.0f - d) * h / (4.0f * std::sqrt(d * a)), s2, 1.0f) : 1.0f;
  const float g2 = 0.999999f / std::max(loop_magnitude(x_peak, d, dc_gain_, h, a), 0.25f);
  const float g3 = std::sqrt(P * h + 1.0f) * 0.999999f;
  // A NaN g1 gives way to g2, and if both are NaN, g3 alone sets the gain.
  float gain = std::isnan(g1) ? g2 : std::min(g1, g2);
  if (std::isnan(gain)) gain = g3;
  loop_gain_ = std::min(gain, g3);
}

// Tuning is kept, and the noise returns to its seed, so the next pluck repeats the same noise.
void StringLoop::reset() noexcept {
  std::fill(loop_.begin(), loop_.end(), 0.0f);
  std::fill(excitation_.begin(), excitation_.end(), 0.0f);
  write_ = 0;
  lp_ = dc_prev_in_ = dc_prev_out_ = ap_prev_in_ = ap_prev_out_ = 0.0f;
  energy_ = 0.0f;
  noise_ = seed_;
}

void StringLoop::reseed(std::uint32_t seed) noexcept {
  seed_ = seed == 0 ? kStringLoopDefaultSeed : seed;
  noise_ = seed_;
}

void StringLoop::excite(float frequency_hz, float amplitude, float brightness, float pick_position) noexcept {
  using sync::finite_or_clamp;
  frequency = finite_or_clamp(frequency_hz, 220.0f, lowest_, rate_ / 8.0f);
  amplitude = finite_or_clamp(amplitude, 1.0f, 0.0f, 1.0f);
  brightness = finite_or_clamp(brightness, 0.8f, 0.0f, 1.0f);
  pick_position = finite_or_clamp(pick_position, 0.2f, 0.0f, 1.0f);
  // Must come before delay_ is read, as the burst is one delay long.
  retune();
  const std::uint64_t L = loop_.size();
  const std::uint64_t B = static_cast<std::uint64_t>(delay_);
  sync::ensure(B <= excitation_.size(), "string excitation is longer than its buffer");

  float sum = 0.0f;
  for (std::uint64_t n = 0; n < B; n += 2) {
    noise_ = xorshift32(noise_);
    excitation_[n] = noise_value(noise_ & 0xFFFFu);
    if (n + 1 < B) excitation_[n + 1] = noise_value(noise_ >> 16);
  }
  for (std::uint64_t n = 0; n < B; ++n) sum += excitation_[n];
  const float mean = sum / static_cast<float>(B);

  const float cutoff = 200.0f * std::pow(0.45f * rate_ / 200.0f, brightness);
  const float alpha = 1.0f - std::exp(-2.0f * kPi * cutoff / rate_);
  std::uint64_t k = static_cast<std::uint64_t>(std::round(rate_ / frequency * pick_position));
  // With k at 0 each value would cancel itself and the burst would be silent. B is at least 2, so
  // B - 1 is a valid upper limit.
  if (k == 0) k = 1;
  if (k > B - 1) k = B - 1;

  // Adding 2L keeps the unsigned difference from wrapping below zero.
  const std::uint64_t p = (2 * L + write_ - B) % L;
  float y = 0.0f;
  float power = 0.0f;
  for (std::uint64_t n = 0; n < B; ++n) {
    y = (excitation_[n] - mean) * alpha + y * (1.0f - alpha);
    // Written back so that the comb below subtracts filtered values.
    excitation_[n] = y;
    const float v = (y - (n >= k ? excitation_[n - k] : 0.0f)) * amplitude;
    // Added, not stored, so a string still ringing carries on under the new pluck.
    loop_[(p + n) % L] += v;
    power += v * v;
  }
  const float burst = power / static_cast<float>(B);
  energy_ = std::isnan(energy_) ? burst : std::max(energy_, burst);
}

}  // namespace corvina::synth
