/*
 * Bounds a piecewise polynomial waveform over a phase interval with interval arithmetic. Control
 * runs from FrameGrid::enclose, which picks the frame, to FrameHull::enclose, which splits the
 * phase interval where it crosses into the next cycle, to enclose_in_cycle, which maps phase to
 * cells and joins their CellPolynomial::range results. An interval that spans too much yields an
 * empty optional, which becomes the caller's fallback at the outermost call.
 */
#include <cmath>
#include <limits>

#include "dsp/periodic/frames/grid.hpp"
#include "sync/fatal.hpp"

namespace corvina::dsp {
namespace {

Interval point_or_whole(double v) noexcept { return v != v ? Interval::whole_line() : Interval::point(v); }

double clamp(double v, double lo, double hi) noexcept { return v < lo ? lo : (v > hi ? hi : v); }

// NaN and negatives give 0 and values from 2^64 up saturate, because casting a double outside the
// integer's range is undefined.
std::uint64_t floor_to_index(double v) noexcept {
  const double f = std::floor(v);
  if (!(f > 0.0)) return 0;
  if (f >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(f);
}

void combine(std::optional<Interval>& hull, Interval v) noexcept {
  if (!hull) {
    hull = v;
    return;
  }
  // A NaN end already in the hull gives way to the new value, while a NaN end in v loses the
  // comparison and changes nothing.
  hull->lo = hull->lo != hull->lo || v.lo < hull->lo ? v.lo : hull->lo;
  hull->hi = hull->hi != hull->hi || v.hi > hull->hi ? v.hi : hull->hi;
}

}  // namespace

Interval CellPolynomial::range(const CellPolynomial& cell, double a, double b) noexcept {
  const Interval x{a, b};
  Interval acc = point_or_whole(cell.c[7]);
  // Horner's rule from the top coefficient; as x is an interval, each step covers every point of
  // [a, b] at once.
  for (int k = 6; k >= 0; --k) acc = Interval::add(point_or_whole(cell.c[static_cast<std::size_t>(k)]), Interval::mul(acc, x));
  return acc;
}

std::optional<Interval> FrameHull::enclose_in_cycle(const WaveFrame& frame, double x0, double x1,
                                                    double base) noexcept {
  const std::size_t cells = frame.cells.size();
  if (cells == 0) return std::nullopt;
  const double n = static_cast<double>(cells);
  const Interval rel = Interval::outward(x0 - base, x1 - base);
  const double p = rel.lo * n, q = rel.hi * n;
  const Interval scaled = p != p || q != q ? Interval::whole_line() : Interval::outward(p < q ? p : q, p < q ? q : p);
  const double u = clamp(scaled.lo, 0.0, n), r = clamp(scaled.hi, 0.0, n);
  const std::uint64_t fu = floor_to_index(u), fr = floor_to_index(r);
  // With n = 8, u = 1.2 and r = 3.5 give w = 1 and m = 3, so three cells. The minimum keeps u = n,
  // the cycle's end, on the last cell instead of one past it.
  const std::uint64_t w = fu < cells - 1 ? fu : cells - 1;
  const std::uint64_t m = fr < cells - 1 ? fr : cells - 1;
  const std::int64_t span = static_cast<std::int64_t>(m) - static_cast<std::int64_t>(w);
  if (span < -1 || span > 3) return std::nullopt;
  std::optional<Interval> hull;
  if (!(fr < w)) {
    const std::uint64_t last = fu < m ? m : w;
    for (std::uint64_t k = w; k <= last; ++k) {
      const double kd = static_cast<double>(k);
      const double from = u > kd ? u : kd;
      const double to = r < kd + 1 ? r : kd + 1;
      if (!std::isfinite(from) || !std::isfinite(to) || to < from) return std::nullopt;
      const Interval local = Interval::outward(from - kd, to - kd);
      // Outward rounding can push a local end just past 0 or 1, outside the cell, hence the clamp.
      combine(hull, CellPolynomial::range(frame.cells[k], clamp(local.lo, 0.0, 1.0), clamp(local.hi, 0.0, 1.0)));
    }
  }
  // The cycle's end is the next cycle's start.
  if (r == n) combine(hull, CellPolynomial::range(frame.cells[0], 0.0, 0.0));
  return hull;
}

std::optional<Interval> FrameHull::enclose(const WaveFrame& frame, double x0, double x1) noexcept {
  if (frame.cells.empty()) return std::nullopt;
  const double f0 = std::floor(x0), f1 = std::floor(x1);
  if (f0 == f1) return enclose_in_cycle(frame, x0, x1, f0);
  if (f1 - f0 == 1.0 && std::isfinite(x0) && std::isfinite(f1) && std::isfinite(x1)) {
    // For [0.9, 1.2] the parts are [0.9, 1.0] with base 0 and [1.0, 1.2] with base 1; if either
    // has no hull, the whole has none.
    const std::optional<Interval> h1 = enclose_in_cycle(frame, x0, f1, f0);
    const std::optional<Interval> h2 = enclose_in_cycle(frame, f1, x1, f1);
    if (!h1 || !h2) return std::nullopt;
    std::optional<Interval> hull = h1;
    combine(hull, *h2);
    return hull;
  }
  return std::nullopt;
}

Interval FrameGrid::enclose(const FrameGrid& grid, std::uint64_t frame, double x0, double x1,
                            Interval fallback) noexcept {
  if (frame >= grid.frames.size()) sync::fatal("internal error: entered unreachable code: frame index beyond the grid");
  return FrameHull::enclose(grid.frames[frame], x0, x1).value_or(fallback);
}

void TaylorRing::clear(TaylorRing& ring) noexcept {
  ring.count = 0;
  for (auto& slot : ring.slots) slot[0] = 0;
}

}  // namespace corvina::dsp
