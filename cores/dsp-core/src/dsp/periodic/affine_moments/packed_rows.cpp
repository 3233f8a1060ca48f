// The packed partial path: the eight Gauss nodes side by side through the
// packed Horner kernel, and each node's contribution added to the moment
// accumulators four rows at a time. Encloses the same moments as the scalar
// path, not the same bits.
#include <cmath>

#include "dsp/enclosure/packed.hpp"
#include "dsp/periodic/affine_moments/cell.hpp"
#include "sync/fatal.hpp"

namespace corvina::dsp {
namespace {

constexpr std::uint8_t kVectorPath = 1;

bool finite_ordered(Interval v) noexcept { return std::isfinite(v.lo) && std::isfinite(v.hi) && v.lo <= v.hi; }

Interval clamp01(Interval v) noexcept { return Interval::clamp_into(v, {0.0, 1.0}); }

}  // namespace

// The zero tests keep exact cases exact: with a zero start or a zero product nothing is rounded,
// so nothing is widened.
Interval AffineMomentPacked::map_node_to_unit(Interval start, Interval width, Interval node) noexcept {
  const Interval p = moment_interval_mul(width, node);
  Interval sum;
  if (start.is_zero()) {
    sum = p;
  } else if (p.is_zero()) {
    sum = start;
  } else {
    const double lo = start.lo + p.lo, hi = start.hi + p.hi;
    // Infinite endpoints of opposite sign add up to NaN, which fails this negated test; the whole
    // unit interval then still encloses the position.
    if (!(hi >= lo)) return {0.0, 1.0};
    sum = {next_down(lo), next_up(hi)};
  }
  return clamp01(sum);
}

// Fallback for one group of four rows that the packed kernels cannot take. first_row is 0 or 4 in
// the calls here; a start above 4 would run into row 8 and stop the program.
void AffineMomentPacked::accumulate_rows_scalar(const IntervalRow8& tpow, const IntervalRow8& spow,
                                                const std::array<double, 8>& binomials, IntervalRow8& a,
                                                std::size_t first_row, Interval f) noexcept {
  for (std::size_t k = first_row; k < first_row + 4; ++k) {
    if (k > 7) sync::fatal("internal error: entered unreachable code: moment row index above 7");
    const double b = binomials[k];
    Interval p = moment_interval_mul(tpow[k], spow[7 - k]);
    p = moment_interval_mul(p, b != b ? Interval::whole_line() : Interval::point(b));
    p = f.is_zero() ? Interval{0.0, 0.0} : moment_interval_mul(p, f);
    a[k] = moment_interval_add(a[k], p);
  }
}

// Handles rows 0-3 and 4-7 as separate groups. Each group decides for itself whether its inputs
// are usable, so an infinite accumulator in row 2 sends only the first group down the scalar way.
void AffineMomentPacked::accumulate_node_packed(const IntervalRow8& tpow, const IntervalRow8& spow, IntervalRow8& a,
                                                Interval f) noexcept {
  static constexpr std::array<Interval, 4> kZeros{};
  for (std::size_t r = 0; r < 8; r += 4) {
    bool usable = finite_ordered(f);
    for (std::size_t k = r; k < r + 4; ++k)
      usable = usable && finite_ordered(tpow[k]) && finite_ordered(spow[7 - k]) && finite_ordered(a[k]);
    if (!usable) {
      accumulate_rows_scalar(tpow, spow, BINOMIAL7, a, r, f);
      continue;
    }
    const std::array<Interval, 4> t{tpow[r], tpow[r + 1], tpow[r + 2], tpow[r + 3]};
    const std::array<Interval, 4> binomials{Interval::point(BINOMIAL7[r]), Interval::point(BINOMIAL7[r + 1]),
                                            Interval::point(BINOMIAL7[r + 2]), Interval::point(BINOMIAL7[r + 3])};
    // The powers of S are loaded in falling order so that the exponents in each lane add up to 7:
    // for r = 4 the lanes pair T^4..T^7 with S^3..S^0.
    std::array<Interval, 4> p{spow[7 - r], spow[6 - r], spow[5 - r], spow[4 - r]};
    // A Horner step replaces p by t·p + addend, so a zero addend makes it a plain elementwise
    // product.
    PackedEnclosure::horner_elementwise(t, kZeros, p);          // T^k · S^(7-k)
    PackedEnclosure::horner_elementwise(binomials, kZeros, p);  // · C(7, k), the factor 1 too
    std::array<Interval, 4> acc{a[r], a[r + 1], a[r + 2], a[r + 3]};
    PackedEnclosure::enclose(kVectorPath, p, acc, f);  // a_k + f · P_k
    for (std::size_t i = 0; i < 4; ++i) a[r + i] = acc[i];
  }
}

void AffineMomentPacked::accumulate_node(bool packed, const IntervalRow8& tpow, const IntervalRow8& spow,
                                         IntervalRow8& a, Interval f) noexcept {
  if (packed) {
    accumulate_node_packed(tpow, spow, a, f);
    return;
  }
  for (std::size_t k = 0; k < 8; ++k) {
    Interval prod = moment_interval_mul(tpow[k], spow[7 - k]);
    // The binomial is 1 in rows 0 and 7 and the product is skipped there, while the packed path
    // multiplies by it in every lane; this is one place where the bits of the two paths can
    // differ.
    if (k >= 1 && k <= 6) prod = moment_interval_mul(prod, Interval::point(BINOMIAL7[k]));
    prod = moment_interval_mul(prod, f);
    a[k] = moment_interval_add(a[k], prod);
  }
}

// Maps the nodes into the piece, evaluates p at all eight by Horner, builds the powers of t and 1
// - t, weights the values, and then adds up node by node. out.moments is written only once all
// eight results are finite and ordered; otherwise enclosed stays 0.
void AffineMomentPacked::integrate_packed(Interval x0, Interval dx, Interval t0, Interval dt,
                                          const IntervalRow8& nodes, const IntervalRow8& weights, AffineMoments& out,
                                          const CellPolynomial& p) noexcept {
  out.enclosed = 0;
  IntervalRow8 x{}, t{}, s{};
  for (std::size_t i = 0; i < 8; ++i) x[i] = map_node_to_unit(x0, dx, nodes[i]);
  for (std::size_t i = 0; i < 8; ++i) t[i] = map_node_to_unit(t0, dt, nodes[i]);
  for (std::size_t i = 0; i < 8; ++i) {
    if (!finite_ordered(t[i])) sync::fatal("internal error: entered unreachable code: node time outside [0, 1]");
    // Subtracting from 1 swaps the endpoints: t = [0.25, 0.5] gives s = [0.5, 0.75] before
    // rounding outward. An exactly zero t gives an exact 1, unwidened.
    s[i] = t[i].is_zero() ? Interval{1.0, 1.0} : clamp01(Interval::outward(1.0 - t[i].hi, 1.0 - t[i].lo));
  }
  auto point = [](double c) { return c != c ? Interval::whole_line() : Interval::point(c); };
  IntervalRow8 y{}, addend{};
  y.fill(point(p.c[7]));
  // Starts from c7 in every lane; the first step, j = 6, leaves x·c7 + c6, and the last adds c0.
  for (int j = 6; j >= 0; --j) {
    addend.fill(point(p.c[static_cast<std::size_t>(j)]));
    PackedEnclosure::horner_elementwise(x, addend, y);
  }
  // An unbounded value at one node would spoil every moment, so refuse before building the power
  // tables.
  for (const Interval& v : y)
    if (!std::isfinite(v.lo) || !std::isfinite(v.hi)) return;
  // tpow[k][i]: power k of node i's T, eight nodes per step.
  static constexpr IntervalRow8 kZeros{};
  std::array<IntervalRow8, 8> tk{}, sk{};
  tk[0].fill({1.0, 1.0});
  sk[0].fill({1.0, 1.0});
  for (std::size_t k = 1; k < 8; ++k) {
    tk[k] = tk[k - 1];
    PackedEnclosure::horner_elementwise(t, kZeros, tk[k]);
    sk[k] = sk[k - 1];
    PackedEnclosure::horner_elementwise(s, kZeros, sk[k]);
  }
  IntervalRow8 f = y;
  // f[i] becomes weight times p at node i, the factor all eight rows of that node share.
  PackedEnclosure::horner_elementwise(weights, kZeros, f);
  IntervalRow8 a{};
  for (std::size_t i = 0; i < 8; ++i) {
    IntervalRow8 tpow{}, spow{};
    // The tables are laid out by power, with the nodes side by side, while accumulate_node wants
    // all powers of one node, so this loop transposes them.
    for (std::size_t k = 0; k < 8; ++k) {
      tpow[k] = tk[k][i];
      spow[k] = sk[k][i];
    }
    accumulate_node(true, tpow, spow, a, f[i]);
  }
  // The Gauss rule integrates over [0, 1]; the length of the piece enters once, here, so it is not
  // multiplied in at every node.
  const IntervalRow8 m = scale_moments(a, dt);
  for (const Interval& v : m)
    if (!finite_ordered(v)) return;
  out.moments = m;
  out.enclosed = 1;
}

}  // namespace corvina::dsp
