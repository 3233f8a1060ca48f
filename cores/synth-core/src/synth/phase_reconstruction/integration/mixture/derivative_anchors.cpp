/*
 * Keeps up to four Taylor expansions, one per frame address, and moves them to nearby points.
 * store rejects unusable input, and otherwise replaces the frame's own entry or evicts one in
 * turn; shift finds the entry, recentres its polynomial and widens the coefficients by a remainder
 * bound. Because frames are matched by address, a FrameRecord must stay in place while its anchor
 * is in use.
 */
#include "synth/phase_reconstruction/integration/mixture/derivative_anchors.hpp"

#include <cmath>

#include "synth/phase_reconstruction/integration/zero_rule.hpp"

namespace corvina::synth {

namespace {
constexpr std::uint64_t binomial_check() {
  std::uint64_t c = 1;
  for (std::uint64_t j = 0; j < 25; ++j) {
    if (kBinomialRow24[j] != c) return j + 1;
    // The division is exact at each step: from 276 at j = 2, 276 * 22 / 3 = 2024.
    c = c * (24 - j) / (j + 1);
  }
  return 0;
}
static_assert(binomial_check() == 0, "C(24, j)");

bool frame_bounds_usable(const FrameRecord& frame) noexcept {
  for (double b : frame.bounds)
    if (!std::isfinite(b) || b < 0.0) return false;
  return std::isfinite(frame.scale) && frame.scale >= 0.0;
}
}  // namespace

bool DerivativeAnchors::store(DerivativeAnchors& anchors, const FrameRecord& frame, Interval point,
                              const TaylorCoefficients25& coefficients) noexcept {
  if (!std::isfinite(point.lo) || !std::isfinite(point.hi)) return false;
  for (const Interval& c : coefficients)
    if (!zero_rule::finite(c)) return false;
  if (!frame_bounds_usable(frame)) return false;
  // Only point.lo is kept as the centre, so the coefficients must hold for an expansion there.
  for (DerivativeAnchor& e : anchors.entries) {
    if (e.frame == &frame) {
      e = {&frame, point.lo, coefficients};
      return true;
    }
  }
  anchors.entries[anchors.replace] = {&frame, point.lo, coefficients};
  anchors.replace = (anchors.replace + 1) % 4;
  return true;
}

std::optional<TaylorCoefficients25> DerivativeAnchors::shift(const DerivativeAnchors& anchors, const FrameRecord& frame,
                                                             Interval point) noexcept {
  const DerivativeAnchor* found = nullptr;
  for (const DerivativeAnchor& e : anchors.entries) {
    if (e.frame == &frame) {
      found = &e;
      break;
    }
  }
  if (found == nullptr || !std::isfinite(point.lo) || !std::isfinite(point.hi)) return std::nullopt;
  TaylorCoefficients25 q{};
  if (frame.bounds[0] == 0.0) return q;
  // At the centre itself the offset is exactly zero; the outward step of a
  // subtraction would turn it into [-2^-1074, 2^-1074].
  const bool at_centre = point.lo == found->centre && point.hi == found->centre;
  const Interval h = at_centre ? Interval{0.0, 0.0} : Interval::sub(point, Interval::point(found->centre));
  for (const Interval& c : found->coefficients)
    if (!zero_rule::finite(c)) return std::nullopt;
  const double r = frame.scale;
  if (!std::isfinite(r) || r < 0.0) return std::nullopt;

  for (std::size_t j = 0; j < 24; ++j) q[j] = found->coefficients[j];
  // k runs downward because q[k + 1] must already be updated in the same pass. For c0 + c1 x + c2
  // x^2 the first pass gives q1 = c1 + c2 h and q0 = c0 + q1 h, the second q1 = c1 + 2 c2 h.
  if (!h.is_zero()) {
    // Repeated synthetic division from the top: sum q_j y^j = sum c_k (y + h)^k.
    for (std::size_t i = 0; i < 23; ++i)
      for (std::size_t k = 23; k-- > i;) q[k] = zero_rule::add(q[k], zero_rule::mul(q[k + 1], h));
  }

  const double m = zero_rule::mag(h);
  std::array<Interval, 25> power{};
  power[0] = {1.0, 1.0};
  for (std::size_t k = 1; k < 25; ++k) power[k] = zero_rule::mul(power[k - 1], Interval::point(m));
  // With r bounding the degree-24 coefficient, Taylor's theorem bounds what that term adds to
  // coefficient j by C(24, j) * r * m^(24 - j); for j = 23 this is 24 * r * m.
  for (std::size_t j = 0; j < 24; ++j) {
    const Interval rho_i = zero_rule::mul(zero_rule::mul(Interval::point(r), power[24 - j]),
                                          Interval::point(static_cast<double>(kBinomialRow24[j])));
    const double rho = rho_i.hi;
    if (!std::isfinite(rho_i.lo) || !std::isfinite(rho) || rho < 0.0) return std::nullopt;
    if (rho != 0.0) q[j] = Interval::add(q[j], {-rho, rho});
  }
  for (std::size_t j = 0; j < 24; ++j)
    if (!zero_rule::finite(q[j])) return std::nullopt;
  q[24] = {-r, r};
  return q;
}

}  // namespace corvina::synth
