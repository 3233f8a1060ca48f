/*
 * Maps one stored Gauss-Legendre node and weight from [0, 1] onto [a, b], and bounds the eight
 * degree-7 Bernstein polynomials over an argument interval. The row scales both by an
 * outward-rounded b - a, then shifts the node by a. The basis builds the powers of t and of s = 1
 * - t once and combines them term by term. Both results leave valid at 0 on rejected input.
 */
#include "dsp/gauss16/rule.hpp"

#include <cmath>

#include "sync/fatal.hpp"

namespace corvina::dsp {
namespace {

#include "dsp/periodic/affine_moments/gauss_tables.inc"

std::array<Interval, 16> from_bits16(const std::uint64_t (&bits)[16][2]) noexcept {
  std::array<Interval, 16> out{};
  for (std::size_t i = 0; i < 16; ++i) out[i] = {from_bits(bits[i][0]), from_bits(bits[i][1])};
  return out;
}

constexpr double kBinomial7[8] = {1, 7, 21, 35, 35, 21, 7, 1};

bool finite_ordered(Interval v) noexcept { return std::isfinite(v.lo) && std::isfinite(v.hi) && v.lo <= v.hi; }

Interval clamp(Interval v, double lo, double hi) noexcept { return Interval::clamp_into(v, {lo, hi}); }

// Powers v^0..v^7 with exact zeros kept and ends raised to at least 0.
std::array<Interval, 8> powers(Interval v) noexcept {
  std::array<Interval, 8> p{};
  p[0] = {1.0, 1.0};
  for (std::size_t k = 1; k < 8; ++k) {
    // Interval::mul would turn an exact zero into [-2^-1074, 2^-1074], and bernstein_term tests
    // for hi == 0.
    if (v.hi == 0.0 || p[k - 1].hi == 0.0) {
      p[k] = {0.0, 0.0};
      continue;
    }
    const Interval m = Interval::mul(v, p[k - 1]);
    p[k] = {m.lo < 0.0 ? 0.0 : m.lo, m.hi < 0.0 ? 0.0 : m.hi};
  }
  return p;
}

}  // namespace

const std::array<Interval, 16> GAUSS16_NODES = from_bits16(kGauss16NodeBits);
const std::array<Interval, 16> GAUSS16_WEIGHTS = from_bits16(kGauss16WeightBits);

Gauss16Row Gauss16Rule::row(std::uint64_t index, double a, double b) noexcept {
  Gauss16Row out;
  if (!std::isfinite(a) || index > 15 || !(a < b) || !(b <= 1.0) || !(a >= 0.0) || !std::isfinite(b)) return out;
  const Interval n = GAUSS16_NODES[index], w0 = GAUSS16_WEIGHTS[index];
  if (!finite_ordered(n) || !finite_ordered(w0))
    sync::fatal("internal error: entered unreachable code: invalid stored Gauss-16 interval");
  const double d = b - a;
  // The step outward covers the rounding of b - a; for a = 0, b = 1 it gives an upper end above 1,
  // which the clamp cuts back.
  const Interval h = clamp(Interval::outward(d, d), 0.0, 1.0);
  const Interval p = Interval::mul(h, n);
  // The exact node lies in [a, b], so the clamp only removes rounding excess.
  const Interval node = clamp(Interval::outward(p.lo + a, p.hi + a), a, b);
  const Interval weight = clamp(Interval::mul(h, w0), 0.0, 1.0);
  if (!finite_ordered(node) || !std::isfinite(weight.lo) || !std::isfinite(weight.hi)) return out;
  out = {1, node, weight};
  return out;
}

Interval Gauss16Rule::bernstein_term(std::size_t k, const std::array<Interval, 8>& tp,
                                     const std::array<Interval, 8>& sp) noexcept {
  if (k > 7) sync::fatal("internal error: entered unreachable code: Bernstein index above 7");
  if (tp[k].hi == 0.0 || sp[7 - k].hi == 0.0) return {0.0, 0.0};
  const Interval p = Interval::mul(tp[k], sp[7 - k]);
  const double hi = p.hi > 0.0 ? p.hi : 0.0;
  if (hi == 0.0) return {0.0, 0.0};
  const Interval cut{p.lo > 0.0 ? p.lo : 0.0, hi};
  // The exact term never exceeds 1, but t and s are multiplied as if independent: for t = [0, 1]
  // and k = 3 the product reaches about 35 and is cut to 1.
  return clamp(Interval::mul(cut, Interval::point(kBinomial7[k])), 0.0, 1.0);
}

BernsteinBasis7 Gauss16Rule::bernstein_basis(double t_lo, double t_hi) noexcept {
  BernsteinBasis7 out;
  if (!std::isfinite(t_lo) || !std::isfinite(t_hi) || !(t_hi <= 1.0) || !(t_lo >= 0.0)) return out;
  const Interval t{t_lo, t_hi};
  // Subtracting from 1 swaps the ends. At t = 1 this gives [0, 2^-1074], not an exact zero.
  const Interval s = clamp(Interval::outward(1.0 - t_hi, 1.0 - t_lo), 0.0, 1.0);
  const std::array<Interval, 8> tp = powers(t), sp = powers(s);
  for (std::size_t k = 0; k < 8; ++k) {
    out.basis[k] = bernstein_term(k, tp, sp);
    // Earlier entries are already filled here, so valid decides whether basis may be used.
    if (!std::isfinite(out.basis[k].lo) || !std::isfinite(out.basis[k].hi)) return out;
  }
  out.valid = 1;
  return out;
}

}  // namespace corvina::dsp
