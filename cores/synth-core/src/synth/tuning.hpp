#pragma once
// The tuning laws: frequency = base × ratio × 2^(semitones / 12) + offset,
// semitones clamped to ±192, the exp2 result cached by the exact bit
// pattern of its argument so a steady pitch costs no transcendental call.
// Inputs: 0 base Hz, 1 semitone offset, 2 Hz offset. Controls: 0 ratio,
// 1 transpose, 2 fine tune (cents). Audio thread; no alloc, no lock.
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>

#include "synth/unit_wrap.hpp"

namespace corvina::synth {

struct TuningCache32 {
  std::uint32_t key = ~std::uint32_t{0};  // a NaN pattern no computed key equals
  float ratio = 0.0f;
};

struct TuningCache64 {
  std::uint64_t key = ~std::uint64_t{0};
  double ratio = 0.0;
};

namespace tuning_law {
// The binary32 law on single values, inline for the span kernels.
inline float frequency_of(TuningCache32& cache, float base, float semitones, float offset, float ratio,
                          float transpose, float fine) noexcept {
  float st = ((fine / 100.0f) + transpose) + semitones;
  // min(192, max(-192, st)) with a NaN passing through.
  st = st < -192.0f ? -192.0f : (st > 192.0f ? 192.0f : st);
  const std::uint32_t key = std::bit_cast<std::uint32_t>(st);
  if (key != cache.key) {
    cache.key = key;
    cache.ratio = std::exp2f(st / 12.0f);
  }
  return offset + (base * ratio) * cache.ratio;
}
float frequency_hz(TuningCache32& cache, std::span<const float> inputs, std::span<const float> controls) noexcept;
// The frequency limited to ±0.45 × rate (the bound in binary32); NaN stays.
float clamped_frequency_hz(TuningCache32& cache, std::span<const float> inputs, std::span<const float> controls,
                           float rate) noexcept;
}

// The phase of the point-sampled sources, in [0, 1).
namespace point_phase {
// fmod(start, 1), plus 1 when negative; a non-finite start counts as 0.
double start(double start) noexcept;
// old + increment, wrapped once when it leaves [0, 1) by less than one
// period, else by fmod. Inline: the span kernels step it every sample.
inline double step(double old, double increment) noexcept {
  const double p = old + increment;
  if (p >= 0.0 && p < 1.0) return p;
  if (p >= 1.0 && p < 2.0) return p - 1.0;
  if (p > -1.0 && p < 0.0) return p + 1.0;
  return wrap_unit(p);
}
}  // namespace point_phase

namespace binary64_tuning {
double frequency_hz(TuningCache64& cache, std::span<const double> inputs, std::span<const double> controls) noexcept;
// Binary64 signals with binary32 controls, widened exactly.
double frequency_hz(TuningCache64& cache, std::span<const double> inputs, std::span<const float> controls) noexcept;
}  // namespace binary64_tuning

}  // namespace corvina::synth
