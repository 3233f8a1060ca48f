/*
 * Turns a base frequency, a pitch shift and an offset into one frequency: inputs[0] times
 * controls[0] times 2^(semitones / 12), plus inputs[2]. The shift sums controls[2] / 100,
 * controls[1] and inputs[1]. Each cache keeps the last power of two, so a steady shift costs no
 * exponential.
 */
#include "synth/modular/nodes/tuning.hpp"

#include <bit>
#include <cmath>

#include "sync/fatal.hpp"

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
  // With controls[2] = 50, controls[1] = 11.5 and inputs[1] = 0 the shift is 12, x is 1 and the
  // ratio 2.
  const double x = clamp_semitones(wide(controls[2]) / 100.0 + (inputs[1] + wide(controls[1]))) / 12.0;
  // Compared as bits, so a NaN shift also matches itself and is not recomputed.
  const std::uint64_t key = std::bit_cast<std::uint64_t>(x);
  if (key != cache.key) {
    cache.key = key;
    cache.ratio = std::exp2(x);
  }
  // Fused, so the product with the ratio is not rounded before the offset is added.
  return std::fma(wide(controls[0]) * inputs[0], cache.ratio, inputs[2]);
}
}  // namespace

float tuning_law::frequency_hz(TuningCache32& cache, std::span<const float> inputs,
                               std::span<const float> controls) noexcept {
  sync::ensure(inputs.size() >= 3 && controls.size() >= 3, "internal error: entered unreachable code: tuning ports");
  const float st = clamp_semitones(((controls[2] / 100.0f) + controls[1]) + inputs[1]);
  const std::uint32_t key = std::bit_cast<std::uint32_t>(st);
  if (key != cache.key) {
    cache.key = key;
    cache.ratio = std::exp2f(st / 12.0f);
  }
  return inputs[2] + (inputs[0] * controls[0]) * cache.ratio;
}

double binary64_tuning::frequency_hz(TuningCache64& cache, std::span<const double> inputs,
                                     std::span<const double> controls) noexcept {
  return frequency64(cache, inputs, controls);
}

double binary64_tuning::frequency_hz(TuningCache64& cache, std::span<const double> inputs,
                                     std::span<const float> controls) noexcept {
  return frequency64(cache, inputs, controls);
}

}  // namespace corvina::synth
