/*
 * Finds the stored record for an aligned span and restricts its eight coefficients to a
 * sub-interval [l, u] of that span. The record that span returns is the input of integrate, which
 * chains shift_top and shift_mirrored in one of two orders and then multiplies by the width u - l.
 * Non-finite results end in an empty optional, and where an AVX2 step declines its input the
 * scalar loop runs instead.
 */
#include "dsp/periodic/moment_tree/tree.hpp"

#include <bit>
#include <cmath>

#include "dsp/periodic/affine_moments/cell.hpp"
#include "dsp/periodic/taylor/series.hpp"
#include "sync/fatal.hpp"

namespace corvina::dsp {
namespace {

bool exactly(Interval v, double x) noexcept { return v.lo == x && v.hi == x; }

bool all_finite(const Coefficients8& c) noexcept {
  for (const Interval& v : c)
    if (!std::isfinite(v.lo) || !std::isfinite(v.hi)) return false;
  return true;
}

Interval clamp01(Interval v) noexcept { return Interval::clamp_into(v, {0.0, 1.0}); }

// The ends swap roles: [0.25, 0.5] becomes about [0.5, 0.75], rounded outward.
Interval one_minus(Interval v) noexcept { return clamp01(Interval::outward(1.0 - v.hi, 1.0 - v.lo)); }

Coefficients8 reversed(const Coefficients8& c) noexcept {
  Coefficients8 r{};
  for (std::size_t k = 0; k < 8; ++k) r[k] = c[7 - k];
  return r;
}

}  // namespace

std::optional<MomentTree::Span> MomentTree::span(const MomentTree& tree, std::uint64_t start,
                                                 std::uint64_t count) noexcept {
  if (count < 8 || start % 8 != 0 || start >= tree.length) return std::nullopt;
  const std::uint64_t room = tree.length - start;
  const std::uint64_t limit = count < room ? count : room;
  // f doubles while it still fits the limit and divides start. With length 64, start 16 and count
  // 40 it stops at 16, and the index is 64/16 + 16/16 - 1 = 4.
  std::uint64_t f = 8;
  while (f <= limit / 2 && start % (2 * f) == 0) f *= 2;
  const int shift = std::countr_zero(f);
  const std::uint64_t index = (tree.length >> shift) + (start >> shift) - 1;
  if (index >= tree.records.size()) sync::fatal("internal error: entered unreachable code: moment record beyond the tree");
  return Span{&tree.records[index], f};
}

std::optional<Coefficients8> MomentTree::shift_top(const Coefficients8& c, Interval t, std::uint8_t path) noexcept {
  if (exactly(t, 1.0)) {
    if (!all_finite(c)) return std::nullopt;
    return c;
  }
  const Interval v = t.is_zero() ? Interval{1.0, 1.0} : one_minus(t);
  Coefficients8 w{};
  if (path == 0 || !moment_tree_detail::recurrence_avx2(c, t, v, w)) {
    w = {};
    w[0] = c[7];
    // Each pass multiplies the polynomial by v + t·y and adds c[k]. j runs downwards because w[j]
    // needs w[j - 1] from the previous pass; w[0] comes last for the same reason.
    for (int k = 6; k >= 0; --k) {
      for (std::size_t j = static_cast<std::size_t>(7 - k); j >= 1; --j)
        w[j] = series_interval_add(series_interval_mul(v, w[j]), series_interval_mul(t, w[j - 1]));
      w[0] = series_interval_add(c[static_cast<std::size_t>(k)], series_interval_mul(v, w[0]));
    }
  }
  if (!all_finite(w)) return std::nullopt;
  return w;
}

std::optional<Coefficients8> MomentTree::shift_mirrored(const Coefficients8& c, Interval s,
                                                        std::uint8_t path) noexcept {
  Interval parameter;
  // The exact cases bypass one_minus, whose outward rounding would widen a plain 0 or 1 and so
  // miss the exact cases of shift_top.
  if (s.is_zero())
    parameter = {1.0, 1.0};
  else if (exactly(s, 1.0))
    parameter = {0.0, 0.0};
  else
    parameter = one_minus(s);
  const std::optional<Coefficients8> q = shift_top(reversed(c), parameter, path);
  if (!q) return std::nullopt;
  return reversed(*q);
}

std::optional<Coefficients8> MomentTree::integrate(const MomentRecord& record, bool reverse, Interval l, Interval u,
                                                   std::uint8_t path) noexcept {
  const Coefficients8 coefficients = reverse ? reversed(record.c) : record.c;
  const double a = l.lo, b = l.hi, c = u.lo, d = u.hi;
  if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c) || !std::isfinite(d)) return std::nullopt;
  // Only a <= d is asked of the order, so uncertain limits may overlap: l = [0.4, 0.5] and u =
  // [0.45, 0.6] pass, and the width is clamped to about [0, 0.2].
  if (!(a >= 0.0 && b <= 1.0 && c >= 0.0 && d <= 1.0 && a <= d)) return std::nullopt;
  if (a == b && b == c && c == d) {
    Coefficients8 zero{};
    return zero;
  }
  Interval width, x;
  bool path_b = false;
  if (l.is_zero()) {
    if (exactly(u, 1.0)) {
      if (!all_finite(coefficients)) return std::nullopt;
      return coefficients;
    }
    width = u;
    x = {1.0, 1.0};
    path_b = !(x.hi >= c);
  } else {
    width = exactly(l, 1.0) && exactly(u, 1.0) ? Interval{0.0, 0.0} : clamp01(Interval::sub(u, l));
    if (exactly(l, 1.0)) {
      // With l at 1 the divisor 1 - l is zero, which leaves only l/u, and that needs u.lo above 0.
      if (!(c > 0.0)) return std::nullopt;
      path_b = true;
    } else {
      x = clamp01(Interval::sub({1.0, 1.0}, l));
      if (!(x.hi > 0.0)) {
        if (!(c > 0.0)) return std::nullopt;
        path_b = true;
      } else {
        path_b = !(x.hi >= c);
      }
    }
  }
  std::optional<Coefficients8> q;
  // Both orders amount to the same substitution, since t = (u - l)/(1 - l) gives l + (1 - l)·t =
  // u, and r = l/u gives r·u = l. The larger divisor decides: for l = 0.5 and u = 0.9, 1 - l = 0.5
  // is below 0.9, so l/u is used.
  if (!path_b) {
    const Interval t = clamp01(Interval::div(width, x));
    q = shift_top(coefficients, t, path);
    if (q) q = shift_mirrored(*q, l, path);
  } else {
    const Interval r = u.lo <= 0.0 && u.hi >= 0.0 ? Interval::whole_line() : Interval::div(l, u);
    q = shift_mirrored(coefficients, clamp01(r), path);
    if (q) q = shift_top(*q, u, path);
  }
  if (!q) return std::nullopt;
  Coefficients8 scaled;
  if (path == 0 || !moment_tree_detail::scale_avx2(*q, width, scaled)) scaled = scale_moments(*q, width);
  if (!all_finite(scaled)) return std::nullopt;
  return scaled;
}

}  // namespace corvina::dsp
