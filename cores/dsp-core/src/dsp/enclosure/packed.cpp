/*
 * Applies interval multiply-accumulate, Horner and symmetric FIR steps to whole spans, in scalar
 * or vector code according to the path byte passed in. The step functions fix the result for one
 * element, and the scalar loops are built on them. In the tap and product forms the vector code
 * reports how many leading entries it finished and the scalar code does the rest, so a vector path
 * that declines its input returns 0 and loses only speed. No state is kept between calls.
 */
#include "dsp/enclosure/packed.hpp"

#include <algorithm>
#include <cmath>

#include "dsp/numerics/cpu_features.hpp"
#include "sync/fatal.hpp"
#include "sync/text.hpp"

namespace corvina::dsp {

namespace {
// The kernels below run over the shorter span, so without this check a mismatch would leave
// entries unprocessed with no sign of it.
void ensure_equal_lengths(std::size_t left, std::size_t right) noexcept {
  if (left != right) [[unlikely]]
    sync::fatal(sync::fill("assertion `left == right` failed\n  left: {}\n right: {}", left, right));
}
}  // namespace

std::uint8_t PackedEnclosure::path_byte() noexcept {
  const CpuFeatures& f = cpu_features();
  // AVX-512F without AVX2 gives 0, because the wide forms finish in groups of four.
  return f.avx2 ? (f.avx512f ? 2 : 1) : 0;
}

// The zero tests keep an exact zero from widening the sum through outward rounding. A zero s is
// not tested here; enclose and the tap loops skip it beforehand.
Interval PackedEnclosure::enclose_step(Interval acc, Interval s, Interval x) noexcept {
  if (x.is_zero()) return acc;
  const Interval p = Interval::mul(s, x);
  return acc.is_zero() ? p : Interval::add(acc, p);
}

// Tests the multiplier as well as y, because horner_elementwise brings a separate one for each
// element and has no earlier skip.
Interval PackedEnclosure::horner_step(Interval c, Interval s, Interval y) noexcept {
  if (s.is_zero() || y.is_zero()) return c;
  const Interval p = Interval::mul(s, y);
  return c.is_zero() ? p : Interval::add(c, p);
}

Interval PackedEnclosure::symmetric_product(Interval a, Interval b, double h) noexcept {
  const Interval u = a.is_zero() ? b : b.is_zero() ? a : Interval::add(a, b);
  // Only a finite h may turn a zero pair sum into [0, 0]. With an infinite h the products 0 * h
  // are NaN, and the result is the whole line.
  if (std::isfinite(h) && u.is_zero()) return {0.0, 0.0};
  const double q1 = u.lo * h;
  const double q2 = u.hi * h;
  if (q1 != q1 || q2 != q2) return Interval::whole_line();
  // A negative h swaps the ends: u = [1, 2] and h = -3 give q1 = -3 and q2 = -6, hence [-6, -3]
  // widened by one step at each end.
  return {next_down(q2 < q1 ? q2 : q1), next_up(q2 > q1 ? q2 : q1)};
}

Interval PackedEnclosure::symmetric_step(Interval y, Interval a, Interval b, double h) noexcept {
  return accumulate(y, symmetric_product(a, b, h));
}

namespace packed_detail {

void enclose_scalar(std::span<const Interval> x, std::span<Interval> acc, Interval s) noexcept {
  const std::size_t n = std::min(x.size(), acc.size());
  for (std::size_t i = 0; i < n; ++i) acc[i] = PackedEnclosure::enclose_step(acc[i], s, x[i]);
}

void horner_scalar(std::span<const Interval> c, std::span<Interval> y, Interval s) noexcept {
  const std::size_t n = std::min(c.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) y[i] = PackedEnclosure::horner_step(c[i], s, y[i]);
}

void symmetric_scalar(std::span<const Interval> a, std::span<const Interval> b, std::span<Interval> y,
                      double h) noexcept {
  const std::size_t n = std::min({a.size(), b.size(), y.size()});
  for (std::size_t i = 0; i < n; ++i) y[i] = PackedEnclosure::symmetric_step(y[i], a[i], b[i], h);
}

// Every accumulator takes the taps in ascending order. Rounded additions depend on their order, so
// changing it could change the bits and break agreement with the vector paths.
void enclose_taps_scalar(std::span<const Interval> taps, const Interval* const* x, std::size_t begin,
                         std::span<Interval> acc) noexcept {
  for (std::size_t t = 0; t < taps.size(); ++t)
    if (!taps[t].is_zero())
      enclose_scalar(std::span<const Interval>(x[t] + begin, acc.size() - begin), acc.subspan(begin), taps[t]);
}

void symmetric_taps_scalar(std::span<const double> h, const Interval* const* a, const Interval* const* b,
                           std::size_t begin, std::span<Interval> y) noexcept {
  // begin must not exceed y.size(), or the unsigned difference wraps around.
  const std::size_t n = y.size() - begin;
  for (std::size_t t = 0; t < h.size(); ++t)
    if (h[t] != 0.0)
      symmetric_scalar(std::span<const Interval>(a[t] + begin, n), std::span<const Interval>(b[t] + begin, n),
                       y.subspan(begin), h[t]);
}

}  // namespace packed_detail

void PackedEnclosure::enclose_taps(std::uint8_t mode, std::span<const Interval> taps, const Interval* const* x,
                                   std::span<Interval> acc) noexcept {
  std::size_t begin = 0;
  if (mode == 2)
    begin = packed_detail::enclose_taps_avx512(taps, x, acc);
  else if (mode != 0)
    begin = packed_detail::enclose_taps_avx2(taps, x, acc);
  // With 21 accumulators and finite taps, mode 1 handles 16 and then 4 in vector groups and
  // returns 20, leaving the last entry to the scalar loop. A non-finite tap makes the vector path
  // return 0, and all 21 are done here.
  if (begin < acc.size()) packed_detail::enclose_taps_scalar(taps, x, begin, acc);
}

void PackedEnclosure::symmetric_taps(std::uint8_t mode, std::span<const double> h, const Interval* const* a,
                                     const Interval* const* b, std::span<Interval> y) noexcept {
  std::size_t begin = 0;
  if (mode == 2)
    begin = packed_detail::symmetric_taps_avx512(h, a, b, y);
  else if (mode != 0)
    begin = packed_detail::symmetric_taps_avx2(h, a, b, y);
  if (begin < y.size()) packed_detail::symmetric_taps_scalar(h, a, b, begin, y);
}

void PackedEnclosure::symmetric_products(std::uint8_t mode, std::span<const Interval> a, std::span<const Interval> b,
                                         std::span<const double> h, std::span<Interval> p) noexcept {
  ensure_equal_lengths(p.size(), a.size());
  ensure_equal_lengths(a.size(), b.size());
  ensure_equal_lengths(b.size(), h.size());
  std::size_t i = mode == 2   ? packed_detail::symmetric_products_avx512(a, b, h, p)
                  : mode != 0 ? packed_detail::symmetric_products_avx2(a, b, h, p)
                              : 0;
  // Continues from the end of the vector groups, or from 0 in mode 0.
  for (; i < p.size(); ++i) p[i] = symmetric_product(a[i], b[i], h[i]);
}

void PackedEnclosure::enclose(std::uint8_t mode, std::span<const Interval> x, std::span<Interval> acc,
                              Interval s) noexcept {
  ensure_equal_lengths(x.size(), acc.size());
  if (s.is_zero()) return;
  if (mode != 0)
    packed_detail::enclose_avx2(x, acc, s);
  else
    packed_detail::enclose_scalar(x, acc, s);
}

void PackedEnclosure::enclose_horner(std::uint8_t mode, std::span<const Interval> c, std::span<Interval> y,
                                     Interval s) noexcept {
  ensure_equal_lengths(c.size(), y.size());
  // With a zero multiplier horner_step would return c for each element anyway, so the copy gives
  // the same result without the steps.
  if (s.is_zero()) {
    std::copy(c.begin(), c.end(), y.begin());
    return;
  }
  if (mode != 0)
    packed_detail::horner_avx2(c, y, s);
  else
    packed_detail::horner_scalar(c, y, s);
}

void PackedEnclosure::horner_elementwise(std::span<const Interval> x, std::span<const Interval> c,
                                         std::span<Interval> y) noexcept {
  ensure_equal_lengths(x.size(), c.size());
  ensure_equal_lengths(c.size(), y.size());
  packed_detail::horner_elementwise_avx2(x, c, y);
}

void PackedEnclosure::enclose_symmetric(std::uint8_t mode, std::span<const Interval> a, std::span<const Interval> b,
                                        std::span<Interval> y, double h) noexcept {
  ensure_equal_lengths(y.size(), a.size());
  ensure_equal_lengths(a.size(), b.size());
  // Leaves y exact. For a finite nonzero pair sum, symmetric_product with h = 0 would return a
  // tiny interval around 0, and adding it would widen y.
  if (h == 0.0) return;
  if (mode != 0)
    packed_detail::symmetric_avx2(a, b, y, h);
  else
    packed_detail::symmetric_scalar(a, b, y, h);
}

}  // namespace corvina::dsp
