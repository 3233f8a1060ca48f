#pragma once
// Affine moments of a periodic cell: m_k = ∫_{t0}^{t1} p(x(t)) B_k(t) dt for
// the degree-7 Bernstein basis B_k, along a piece whose phase x is affine in
// sample time t and whose endpoints are intervals. The integrand has degree
// 14, so the 8-point Gauss rule is exact and every error left is rounding and
// endpoint uncertainty, enclosed. Three ways: the interval integrator (full
// sample by composition and a moment table, or the partial Gauss path), and a
// midpoint fast path with an a priori error bound.
// any thread; no alloc, no lock. Tables are built once by their owner.
#include <array>
#include <cstdint>

#include "dsp/interval/interval.hpp"
#include "dsp/periodic/cell_polynomial.hpp"

namespace corvina::dsp {

struct AffineSegment {
  Interval x0, x1, t0, t1;
};

struct AffineMoments {
  std::uint64_t enclosed = 0;
  std::array<Interval, 8> moments{};
};

struct MomentBounds {
  double magnitude = 0.0;  // M >= Σ|c_j|
  double slope = 0.0;      // L >= max |p'| on [0, 1]
};

using IntervalRow8 = std::array<Interval, 8>;

// Gauss-8 on [0, 1]: 1-ulp brackets of the exact nodes and weights, and the
// nearest doubles (the point rule of the fast path).
extern const IntervalRow8 GAUSS8_NODES;
extern const IntervalRow8 GAUSS8_WEIGHTS;
extern const std::array<double, 8> GAUSS8_POINT_NODES;
extern const std::array<double, 8> GAUSS8_POINT_WEIGHTS;
extern const std::array<double, 8> BINOMIAL7;

struct Fraction {
  std::uint32_t numerator;
  std::uint32_t denominator;
};
// M[k][j] = ∫_0^1 B_k(t) t^j dt = ((k + j)! / k!) / ((j + 8)! / 7!).
extern const std::array<std::array<Fraction, 8>, 8> BERNSTEIN_MONOMIAL_MOMENTS;

struct AffineMomentTables {
  std::array<IntervalRow8, 8> rows{};
  IntervalRow8 nodes{};
  IntervalRow8 weights{};
  std::array<Interval, 15> reciprocals{};

  static AffineMomentTables build() noexcept;
  static IntervalRow8 moment_row(std::size_t k) noexcept;
};

struct AffineMomentCell {
  static AffineMoments integrate(const AffineMomentTables& tables, const CellPolynomial& p, bool packed,
                                 const AffineSegment& segment) noexcept;
  static void integrate_midpoint(AffineMoments& out, const CellPolynomial& p, const MomentBounds& bounds,
                                 const AffineSegment& segment) noexcept;
  static void midpoint_moments(AffineMoments& out, const CellPolynomial& p, const MomentBounds& bounds,
                               const AffineSegment& segment) noexcept;
};

// The packed kernels of the partial path (the packed flag: the owner chose
// them because the processor has AVX2).
struct AffineMomentPacked {
  static void integrate_packed(Interval x0, Interval dx, Interval t0, Interval dt, const IntervalRow8& nodes,
                               const IntervalRow8& weights, AffineMoments& out, const CellPolynomial& p) noexcept;
  // a_k += C(7, k)·T^k·S^(7-k)·f for k = 0..7.
  static void accumulate_node(bool packed, const IntervalRow8& tpow, const IntervalRow8& spow, IntervalRow8& a,
                              Interval f) noexcept;
  static void accumulate_node_packed(const IntervalRow8& tpow, const IntervalRow8& spow, IntervalRow8& a,
                                     Interval f) noexcept;
  static void accumulate_rows_scalar(const IntervalRow8& tpow, const IntervalRow8& spow,
                                     const std::array<double, 8>& binomials, IntervalRow8& a, std::size_t first_row,
                                     Interval f) noexcept;
  // start + width·node within [0, 1]; an undefined sum gives [0, 1].
  static Interval map_node_to_unit(Interval start, Interval width, Interval node) noexcept;
};

// Zero-exact interval operations of the moments: a [0, 0] operand leaves the
// other unwidened (sum) or gives [0, 0] (product).
Interval moment_interval_add(Interval a, Interval b) noexcept;
Interval moment_interval_mul(Interval a, Interval b) noexcept;
Interval moment_interval_neg(Interval a) noexcept;
std::array<Interval, 8> scale_moments(const std::array<Interval, 8>& v, Interval s) noexcept;

}  // namespace corvina::dsp
