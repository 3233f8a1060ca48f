/*
 * Checks interval enclosures of the eight degree-7 Bernstein moments of a degree-7 polynomial
 * along an affine path against values worked out in exact rationals. A reference moment is built
 * by composing polynomials in s and integrating them term by term, so it carries no rounding and a
 * containment check has no tolerance. The scalar, packed and midpoint routes are compared with
 * that reference, while the batch lanes are compared bit for bit with the single-piece packed
 * result. The remaining tests pin which inputs are refused and tie the quadrature and moment
 * tables to their defining formulas.
 */
#include "dsp/periodic/affine_moments/cell.hpp"

#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "../../../tools/gauss-rules/legendre_rule.hpp"
#include "dsp/numerics/cpu_features.hpp"
#include "dsp/periodic/affine_moments/batch.hpp"
#include "quad_reference.hpp"

namespace corvina::dsp {
namespace {

#include "dsp/periodic/affine_moments/gauss_tables.inc"

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Exact rationals (GMP) for the moments of a polynomial integrand.
class Rational {
 public:
  // mpq_init sets the value to 0/1, and the sums and products below count on a default Rational
  // being zero. The other constructors delegate here first, because GMP needs an initialised
  // variable before it can be set.
  Rational() { mpq_init(v_); }
  // The conversion is exact, since a finite double is a binary fraction. Infinity and NaN have no
  // rational value, so callers must pass finite numbers.
  explicit Rational(double d) : Rational() { mpq_set_d(v_, d); }
  Rational(long n, unsigned long d) : Rational() {
    // GMP arithmetic expects lowest terms with a positive denominator, hence the canonicalize step
    // after setting the raw pair. The denominator d must not be 0.
    mpq_set_si(v_, n, d);
    mpq_canonicalize(v_);
  }
  // Copies the number into storage of its own. Declaring the copy operations also suppresses
  // implicit moves, so two objects never clear the same mpq_t.
  Rational(const Rational& o) : Rational() { mpq_set(v_, o.v_); }
  Rational& operator=(const Rational& o) {
    mpq_set(v_, o.v_);
    return *this;
  }
  ~Rational() { mpq_clear(v_); }
  friend Rational operator+(const Rational& a, const Rational& b) {
    Rational r;
    mpq_add(r.v_, a.v_, b.v_);
    return r;
  }
  friend Rational operator-(const Rational& a, const Rational& b) {
    Rational r;
    mpq_sub(r.v_, a.v_, b.v_);
    return r;
  }
  friend Rational operator*(const Rational& a, const Rational& b) {
    Rational r;
    mpq_mul(r.v_, a.v_, b.v_);
    return r;
  }
  // Both ends count as inside, so 1/8 lies in [0.125, 0.125]. The bounds are converted exactly and
  // must be finite; an infinite bound has to be tested on the double itself.
  bool inside(Interval iv) const {
    return mpq_cmp(Rational(iv.lo).v_, v_) <= 0 && mpq_cmp(v_, Rational(iv.hi).v_) <= 0;
  }
  double approx() const { return mpq_get_d(v_); }

 private:
  mpq_t v_;
};

using Poly = std::vector<Rational>;

// Coefficients run from the constant term upwards, and the product is their convolution: {1, 2}
// times {3, 4} gives {3, 4 + 6, 8} = {3, 10, 8}. Both factors need at least one coefficient, or
// the size computation goes wrong.
Poly mul(const Poly& a, const Poly& b) {
  Poly r(a.size() + b.size() - 1);
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < b.size(); ++j) r[i + j] = r[i + j] + a[i] * b[j];
  return r;
}

// p(u + v s) as a polynomial in s.
Poly compose_affine(const Poly& p, const Rational& u, const Rational& v) {
  // Horner's scheme on polynomials, starting from the leading coefficient, so p must not be empty.
  // For p = 1 + 2x + 3x² with u = 1, v = 2, q goes {3}, {5, 6}, {6, 16, 12}, which is 6 + 16s +
  // 12s².
  Poly q{p.back()};
  // The test decrements before the body runs, so j goes from size - 2 down to 0 without the
  // unsigned index wrapping inside the loop.
  for (std::size_t j = p.size() - 1; j-- > 0;) {
    q = mul(q, Poly{u, v});
    q[0] = q[0] + p[j];
  }
  return q;
}

// m_k = (t1 - t0) ∫_0^1 p(x0 + (x1 - x0) s) B_k(t0 + (t1 - t0) s) ds, exactly.
std::array<Rational, 8> exact_moments(const CellPolynomial& cell, double x0, double x1, double t0, double t1) {
  Poly p;
  for (double c : cell.c) p.emplace_back(c);
  // The differences are taken between rationals, because x1 - x0 in double could round and the
  // reference would then belong to a slightly different segment.
  const Rational rx0(x0), dx = Rational(x1) - Rational(x0), rt0(t0), dt = Rational(t1) - Rational(t0);
  const Poly ps = compose_affine(p, rx0, dx);
  const Poly ts{rt0, dt};
  // 1 - t written in s: (1 - t0) - dt·s.
  const Poly ss{Rational(1.0) - rt0, Rational(0.0) - dt};
  std::array<Rational, 8> m;
  static const long binom[8] = {1, 7, 21, 35, 35, 21, 7, 1};
  for (int k = 0; k < 8; ++k) {
    // b becomes C(7, k) t^k (1 - t)^(7 - k) with t replaced by its line in s: k factors of ts,
    // then 7 - k factors of ss.
    Poly b{Rational(binom[k], 1)};
    for (int i = 0; i < k; ++i) b = mul(b, ts);
    for (int i = k; i < 7; ++i) b = mul(b, ss);
    const Poly integrand = mul(ps, b);
    Rational sum;
    // Each power integrates as ∫_0^1 s^n ds = 1/(n + 1).
    for (std::size_t n = 0; n < integrand.size(); ++n) sum = sum + integrand[n] * Rational(1, n + 1);
    // The factor dt comes from substituting t = t0 + dt·s. With p = 1 over t in [0, 1] each moment
    // is 1/8, and a segment with t0 = t1 gives 0.
    m[k] = sum * dt;
  }
  return m;
}

// The clamp matters because segments with a bound outside [0, 1] are refused: around(1.0, 1e-9)
// ends at 1, not above it. For v in [0, 1] the result still contains v.
Interval around(double v, double r) { return {std::max(0.0, v - r), std::min(1.0, v + r)}; }

// Random cells and segments with a fixed seed, so a failing trial number can be reproduced.
// Containment is the hard requirement; the width limit at the end catches enclosures that are
// correct but needlessly loose.
TEST(AffineMoments, EveryPathContainsTheExactMoments) {
  const AffineMomentTables tables = AffineMomentTables::build();
  std::mt19937_64 rng(120);
  std::uniform_real_distribution<double> u(-1.0, 1.0), unit(0.0, 1.0);
  // Widest moment interval per path, with point endpoints and with radii 1e-9.
  double widest[3][2] = {};
  for (int trial = 0; trial < 1500; ++trial) {
    CellPolynomial cell;
    // About a fifth of the coefficients are exactly zero, so that sparse polynomials are covered
    // along with dense ones.
    for (double& c : cell.c) c = unit(rng) < 0.2 ? 0.0 : u(rng);
    double sum_abs = 0.0;
    for (double c : cell.c) sum_abs += std::fabs(c);
    // On [0, 1], |p| is at most Σ|c_j|, and since j <= 7 the derivative is at most seven times
    // that. The factor 1 + 1e-12 absorbs the rounding of the sum, which could otherwise leave the
    // bound slightly too small.
    const MomentBounds bounds{sum_abs * (1 + 1e-12), 7 * sum_abs * (1 + 1e-12)};  // |p'| <= Σ j|c_j|
    const double x0 = unit(rng), x1 = unit(rng);
    double t0 = unit(rng), t1 = unit(rng);
    // Times must be in order or the segment is refused. x0 and x1 stay unsorted, so the phase
    // falls in some trials and rises in others.
    if (t0 > t1) std::swap(t0, t1);
    const bool full = trial % 3 == 0;
    // The full path is chosen by t0 = [0, 0] and t1 = [1, 1] exactly, so these ends get no radius
    // even in trials where x has one.
    if (full) t0 = 0.0, t1 = 1.0;
    // Odd trials use point endpoints. As the full case comes every third trial, both kinds of
    // endpoint meet both kinds of path: trial 0 is full with a radius, trial 3 full with points.
    const double r = trial % 2 ? 0.0 : 1e-9 * unit(rng);
    AffineSegment seg{around(x0, r), around(x1, r), full ? Interval{0, 0} : around(t0, r),
                      full ? Interval{1, 1} : around(t1, r)};
    // Exact endpoints inside the intervals: the midpoints of x and the ends of t.
    const auto exact = exact_moments(cell, seg.x0.lo, seg.x1.hi, full ? 0.0 : seg.t0.lo, full ? 1.0 : seg.t1.hi);
    AffineMoments mid;
    AffineMomentCell::integrate_midpoint(mid, cell, bounds, seg);
    for (bool packed : {false, true}) {
      if (packed && !cpu_has_avx2()) continue;  // the owner sets the flag only with AVX2
      const AffineMoments got = AffineMomentCell::integrate(tables, cell, packed, seg);
      ASSERT_EQ(got.enclosed, 1u) << trial;
      for (int k = 0; k < 8; ++k) {
        ASSERT_TRUE(exact[k].inside(got.moments[k])) << "trial " << trial << " k " << k << " packed " << packed;
        // Row 0 is the full path, row 1 the partial path and row 2 the midpoint method. Scalar and
        // packed results share a row, so the recorded width is the worse of the two.
        double& w = widest[full ? 0 : 1][r == 0.0 ? 0 : 1];
        w = std::max(w, got.moments[k].hi - got.moments[k].lo);
      }
    }
    ASSERT_EQ(mid.enclosed, 1u) << trial;
    for (int k = 0; k < 8; ++k) {
      ASSERT_TRUE(exact[k].inside(mid.moments[k])) << "midpoint trial " << trial << " k " << k;
      double& w = widest[2][r == 0.0 ? 0 : 1];
      w = std::max(w, mid.moments[k].hi - mid.moments[k].lo);
    }
  }
  std::printf("widest moment (point ends / radius 1e-9): full %.3g / %.3g, partial %.3g / %.3g, midpoint %.3g / %.3g\n",
              widest[0][0], widest[0][1], widest[1][0], widest[1][1], widest[2][0], widest[2][1]);
  // Just the point-endpoint column is limited. With a radius the width also reflects how far the
  // true moments move over the input intervals, so those numbers are printed without a check.
  for (const auto& path : widest) EXPECT_LT(path[0], 1e-12);
}

TEST(AffineMoments, ZeroCellsConstantsAndPathChoice) {
  const AffineMomentTables tables = AffineMomentTables::build();
  const CellPolynomial zero{};
  const AffineSegment whole{{0.2, 0.2}, {0.7, 0.7}, {0, 0}, {1, 1}};
  const AffineSegment part{{0.2, 0.2}, {0.7, 0.7}, {0.25, 0.25}, {0.5, 0.5}};
  for (const AffineSegment& s : {whole, part})
    for (bool packed : {false, true}) {
      if (packed && !cpu_has_avx2()) continue;
      const AffineMoments m = AffineMomentCell::integrate(tables, zero, packed, s);
      ASSERT_EQ(m.enclosed, 1u);
      // Equality, not containment: a zero polynomial must give exactly [0, 0], with no outward
      // rounding step left in the result.
      for (const Interval& v : m.moments) EXPECT_EQ(v, (Interval{0.0, 0.0}));
      AffineMoments fast;
      // The huge bounds 1e300 would swamp any error term built from them, so [0, 0] here shows
      // that a zero cell does not pick up such a term.
      AffineMomentCell::integrate_midpoint(fast, zero, {1e300, 1e300}, s);
      ASSERT_EQ(fast.enclosed, 1u);
      for (const Interval& v : fast.moments) EXPECT_EQ(v, (Interval{0.0, 0.0}));
    }
  const CellPolynomial one{{1, 0, 0, 0, 0, 0, 0, 0}};
  const AffineMoments eighth = AffineMomentCell::integrate(tables, one, false, whole);
  // With p = 1 over the whole cell the moments are the integrals of the basis polynomials, 1/8 for
  // each k.
  for (const Interval& v : eighth.moments) EXPECT_TRUE(Rational(1, 8).inside(v));
  // t1 just below 1 takes the partial path and still contains the moments at t1 = 1.
  const CellPolynomial cell{{0.5, -0.25, 0.125, 0.3, -0.7, 0.2, 0.1, -0.05}};
  AffineSegment almost = whole;
  almost.t1 = {std::nextafter(1.0, 0.0), 1.0};
  const auto exact = exact_moments(cell, 0.2, 0.7, 0.0, 1.0);
  const AffineMoments partial = AffineMomentCell::integrate(tables, cell, false, almost);
  ASSERT_EQ(partial.enclosed, 1u);
  for (int k = 0; k < 8; ++k) EXPECT_TRUE(exact[k].inside(partial.moments[k])) << k;
  // Constant phase: p(x0) ∫ B_k over [t0, t1].
  const AffineSegment still{{0.4, 0.4}, {0.4, 0.4}, {0.1, 0.1}, {0.9, 0.9}};
  // With x0 = x1 the composed polynomial has zero coefficients beyond the constant p(0.4), so the
  // exact value reduces to that constant times the partial basis integral.
  const auto flat = exact_moments(cell, 0.4, 0.4, 0.1, 0.9);
  const AffineMoments constant = AffineMomentCell::integrate(tables, cell, false, still);
  for (int k = 0; k < 8; ++k) EXPECT_TRUE(flat[k].inside(constant.moments[k])) << k;
}

TEST(AffineMoments, Refusals) {
  const AffineMomentTables tables = AffineMomentTables::build();
  const CellPolynomial cell{{0.5, -0.25, 0.125, 0.3, -0.7, 0.2, 0.1, -0.05}};
  CellPolynomial infinite = cell;
  infinite.c[4] = kInf;
  const AffineSegment ok{{0.2, 0.2}, {0.7, 0.7}, {0.25, 0.25}, {0.5, 0.5}};
  // Edits a copy of the accepted segment, so a case differs from ok in just the field it names and
  // the refusal can be put down to that field.
  auto with = [&](auto edit) {
    AffineSegment s = ok;
    edit(s);
    return s;
  };
  // The bad bounds are as small as -1e-300 and 1 + 2^-52, the next double above 1, so the range
  // check must be exact and not allow a tolerance.
  const struct {
    const char* what;
    CellPolynomial p;
    AffineSegment s;
  } cases[] = {
      {"t0 after t1", cell, with([](AffineSegment& s) { s.t0 = {0.6, 0.6}; })},
      {"negative bound", cell, with([](AffineSegment& s) { s.x0.lo = -1e-300; })},
      {"bound above 1", cell, with([](AffineSegment& s) { s.x1.hi = 1 + 0x1p-52; })},
      {"NaN bound", cell, with([](AffineSegment& s) { s.t1.lo = kNaN; })},
      {"infinite coefficient", infinite, ok},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AffineMomentCell::integrate(tables, c.p, false, c.s).enclosed, 0u) << c.what;
    AffineMoments fast;
    // Preset to 1 so that the 0 expected below has to be written by the call and cannot be a
    // leftover default.
    fast.enclosed = 1;
    // For the finite cell 4 and 20 are true bounds: Σ|c_j| = 2.225 and Σ j|c_j| = 6.15. A refusal
    // therefore comes from the edited segment, not from the bounds.
    AffineMomentCell::integrate_midpoint(fast, c.p, {4.0, 20.0}, c.s);
    EXPECT_EQ(fast.enclosed, 0u) << c.what;
  }
  AffineMoments fast;
  AffineMomentCell::integrate_midpoint(fast, cell, {kInf, 1.0}, ok);
  EXPECT_EQ(fast.enclosed, 0u);
  // Overlapping t intervals whose midpoints are reversed.
  AffineMomentCell::integrate_midpoint(fast, cell, {4.0, 20.0},
                                       with([](AffineSegment& s) { s.t0 = {0.1, 0.9}, s.t1 = {0.2, 0.3}; }));
  // The midpoints are 0.5 for t0 and 0.25 for t1. The intervals alone would allow an ordered pair,
  // since 0.1 <= 0.3, but the midpoint method refuses it.
  EXPECT_EQ(fast.enclosed, 0u);
  // A larger M or L only widens.
  AffineMoments tight, loose;
  AffineMomentCell::integrate_midpoint(tight, cell, {4.0, 20.0}, ok);
  AffineMomentCell::integrate_midpoint(loose, cell, {400.0, 2000.0}, ok);
  ASSERT_TRUE(tight.enclosed && loose.enclosed);
  // The loose bounds are 100 times the tight ones, and each loose interval must contain the tight
  // one at both ends.
  for (int k = 0; k < 8; ++k) {
    EXPECT_LE(loose.moments[k].lo, tight.moments[k].lo);
    EXPECT_GE(loose.moments[k].hi, tight.moments[k].hi);
  }
}

TEST(AffineMomentsPacked, KernelsAgreeWithTheScalarPathAndFallBack) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this host";
  const AffineMomentTables tables = AffineMomentTables::build();
  const CellPolynomial cell{{0.5, -0.25, 0.125, 0.3, -0.7, 0.2, 0.1, -0.05}};
  const AffineSegment part{{0.2, 0.2000001}, {0.7, 0.7}, {0.25, 0.25}, {0.5, 0.5000001}};
  const AffineMoments scalar = AffineMomentCell::integrate(tables, cell, false, part);
  const AffineMoments packed = AffineMomentCell::integrate(tables, cell, true, part);
  ASSERT_TRUE(scalar.enclosed && packed.enclosed);
  const auto exact = exact_moments(cell, 0.2, 0.7, 0.25, 0.5);
  for (int k = 0; k < 8; ++k) {
    EXPECT_TRUE(exact[k].inside(packed.moments[k])) << k;
    // Here the input radii of about 1e-7 dominate the widths, so the two paths should agree to a
    // thousandth. The 1e-15 leaves room for rounding when a width is tiny.
    const double ws = scalar.moments[k].hi - scalar.moments[k].lo, wp = packed.moments[k].hi - packed.moments[k].lo;
    EXPECT_LT(std::fabs(wp - ws), 1e-3 * ws + 1e-15) << k;
  }
  // An undefined node position maps to [0, 1].
  EXPECT_EQ(AffineMomentPacked::map_node_to_unit({-kInf, -kInf}, {kInf, kInf}, {1.0, 1.0}), (Interval{0.0, 1.0}));
  // A zero start at node 0 must stay exactly [0, 0], without a rounding step below the unit
  // interval.
  EXPECT_EQ(AffineMomentPacked::map_node_to_unit({0.0, 0.0}, {0.5, 0.5}, {0.0, 0.0}), (Interval{0.0, 0.0}));
  // A half whose accumulators are infinite runs the scalar rows: still the whole line there.
  IntervalRow8 tpow{}, spow{}, a{};
  tpow.fill({0.5, 0.5});
  spow.fill({0.5, 0.5});
  // Row 5 lies in the upper half, rows 0 to 3 in the lower one, so one call covers a half with an
  // infinite accumulator beside a finite half.
  a[5] = {-kInf, 0.0};
  AffineMomentPacked::accumulate_node_packed(tpow, spow, a, {1.0, 1.0});
  EXPECT_EQ(a[5].lo, -kInf);
  // The finite half starts from 0 and receives C(7, k) · 0.5 · 0.5 · 1, for example 35 · 0.25 =
  // 8.75 at k = 3. These products are exact in double, so the expected value has no error of its
  // own.
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(Rational(BINOMIAL7[k] * 0.25).inside(a[k]));
}

// Pieces side by side give each piece's own bits on every lane path this
// host has, scaled or not: lanes of one kind and of both, tails shorter than
// the lanes, and lanes that must be redone alone (refusals, overflow) among
// ordinary ones.
TEST(AffineMomentBatch, EveryLaneGivesTheSinglePiecePackedBits) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "the packed path needs AVX2";
  const AffineMomentTables tables = AffineMomentTables::build();
  // Paths 0 and 1 are run on any host that gets past the skip; path 2 joins when the host's own
  // features select it.
  std::vector<std::uint8_t> paths{0, 1};
  if (AffineMomentBatch::lane_path(cpu_features()) == 2) paths.push_back(2);
  EXPECT_EQ(AffineMomentBatch::lane_path({}), 0);
  // With the last of the four feature flags off, the choice must stop at path 1.
  EXPECT_EQ(AffineMomentBatch::lane_path({true, true, true, false}), 1);

  // tiny is the smallest subnormal double, and big is close enough to the maximum that big + big
  // overflows.
  const double big = 1.7e308, tiny = 0x1p-1074, max = std::numeric_limits<double>::max();
  const double e308 = 1e308, lane_max = 0x1p1012;
  const CellPolynomial ramp{{0.5, -0.25, 0.125, 0.3, -0.7, 0.2, 0.1, -0.05}};
  // The expected flag is written out by hand for each edge. The batch is compared with the
  // single-piece call alone, so without this column both could accept a bad piece and still agree.
  // Coefficients left out of a cell are zero.
  const struct {
    const char* what;
    CellPolynomial p;
    AffineSegment s;
    std::uint64_t enclosed;
  } edges[] = {
      {"silent cell, full", {}, {{0.2, 0.2}, {0.7, 0.7}, {0, 0}, {1, 1}}, 1},
      {"silent cell, partial", {}, {{0.2, 0.2}, {0.7, 0.7}, {0.25, 0.25}, {0.5, 0.5}}, 1},
      {"constant, starting at the cell start", {{0.75}}, {{0, 0}, {0.5, 0.5}, {0, 0}, {1, 1}}, 1},
      {"rising from the cell start, full", ramp, {{0, 0}, {0.5, 0.5}, {0, 0}, {1, 1}}, 1},
      {"rising from the cell start, from t = 0", ramp, {{0, 0}, {0.3, 0.3}, {0, 0}, {0.4, 0.4}}, 1},
      {"y = x rising from the cell start", {{0, 1}}, {{0, 0}, {1, 1}, {0.25, 0.25}, {0.75, 0.75}}, 1},
      {"y = x rising, from t = 0", {{0, 1}}, {{0.25, 0.25}, {0.5, 0.5}, {0, 0}, {0.75, 0.75}}, 1},
      {"falling phase to the cell start", ramp, {{0.3, 0.3}, {0, 0}, {0.6, 0.6}, {1, 1}}, 1},
      {"t0 at 0, t1 at 1 with radii", ramp, {{0.1, 0.1}, {0.9, 0.9}, {0, 1e-17}, {1 - 1e-16, 1}}, 1},
      // Row factors that underflow, reach 0 or are small but normal.
      {"a piece 1e-300 long from t = 0", ramp, {{0.2, 0.2}, {0.7, 0.7}, {0, 0}, {1e-300, 1e-300}}, 1},
      {"t0.hi == t1.lo: T's lower end 0 at every node", {{1, 1}}, {{0, 0.9}, {0, 0.9}, {0, 0.5}, {0.5, 0.9}}, 1},
      {"a piece 2^-40 long from t = 0", ramp, {{0.2, 0.2}, {0.7, 0.7}, {0, 0}, {0x1p-40, 0x1p-40}}, 1},
      {"a piece ending at t = 1 that starts one unit before it", ramp,
       {{0.2, 0.2}, {0.7, 0.7}, {1 - 0x1p-53, 1}, {1, 1}}, 1},
      {"t0.lo == t1.hi", ramp, {{0.1, 0.2}, {0.3, 0.4}, {0.5, 0.6}, {0.4, 0.5}}, 1},
      {"constant phase", ramp, {{0.4, 0.4}, {0.4, 0.4}, {0.1, 0.1}, {0.9, 0.9}}, 1},
      {"negative zero ends", ramp, {{-0.0, 0.25}, {0.5, 0.5}, {-0.0, -0.0}, {0.5, 0.5}}, 1},
      {"subnormal ends", {{tiny, -tiny, 0, 0, 0, 0, 0, tiny}}, {{tiny, tiny}, {tiny, 2 * tiny}, {tiny, tiny}, {0.5, 0.5}}, 1},
      {"near overflow, finite", {{1e307, -1e307, 1e307, 0, 0, 0, 0, 0}}, {{0.2, 0.2}, {0.7, 0.7}, {0, 0}, {1, 1}}, 1},
      {"Horner overflows, partial", {{big, big, big, big, big, big, big, big}}, {{0.5, 1}, {0, 1}, {0.1, 0.1}, {0.9, 0.9}}, 0},
      // DX = [0, 1]: q1 = [-tiny, inf], and inf · 0 is NaN in the next product.
      {"composition overflows from the cell start", {{0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, max}},
       {{0, 0}, {tiny, 1}, {0, 0}, {1, 1}}, 0},
      {"composition overflows, full", {{big, big, big, big, big, big, big, big}}, {{0.5, 1}, {0, 1}, {0, 0}, {1, 1}}, 0},
      // y = big + x·(big + x) with x.lo = 0: only the upper end overflows.
      {"upper end of y overflows alone", {{big, big, 1}}, {{0, 0.5}, {0, 0.5}, {0.1, 0.1}, {0.9, 0.9}}, 0},
      {"sum overflows from x = 0", {{big, big, 0, 0, 0, 0, 0, 0}}, {{0, 0}, {1, 1}, {0.25, 0.25}, {0.75, 0.75}}, 0},
      // Horner sums past the largest number whose bit steps, taken on as if
      // finite, once turned the NaN ends into numbers: empty moments accepted.
      {"-1e308 at every coefficient, partial", {{-e308, -e308, -e308, -e308, -e308, -e308, -e308, -e308}},
       {{0.2, 0.2}, {0.7, 0.7}, {0.25, 0.25}, {0.5, 0.5}}, 0},
      {"1e308 then -1e308, partial", {{e308, -e308, -e308, -e308, -e308, -e308, -e308, -e308}},
       {{0.3, 0.3}, {0.8, 0.8}, {0.3, 0.3}, {0.6, 0.6}}, 0},
      {"1e308 at every coefficient, partial", {{e308, e308, e308, e308, e308, e308, e308, e308}},
       {{0.2, 0.2}, {0.7, 0.7}, {0.25, 0.25}, {0.5, 0.5}}, 0},
      {"-DBL_MAX at every coefficient, partial", {{-max, -max, -max, -max, -max, -max, -max, -max}},
       {{0.2, 0.2}, {0.7, 0.7}, {0.25, 0.25}, {0.5, 0.5}}, 0},
      {"DBL_MAX at every coefficient, partial", {{max, max, max, max, max, max, max, max}},
       {{0.2, 0.2}, {0.7, 0.7}, {0.25, 0.25}, {0.5, 0.5}}, 0},
      {"-DBL_MAX, upper end of y alone, partial", {{-max, -max, -1}}, {{0, 0.5}, {0, 0.5}, {0.1, 0.1}, {0.9, 0.9}}, 0},
      {"±DBL_MAX alternating, partial", {{max, -max, max, -max, max, -max, max, -max}},
       {{0.2, 0.2}, {0.7, 0.7}, {0.25, 0.25}, {0.5, 0.5}}, 1},
      {"c0 = -DBL_MAX alone, partial", {{-max}}, {{0.2, 0.2}, {0.7, 0.7}, {0.25, 0.25}, {0.5, 0.5}}, 1},
      {"-1e308, a piece 2^-40 long from t = 0", {{-e308, -e308}}, {{0.2, 0.2}, {0.7, 0.7}, {0, 0}, {0x1p-40, 0x1p-40}}, 1},
      // The largest cells the lanes take, with the widest positions and
      // times: the largest values they form.
      {"2^1012 everywhere over the whole unit, partial", {{lane_max, lane_max, lane_max, lane_max, lane_max, lane_max, lane_max, lane_max}},
       {{0, 1}, {0, 1}, {0, 1}, {0, 1}}, 1},
      {"±2^1012 over the whole unit, partial", {{-lane_max, lane_max, -lane_max, lane_max, -lane_max, lane_max, -lane_max, lane_max}},
       {{0, 1}, {0, 1}, {0, 1}, {0, 1}}, 1},
      {"2^1012 everywhere, full", {{lane_max, lane_max, lane_max, lane_max, lane_max, lane_max, lane_max, lane_max}},
       {{0, 1}, {0, 1}, {0, 0}, {1, 1}}, 1},
      {"infinite coefficient", {{0.5, kInf}}, {{0.2, 0.2}, {0.7, 0.7}, {0, 0}, {1, 1}}, 0},
      {"NaN coefficient", {{kNaN}}, {{0.2, 0.2}, {0.7, 0.7}, {0.2, 0.2}, {1, 1}}, 0},
      {"x outside the unit", ramp, {{0.2, 1 + 0x1p-52}, {0.7, 0.7}, {0, 0}, {1, 1}}, 0},
      {"reversed x", ramp, {{0.3, 0.2}, {0.7, 0.7}, {0.2, 0.2}, {0.6, 0.6}}, 1},
      {"reversed t", ramp, {{0.2, 0.3}, {0.7, 0.7}, {0.4, 0.2}, {0.6, 0.6}}, 1},
      {"t0 after t1", ramp, {{0.2, 0.2}, {0.7, 0.7}, {0.6, 0.6}, {0.5, 0.5}}, 0},
      {"NaN time", ramp, {{0.2, 0.2}, {0.7, 0.7}, {kNaN, 0.2}, {0.5, 0.5}}, 0},
  };

  std::mt19937_64 rng(65);
  std::uniform_real_distribution<double> u(-1.0, 1.0), unit(0.0, 1.0);
  std::vector<CellPolynomial> cells;
  std::vector<AffineSegment> segments;
  // The edges go in first, so cells[i] belongs to edges[i]; the flag check after the shuffle
  // relies on these matching indices.
  for (const auto& e : edges) cells.push_back(e.p), segments.push_back(e.s);
  for (int i = 0; i < 600; ++i) {
    CellPolynomial cell;
    // The first match wins: i = 49 satisfies both conditions and gets 1e150. At 1e308 a sum of a
    // few coefficients can overflow, which puts lanes that need redoing among ordinary ones.
    const double scale = i % 7 == 0 ? 1e150 : i % 9 == 4 ? 1e308 : 1.0;
    // Half the cells have zero coefficients, half none.
    for (double& c : cell.c) c = i % 2 == 0 && unit(rng) < 0.2 ? 0.0 : scale * u(rng);
    const double r = i % 2 ? 0.0 : 1e-9 * unit(rng);
    double t0 = unit(rng), t1 = unit(rng);
    if (t0 > t1) std::swap(t0, t1);
    const bool full = i % 3 == 0;
    segments.push_back({around(unit(rng), r), around(unit(rng), r), full ? Interval{0, 0} : around(t0, r),
                        full ? Interval{1, 1} : around(t1, r)});
    cells.push_back(cell);
  }

  // Batches of every length from 1 to 37 through the whole list, edges and
  // random pieces interleaved in one order.
  std::vector<AffinePiece> pieces;
  // Pieces hold pointers into cells, so cells must not grow from here on; a reallocation would
  // leave them dangling.
  for (std::size_t i = 0; i < cells.size(); ++i) pieces.push_back({&cells[i], segments[i]});
  // Shuffling puts edge cases next to random pieces, so special and ordinary lanes share a batch.
  std::shuffle(pieces.begin(), pieces.end(), rng);
  std::vector<AffineMoments> want;
  // The reference is one packed call per piece. Comparing with the scalar path would not work
  // here, as the two may differ in their last bits.
  for (const AffinePiece& p : pieces) want.push_back(AffineMomentCell::integrate(tables, *p.cell, true, p.segment));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // After the shuffle a piece is recognised by its cell pointer: the edge's position in the
    // table gives the cell it was copied to.
    for (const auto& e : edges)
      if (pieces[i].cell == &cells[static_cast<std::size_t>(&e - edges)]) {
        EXPECT_EQ(want[i].enclosed, e.enclosed) << e.what;
      }
  }
  // Weights of either sign, [0, 0], straddling 0, large enough that the
  // scaled moments overflow, and with an infinite end.
  std::vector<Interval> weights;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const double w = u(rng);
    // The tests run in order, so i = 143, a multiple of 11 and of 13, gets [0, 0]. Indices that
    // match none get a narrow interval around a random weight of either sign.
    weights.push_back(i % 11 == 0   ? Interval{0, 0}
                      : i % 13 == 0 ? Interval{-0.5, 0.25}
                      : i % 17 == 0 ? Interval{1e305, 1e306}
                      : i % 19 == 0 ? Interval{0.5, kInf}
                      : i % 23 == 0 ? Interval::whole_line()
                                    : Interval{w, w + 1e-12});
  }
  std::vector<AffineMoments> want_scaled = want;
  // Refused pieces are scaled too, because the comparison below looks at the moments whatever the
  // flag says. The weight is the left operand.
  for (std::size_t i = 0; i < pieces.size(); ++i)
    for (Interval& m : want_scaled[i].moments) m = moment_interval_mul(weights[i], m);

  for (std::uint8_t path : paths)
    for (bool scaled : {false, true})
      for (std::size_t length = 1; length <= 37; length += length < 9 ? 1 : 7) {
        std::vector<AffineMoments> got(pieces.size());
        for (std::size_t at = 0; at < pieces.size(); at += length) {
          // The last batch is cut to what remains, so the spans never reach past the end of the
          // list.
          const std::size_t n = std::min(length, pieces.size() - at);
          if (scaled)
            AffineMomentBatch::integrate_packed_scaled(path, tables, std::span(pieces).subspan(at, n),
                                                       std::span(weights).subspan(at, n), std::span(got).subspan(at, n));
          else
            AffineMomentBatch::integrate_packed(path, tables, std::span(pieces).subspan(at, n),
                                                std::span(got).subspan(at, n));
        }
        const std::vector<AffineMoments>& w = scaled ? want_scaled : want;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
          // The trace names path, scaling, length and piece, since one assertion serves all these
          // loops and its own message shows just k and the two intervals.
          SCOPED_TRACE("path " + std::to_string(path) + (scaled ? " scaled" : "") + " length " +
                       std::to_string(length) + " piece " + std::to_string(i));
          ASSERT_EQ(got[i].enclosed, w[i].enclosed);
          for (int k = 0; k < 8; ++k)
            ASSERT_EQ(got[i].moments[k], w[i].moments[k])
                << "k " << k << ": [" << got[i].moments[k].lo << ", " << got[i].moments[k].hi << "] want ["
                << w[i].moments[k].lo << ", " << w[i].moments[k].hi << "]";
        }
      }
}

// The checked-in tables are what the generator makes from binary128.
TEST(GaussTables, RegeneratedFromQuadPrecisionMatchTheCheckedInBits) {
  using namespace corvina::gauss_rules;
  const QuadRule g8 = legendre_rule(8), g16 = legendre_rule(16);
  for (std::size_t i = 0; i < 8; ++i) {
    // Ends are compared as bit patterns, so a table entry that is off by a single unit in the last
    // place fails.
    EXPECT_EQ(bracket(g8.nodes[i]).lo, kGauss8NodeBits[i][0]) << i;
    EXPECT_EQ(bracket(g8.nodes[i]).hi, kGauss8NodeBits[i][1]) << i;
    EXPECT_EQ(bracket(g8.weights[i]).lo, kGauss8WeightBits[i][0]) << i;
    EXPECT_EQ(bracket(g8.weights[i]).hi, kGauss8WeightBits[i][1]) << i;
    // The point tables hold the quad value rounded to a double, unlike the interval tables, which
    // hold a lower and an upper end.
    EXPECT_EQ(bits(static_cast<double>(g8.nodes[i])), kGauss8PointNodeBits[i]) << i;
    EXPECT_EQ(bits(static_cast<double>(g8.weights[i])), kGauss8PointWeightBits[i]) << i;
  }
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(bracket(g16.nodes[i]).lo, kGauss16NodeBits[i][0]) << i;
    EXPECT_EQ(bracket(g16.nodes[i]).hi, kGauss16NodeBits[i][1]) << i;
    EXPECT_EQ(bracket(g16.weights[i]).lo, kGauss16WeightBits[i][0]) << i;
    EXPECT_EQ(bracket(g16.weights[i]).hi, kGauss16WeightBits[i][1]) << i;
  }
  // The rule itself: exact on x^j up to degree 2n - 1 (the quad values).
  for (int j = 0; j <= 31; ++j) {
    // The rule lives on [0, 1], where ∫ x^j dx = 1/(j + 1); at j = 0 this says the weights sum to
    // 1. With n = 16 the top exact degree is 31. The division is done in Quad, as 1/(j + 1) in
    // integers would be 0 for j > 0.
    Quad s = 0;
    for (std::size_t i = 0; i < 16; ++i) s += g16.weights[i] * powq(g16.nodes[i], j);
    EXPECT_LT(fabsq(s - static_cast<Quad>(1) / (j + 1)), static_cast<Quad>(1e-30)) << j;
  }
  // A spot check of the lower ends against decimal literals, independent of the generator that
  // both sides of the comparisons above depend on.
  EXPECT_EQ(from_bits(kGauss16NodeBits[0][0]), 0.005299532504175033);
  EXPECT_EQ(from_bits(kGauss16WeightBits[0][0]), 0.013576229705877046);
}

TEST(GaussTables, MomentRowsHoldTheExactFractions) {
  const AffineMomentTables tables = AffineMomentTables::build();
  // 1/8 is itself a double, yet the row holds its neighbours on either side, so the exact value is
  // strictly inside.
  EXPECT_EQ(tables.rows[3][0], (Interval{0.12499999999999999, 0.12500000000000003}));
  for (std::size_t k = 0; k < 8; ++k) {
    // The numerator is expected unreduced: the moment is (k + 1)/72, and at k = 1 the table must
    // hold 2, not the 1 of 1/36.
    EXPECT_EQ(BERNSTEIN_MONOMIAL_MOMENTS[k][1].numerator, k + 1);
    for (std::size_t j = 0; j < 8; ++j) {
      // ∫ B_k t^j = C(7, k) · Beta(k + j + 1, 8 - k), as a product of ratios.
      // (k+1)…(k+j) / (8·9·…·(8+j))
      Rational check(1, 8);
      // For k = 2, j = 2 the product is 1/8 · 3/9 · 4/10 = 1/60, the same as 21 · Beta(5, 6). At j
      // = 0 the loop does not run and 1/8 remains.
      for (std::size_t i = 1; i <= j; ++i) check = check * Rational(static_cast<long>(k + i), 8 + i);
      EXPECT_TRUE(check.inside(tables.rows[k][j])) << k << " " << j;
    }
  }
}

}  // namespace
}  // namespace corvina::dsp
