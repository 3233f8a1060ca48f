/*
 * Checks the outward-rounded interval arithmetic, the bit-level neighbour steps, the polynomial
 * enclosures and the pi bracket. Fixed tables pin down edge cases to the last bit, with next_up
 * and next_down supplying many of the expected ends. Random operands are then judged against GMP
 * rationals, which hold finite doubles and the results of the four operations without rounding:
 * encloses tests that no possible value is lost, and one_step_out that point results are no wider
 * than one step each way.
 */
#include "dsp/interval/interval.hpp"

#include <gtest/gtest.h>

#include <gmp.h>

#include <cmath>
#include <cstdint>
#include <random>

#include "dsp/interval/pi_interval.hpp"
#include "dsp/numerics/float_bits.hpp"
#include "quad_reference.hpp"

namespace corvina::dsp {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMaxFinite = std::numeric_limits<double>::max();
// The smallest positive double, 2^-1074, which is where one outward step from zero lands.
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

::testing::AssertionResult same_bits(Interval got, Interval want) {
  // The message adds hex patterns because neighbouring doubles can print as the same decimal.
  if (got == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got [" << got.lo << ", " << got.hi << "] bits " << std::hex
                                       << bits_of(got.lo) << " " << bits_of(got.hi) << ", want [" << want.lo << ", "
                                       << want.hi << "] bits " << bits_of(want.lo) << " " << bits_of(want.hi);
}

TEST(FloatBits, NeighboursOnBitPatterns) {
  // Doubles are spaced 2^-52 apart just above 1 and half that just below, hence the two step
  // sizes. Both zeros step to the same neighbours, and the step up from -kTiny gives -0.0, which a
  // bit comparison tells from 0.0.
  const struct {
    double x, up, down;
  } cases[] = {
      {1.0, 1.0 + 0x1p-52, 1.0 - 0x1p-53},
      {-1.0, -1.0 + 0x1p-53, -1.0 - 0x1p-52},
      {0.0, kTiny, -kTiny},
      {-0.0, kTiny, -kTiny},
      {kInf, kInf, kMaxFinite},
      {-kInf, -kMaxFinite, -kInf},
      {kMaxFinite, kInf, std::nextafter(kMaxFinite, 0.0)},
      {kTiny, 2 * kTiny, 0.0},
      {-kTiny, -0.0, -2 * kTiny},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bits_of(next_up(c.x)), bits_of(c.up)) << c.x;
    EXPECT_EQ(bits_of(next_down(c.x)), bits_of(c.down)) << c.x;
  }
  EXPECT_TRUE(std::isnan(next_up(std::nan(""))));
  EXPECT_TRUE(std::isnan(next_down(std::nan(""))));
}

TEST(FloatBits, ErrorFreeTransforms) {
  // 1 + 2^-60 does not fit in 53 bits: head is the rounded sum and tail the exact part that
  // rounding dropped.
  const TwoTerm s = two_sum(1.0, 0x1p-60);
  EXPECT_EQ(s.head, 1.0);
  EXPECT_EQ(s.tail, 0x1p-60);
  const TwoTerm p = two_product(1.0 + 0x1p-30, 1.0 + 0x1p-30);  // 1 + 2^-29 + 2^-60
  EXPECT_EQ(p.head, 1.0 + 0x1p-29);
  EXPECT_EQ(p.tail, 0x1p-60);
}

TEST(Interval, EdgeCasesAsBitPatterns) {
  const Interval whole = Interval::whole_line();
  // Finite ends move one double outward even when the arithmetic is exact, so 0 + 0 gives [-kTiny,
  // kTiny]. A lower end of +inf steps down to the largest finite double, as in inf + 1. An
  // undefined end result gives the whole line: [0,2] * [1,inf] meets 0 * inf, while [1,2] *
  // [0,inf] has end products 0 and inf and keeps a finite lower end.
  const struct {
    const char* name;
    Interval got, want;
  } cases[] = {
      {"1 + 2", Interval::add({1, 1}, {2, 2}), {next_down(3.0), next_up(3.0)}},
      {"0 + 0", Interval::add({0, 0}, {0, 0}), {-kTiny, kTiny}},
      {"-0 + -0", Interval::add({-0.0, -0.0}, {-0.0, -0.0}), {-kTiny, kTiny}},
      {"inf + 1", Interval::add({kInf, kInf}, {1, 1}), {kMaxFinite, kInf}},
      {"[-inf,0] + inf", Interval::add({-kInf, 0}, {kInf, kInf}), whole},
      {"3 - 1", Interval::sub({3, 3}, {1, 1}), {next_down(2.0), next_up(2.0)}},
      {"[1,2] - [1,2]", Interval::sub({1, 2}, {1, 2}), {next_down(-1.0), next_up(1.0)}},
      // No end product is 0 * inf here, so the ends are real numbers.
      {"[1,2] * [0,inf]", Interval::mul({1, 2}, {0, kInf}), {-kTiny, kInf}},
      {"[0,2] * [1,inf]", Interval::mul({0, 2}, {1, kInf}), whole},
      {"[-inf,1] * [0,1]", Interval::mul({-kInf, 1}, {0, 1}), whole},
      {"[0,0] * [0,0]", Interval::mul({0, 0}, {0, 0}), {-kTiny, kTiny}},
      {"[-1,2] * [3,4]", Interval::mul({-1, 2}, {3, 4}), {next_down(-4.0), next_up(8.0)}},
      {"NaN end * 1", Interval::mul({std::nan(""), 1}, {1, 1}), whole},
      {"[1,2] / [0,1]", Interval::div({1, 2}, {0, 1}), whole},
      {"[1,2] / [-1,0]", Interval::div({1, 2}, {-1, 0}), whole},
      {"[1,2] / [0,0]", Interval::div({1, 2}, {0, 0}), whole},
      {"[1,2] / [2,4]", Interval::div({1, 2}, {2, 4}), {next_down(0.25), next_up(1.0)}},
      {"inf / inf", Interval::div({kInf, kInf}, {kInf, kInf}), whole},
      {"[-2,1] / [-4,-2]", Interval::div({-2, 1}, {-4, -2}), {next_down(-0.5), next_up(1.0)}},
      {"clamp [-5,5] into [0,1]", Interval::clamp_into({-5, 5}, {0, 1}), {0, 1}},
      {"clamp into [1,0]", Interval::clamp_into({-5, 5}, {1, 0}), whole},
      {"clamp into NaN bound", Interval::clamp_into({-5, 5}, {0, std::nan("")}), whole},
  };
  for (const auto& c : cases) EXPECT_TRUE(same_bits(c.got, c.want)) << c.name;
  // A NaN end in the clamped interval comes through as NaN while the other end stays as it was. A
  // NaN bound gives the whole line instead, so a caller must still expect NaN in the result.
  const Interval nan_end = Interval::clamp_into({std::nan(""), 0.5}, {0, 1});
  EXPECT_TRUE(std::isnan(nan_end.lo));
  EXPECT_EQ(nan_end.hi, 0.5);
}

TEST(Interval, MidpointRadius) {
  // The radius is stepped up by one double: [1, 3] has half-width 1 and gives next_up(1), and a
  // single point still gets kTiny. For the widest finite interval that step overflows to infinity
  // while the midpoint stays 0. A NaN end gives a NaN midpoint and an infinite radius.
  const struct {
    double lo, hi, m, r;
  } cases[] = {
      {1, 3, 2, next_up(1.0)},
      {2, 2, 2, kTiny},
      {-kMaxFinite, kMaxFinite, 0, next_up(kMaxFinite)},  // r = +inf
      {std::nan(""), 1, std::nan(""), kInf},
      {0, kInf, kInf, kInf},
  };
  for (const auto& c : cases) {
    const MidpointRadius mr = Interval::midpoint_radius(c.lo, c.hi);
    if (std::isnan(c.m)) {
      EXPECT_TRUE(std::isnan(mr.midpoint));
    } else {
      EXPECT_EQ(bits_of(mr.midpoint), bits_of(c.m)) << c.lo << " " << c.hi;
    }
    EXPECT_EQ(bits_of(mr.radius), bits_of(c.r)) << c.lo << " " << c.hi;
  }
}

TEST(IntervalPolynomial, TruncatedProductKeepsExactZeros) {
  // Here (1 + 2x)(3 + x^8) = 3 + 6x + x^8 + 2x^9, cut after x^8. Coefficients with no nonzero term
  // must stay exactly [0, 0]; multiplying the zeros as intervals would give [-kTiny, kTiny].
  IntervalPolynomial x, y;
  x.c[0] = {1, 1};
  x.c[1] = {2, 2};
  y.c[0] = {3, 3};
  y.c[8] = {1, 1};
  const IntervalPolynomial p = IntervalPolynomial::mul_truncated(x, y);
  EXPECT_TRUE(same_bits(p.c[0], Interval::mul({1, 1}, {3, 3})));
  EXPECT_TRUE(same_bits(p.c[1], Interval::mul({2, 2}, {3, 3})));  // first term taken unrounded
  for (int i = 2; i < 8; ++i) EXPECT_TRUE(same_bits(p.c[i], {0, 0})) << i;
  EXPECT_TRUE(same_bits(p.c[8], Interval::mul({1, 1}, {1, 1})));  // x^9 term truncated away
}

TEST(Interval, EncloseUnitRow) {
  const struct {
    std::uint64_t index;
    double a, b;
  } refused[] = {{8, 0, 1}, {0, -0.5, 0.5}, {0, 0.5, 1.5}, {0, std::nan(""), 0.5}, {0, 0, kInf}};
  for (const auto& r : refused) EXPECT_FALSE(Interval::enclose_unit_row(r.index, r.a, r.b).has_value()) << r.index;

  // Row 7 is t^7, so around 0.5 the series is (0.5 + x)^7: constant term 2^-7, x^7 coefficient 1,
  // and an exact zero for x^8.
  const auto row = Interval::enclose_unit_row(7, 0.5, 0.5);
  ASSERT_TRUE(row.has_value());
  EXPECT_LE(row->c[0].lo, 0x1p-7);
  EXPECT_GE(row->c[0].hi, 0x1p-7);
  EXPECT_LE(row->c[7].lo, 1.0);
  EXPECT_GE(row->c[7].hi, 1.0);
  EXPECT_TRUE(same_bits(row->c[8], {0, 0}));

  // Every point of [a, b] and every Bernstein row: the exact Taylor
  // coefficients, computed in long double, lie in the enclosure.
  for (std::uint64_t i = 0; i <= 7; ++i) {
    const auto e = Interval::enclose_unit_row(i, 0.25, 0.375);
    ASSERT_TRUE(e.has_value());
    for (double t0 : {0.25, 0.3, 0.375}) {
      // Coefficients of C(7,i) (t0 + x)^i (1 - t0 - x)^(7-i) by repeated products.
      long double poly[9] = {1};
      static constexpr long double binom[8] = {1, 7, 21, 35, 35, 21, 7, 1};
      poly[0] = binom[i];
      // Multiplies in seven linear factors, the first i of them t0 + x and the others 1 - t0 - x;
      // i = 2 takes the first kind at k = 0 and 1.
      for (std::uint64_t k = 0; k < 7; ++k) {
        const long double c0 = i > k ? t0 : 1.0L - t0;
        const long double c1 = i > k ? 1.0L : -1.0L;
        // Runs from the top down so that poly[d - 1] still holds the value from before this
        // factor.
        for (int d = 8; d >= 0; --d) poly[d] = poly[d] * c0 + (d > 0 ? poly[d - 1] * c1 : 0.0L);
      }
      for (int d = 0; d < 8; ++d) {
        // The slack allows for rounding in the long double reference.
        EXPECT_LE(e->c[d].lo, poly[d] + 1e-15L) << i << " " << t0 << " " << d;
        EXPECT_GE(e->c[d].hi, poly[d] - 1e-15L) << i << " " << t0 << " " << d;
      }
    }
  }
}

// A random binary64 of a chosen kind: normal, subnormal, huge or small, the
// edge values (±0, ±inf, the extreme finite and subnormal numbers), of
// either sign.
double random_operand(std::mt19937_64& rng) {
  const std::uint64_t sign = (rng() & 1) << 63;
  std::uint64_t exponent;
  switch (rng() % 7) {
    case 0:  // subnormal
      exponent = 0;
      break;
    case 1:  // huge
      // Biased exponents 2039 to 2046 are the top of the finite range; 2047 would encode infinity
      // or NaN.
      exponent = 2046 - rng() % 8;
      break;
    case 2:  // near the subnormal range
      exponent = 1 + rng() % 8;
      break;
    case 3: {  // an edge value
      constexpr double edges[] = {0.0, kInf, kMaxFinite, kTiny, 1.0};
      return std::copysign(edges[rng() % 5], sign ? -1.0 : 1.0);
    }
    default:  // ordinary
      // Powers from 2^-40 to 2^39; three of the seven draws land here.
      exponent = 1023 - 40 + rng() % 80;
  }
  const std::uint64_t mantissa = rng() & ((std::uint64_t{1} << 52) - 1);
  return from_bits(sign | (exponent << 52) | mantissa);
}

// Exact rationals for the oracle: every finite binary64 is one.
class Rational {
 public:
  Rational() { mpq_init(q_); }
  // mpq_set_d converts without rounding, but x must be finite, since a rational has no infinity or
  // NaN.
  explicit Rational(double x) : Rational() { mpq_set_d(q_, x); }
  // The object owns GMP memory that the destructor frees, so a copied handle would be freed twice.
  Rational(const Rational&) = delete;
  Rational& operator=(const Rational&) = delete;
  ~Rational() { mpq_clear(q_); }
  mpq_t& get() { return q_; }
  const mpq_t& get() const { return q_; }

 private:
  mpq_t q_;
};

// The sign of (v - e) for a finite double e.
int compare(const Rational& v, double e) {
  const Rational r(e);
  return mpq_cmp(v.get(), r.get());
}

// |v - a| against |v - b|, a and b finite.
int closer(const Rational& v, double a, double b) {
  // The result is negative when a is nearer to v, zero on a tie and positive when b is nearer.
  Rational da, db, ra(a), rb(b);
  mpq_sub(da.get(), v.get(), ra.get());
  mpq_abs(da.get(), da.get());
  mpq_sub(db.get(), v.get(), rb.get());
  mpq_abs(db.get(), db.get());
  return mpq_cmp(da.get(), db.get());
}

enum class Op { Add, Sub, Mul, Div };
// Indexed by the numeric value of Op, so the order has to match the enum.
constexpr const char* kOpNames[] = {"+", "-", "*", "/"};

Interval apply(Op op, Interval x, Interval y) {
  switch (op) {
    case Op::Add: return Interval::add(x, y);
    case Op::Sub: return Interval::sub(x, y);
    case Op::Mul: return Interval::mul(x, y);
    case Op::Div: return Interval::div(x, y);
  }
  return Interval::whole_line();
}

bool whole(Interval r) { return r.lo == -kInf && r.hi == kInf; }

// p op q exactly, both finite (q not zero for a quotient).
void exact(Op op, double p, double q, Rational& out) {
  const Rational a(p), b(q);
  switch (op) {
    case Op::Add: mpq_add(out.get(), a.get(), b.get()); break;
    case Op::Sub: mpq_sub(out.get(), a.get(), b.get()); break;
    case Op::Mul: mpq_mul(out.get(), a.get(), b.get()); break;
    case Op::Div: mpq_div(out.get(), a.get(), b.get()); break;
  }
}

// Every corner of the operand box, where the extremes of all four
// operations lie: a finite corner's exact value must lie in r; a corner
// with an infinity must be met by r's infinite end of the same sign, and an
// undefined one (inf - inf, 0 * inf, inf / inf) by the whole line. A
// divisor holding zero leaves no information: the whole line.
::testing::AssertionResult encloses(Op op, Interval x, Interval y, Interval r) {
  // Written as a negation so that a NaN end fails as well.
  if (!(r.lo <= r.hi)) return ::testing::AssertionFailure() << "not an interval";
  if (op == Op::Div && y.lo <= 0.0 && y.hi >= 0.0)
    return whole(r) ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "a zero divisor";
  Rational v;
  for (const double p : {x.lo, x.hi})
    for (const double q : {y.lo, y.hi}) {
      if (std::isfinite(p) && std::isfinite(q)) {
        exact(op, p, q, v);
        // An infinite end of r holds back nothing on its side and cannot be turned into a
        // Rational, so it is skipped.
        if (std::isfinite(r.lo) && compare(v, r.lo) < 0) return ::testing::AssertionFailure() << "below lo";
        if (std::isfinite(r.hi) && compare(v, r.hi) > 0) return ::testing::AssertionFailure() << "above hi";
        continue;
      }
      // At least one operand is infinite here, so double arithmetic gives the exact limit (0, an
      // infinity or NaN) and no rounding enters.
      const double e = op == Op::Add ? p + q : op == Op::Sub ? p - q : op == Op::Mul ? p * q : p / q;
      if (std::isnan(e)) {
        if (!whole(r)) return ::testing::AssertionFailure() << "an undefined corner without the whole line";
      } else if (e == kInf) {
        if (r.hi != kInf) return ::testing::AssertionFailure() << "unbounded above";
      } else if (e == -kInf) {
        if (r.lo != -kInf) return ::testing::AssertionFailure() << "unbounded below";
      } else if (!(r.lo <= e && e <= r.hi)) {  // a finite limit such as 1 / inf
        return ::testing::AssertionFailure() << "misses the limit " << e;
      }
    }
  return ::testing::AssertionSuccess();
}

// For finite point operands with a finite result: one step outward of the
// binary64 nearest the exact value, so the middle of [lo, next_up(lo), hi]
// is the nearest.
::testing::AssertionResult one_step_out(Op op, double a, double b, Interval r) {
  if (!std::isfinite(r.lo) || !std::isfinite(r.hi)) return ::testing::AssertionSuccess();
  // For 1 + 2 the result is [next_down(3), next_up(3)] and middle is 3. It works across zero too:
  // from -kTiny one step gives -0.0 and the next kTiny.
  const double middle = next_up(r.lo);
  if (next_up(middle) != r.hi) return ::testing::AssertionFailure() << "wider than two steps";
  Rational v;
  exact(op, a, b, v);
  // A tie passes, since either neighbour is then a nearest value.
  if (closer(v, middle, r.lo) > 0 || closer(v, middle, r.hi) > 0)
    return ::testing::AssertionFailure() << "the middle is not the nearest binary64";
  return ::testing::AssertionSuccess();
}

TEST(Interval, RandomOperandsAgainstExactRationals) {
  std::mt19937_64 rng(20261215);
  for (int n = 0; n < 150000; ++n) {
    const double a = random_operand(rng), b = random_operand(rng);
    const double c = random_operand(rng), d = random_operand(rng);
    // Half the cases points, half proper intervals.
    const bool points = (n & 1) == 0;
    const Interval x = points ? Interval::point(a) : Interval{std::fmin(a, c), std::fmax(a, c)};
    const Interval y = points ? Interval::point(b) : Interval{std::fmin(b, d), std::fmax(b, d)};
    for (const Op op : {Op::Add, Op::Sub, Op::Mul, Op::Div}) {
      const Interval r = apply(op, x, y);
      ASSERT_TRUE(encloses(op, x, y, r)) << "[" << x.lo << ", " << x.hi << "] " << kOpNames[static_cast<int>(op)]
                                         << " [" << y.lo << ", " << y.hi << "] gives [" << r.lo << ", " << r.hi
                                         << "]";
      const bool zero_divisor = op == Op::Div && b == 0.0;
      // one_step_out turns its operands into rationals and divides by b, so infinities and a zero
      // divisor of either sign are left out.
      if (points && std::isfinite(a) && std::isfinite(b) && !zero_divisor) {
        ASSERT_TRUE(one_step_out(op, a, b, r))
            << a << " " << kOpNames[static_cast<int>(op)] << " " << b << " gives [" << r.lo << ", " << r.hi << "]";
      }
    }
  }
}

TEST(PiInterval, BracketsPiByItsNeighbours) {
  const PiInterval& pi = pi_interval();
  EXPECT_EQ(pi.present, 1u);
  // The two patterns differ by 1, so the bracket is a pair of adjacent doubles, and the Quad value
  // below confirms that pi lies between them.
  EXPECT_EQ(bits_of(pi.value.lo), 0x400921FB54442D18ull);
  EXPECT_EQ(bits_of(pi.value.hi), 0x400921FB54442D19ull);
  EXPECT_TRUE(testref::contains(pi.value, testref::quad_pi()));
}

}  // namespace
}  // namespace corvina::dsp
