#pragma once
// Harmonic terms of a Fourier series as rigorous Taylor coefficients. A
// harmonic's phasor e^(ikθ) is carried as a rounded pair plus a certified
// error radius (a PhasorDisc) and advanced harmonic by harmonic; its
// contribution 2·Re(a·e^(i(kθ + w·t))) is expanded to order 24 in t.
// Exact [0, 0] operands stay exact so silent harmonics cost no width.
// any thread; no alloc, no lock.
#include <array>
#include <cstdint>

#include "dsp/interval/interval.hpp"

namespace corvina::dsp {

struct ComplexInterval {
  Interval re;
  Interval im;
};

struct PhasorDisc;
struct PhaseDisc;

struct PhasorDisc {
  double cos = 1.0;
  double sin = 0.0;
  // Upper bound of |cos φ − cos| + |sin φ − sin|; 4 carries no information.
  double radius = 0.0;

  static ComplexInterval offset_box(const PhasorDisc& disc, Interval offset) noexcept;
  // Fatal unless the radius is finite and not negative.
  static ComplexInterval enclose(const PhasorDisc& disc) noexcept;
  // The disc of the product of the two phasors; never fails (radius cut to 4).
  static PhasorDisc advance(const PhasorDisc& disc, const PhasorDisc& step) noexcept;

  // The disc of e^(i·2π·x) over x in [x, y]: the enclosure at the midpoint
  // widened by the larger of slope_lo·δ and slope_hi·δ for half-width δ
  // (defined with the batch preparation).
  static PhaseDisc for_phase(double slope_lo, double slope_hi, double x, double y) noexcept;
  static PhasorDisc from_sin_cos(Interval sin, Interval cos) noexcept;
};

struct PhaseDisc {
  std::uint64_t ok = 0;
  PhasorDisc disc{};
};

// K0 = w, K(j) = w² / (j·(j + 1)) for a harmonic of angular rate w.
using HarmonicFactors = std::array<Interval, 24>;
using TaylorAccumulator = std::array<Interval, 25>;

// The largest |v| over [lo, hi] (hi when -lo is NaN).
double interval_magnitude(Interval v) noexcept;

// Zero-exact: a [0, 0] operand gives [0, 0] (product, scale) or the other
// operand (sum) unrounded; otherwise the outward-rounded operation.
Interval series_interval_add(Interval a, Interval b) noexcept;
Interval series_interval_scale(Interval a, double f) noexcept;
Interval series_interval_mul(Interval a, Interval b) noexcept;
// Exact mirror; fatal for a NaN end or lo > hi.
Interval series_interval_neg(Interval a) noexcept;
// (x + iy)·c.
ComplexInterval complex_interval_scale(double x, double y, ComplexInterval c) noexcept;

// Adds the harmonic's 25 Taylor terms, orders 0 to 24, into acc.
void harmonic_taylor_terms(double x, double y, const PhasorDisc& disc, const HarmonicFactors& factors,
                           TaylorAccumulator& acc) noexcept;

}  // namespace corvina::dsp
