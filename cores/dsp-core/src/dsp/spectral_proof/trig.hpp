#pragma once
// Rigorous enclosures of sin(2πx) and cos(2πx) over a phase interval [a, b]
// in turns: exact reduction to a quarter turn, a Taylor series with a
// Lagrange remainder on the reduced angle, an exact quadrant rotation and a
// Lipschitz widening by 2π·(b − a).
// any thread; no alloc, no lock (after the first use of the π enclosure).
#include <cstddef>
#include <cstdint>
#include <utility>

#include "dsp/interval/interval.hpp"
#include "dsp/interval/pi_interval.hpp"

namespace corvina::dsp {

struct SinCosEnclosure {
  std::uint64_t valid = 0;
  Interval sin{};
  Interval cos{};
};

namespace spectral_proof {

PiInterval pi_interval() noexcept;
SinCosEnclosure sin_cos_enclosure(double a, double b) noexcept;
// (sin θ, cos θ) for |θ| <= 1 radian.
std::pair<Interval, Interval> sin_cos_series(Interval theta) noexcept;
// sin_cos_series of up to four angles side by side (AVX2: callers reach it
// from their own vector path); the same bits as one call per angle.
void sin_cos_series4(const Interval* theta, std::size_t n, std::pair<Interval, Interval>* out) noexcept;
// out[i] = sin_cos_enclosure(a[i], b[i]) for i < n <= 4, the series of the
// lanes that need one run by sin_cos_series4.
void sin_cos_enclosures4(const double* a, const double* b, std::size_t n, SinCosEnclosure* out) noexcept;
// The pair for θ + q·π/2.
std::pair<Interval, Interval> rotate_quadrant(std::pair<Interval, Interval> sc, std::int32_t q) noexcept;

}  // namespace spectral_proof
}  // namespace corvina::dsp
