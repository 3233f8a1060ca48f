/*
 * Computes oscillator frequencies in binary32 and binary64, keeping the last exp2 result in a
 * cache the caller owns. The binary32 functions go through the inline law in the header, and both
 * binary64 overloads meet in one template that differs only in the control type. A cache holds one
 * pitch at a time, so alternating pitches on the same cache stays correct but recomputes at each
 * change.
 */
#include "synth/tuning.hpp"

#include <bit>
#include <cmath>

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"
#include "synth/unit_wrap.hpp"

namespace corvina::synth {

namespace {
// min(192, max(-192, x)) with a NaN passing through.
template <class T>
T clamp_semitones(T x) noexcept {
  if (x < T(-192)) return T(-192);
  if (x > T(192)) return T(192);
  return x;
}

double wide(double x) noexcept { return x; }
double wide(float x) noexcept { return static_cast<double>(x); }

template <class C>
double frequency64(TuningCache64& cache, std::span<const double> inputs, std::span<const C> controls) noexcept {
  sync::ensure(inputs.size() >= 3 && controls.size() >= 3, "internal error: entered unreachable code: tuning ports");
  // The clamp precedes the division by 12, so a non-NaN x lies in ±16. Transpose 12 with no other
  // shift gives x = 1 and a ratio of 2.
  const double x = clamp_semitones(wide(controls[2]) / 100.0 + (inputs[1] + wide(controls[1]))) / 12.0;
  const std::uint64_t key = std::bit_cast<std::uint64_t>(x);
  // Comparing bits lets a repeated NaN hit the cache, where a floating comparison would recompute
  // it every time.
  if (key != cache.key) {
    cache.key = key;
    cache.ratio = std::exp2(x);
  }
  // The fma rounds the last multiply and the offset together, once.
  return std::fma(wide(controls[0]) * inputs[0], cache.ratio, inputs[2]);
}
}  // namespace

float tuning_law::frequency_hz(TuningCache32& cache, std::span<const float> inputs,
                               std::span<const float> controls) noexcept {
  sync::ensure(inputs.size() >= 3 && controls.size() >= 3, "internal error: entered unreachable code: tuning ports");
  return frequency_of(cache, inputs[0], inputs[1], inputs[2], controls[0], controls[1], controls[2]);
}

double binary64_tuning::frequency_hz(TuningCache64& cache, std::span<const double> inputs,
                                     std::span<const double> controls) noexcept {
  return frequency64(cache, inputs, controls);
}

double binary64_tuning::frequency_hz(TuningCache64& cache, std::span<const double> inputs,
                                     std::span<const float> controls) noexcept {
  return frequency64(cache, inputs, controls);
}

float tuning_law::clamped_frequency_hz(TuningCache32& cache, std::span<const float> inputs,
                                       std::span<const float> controls, float rate) noexcept {
  // At 48000 Hz the limit is 21600 Hz on either side of zero.
  const float limit = 0.45f * rate;
  return sync::clamp_keep_nan(frequency_hz(cache, inputs, controls), -limit, limit);
}

double point_phase::start(double start) noexcept { return std::isfinite(start) ? wrap_unit(start) : 0.0; }

}  // namespace corvina::synth
