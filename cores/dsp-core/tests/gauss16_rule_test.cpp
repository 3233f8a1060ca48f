/*
 * Checks the 16-point Gauss rows and the degree-7 Bernstein basis against Quad values. The
 * reference nodes and weights are computed by legendre_rule, apart from the tables under test, and
 * a row passes when its intervals contain the node and weight mapped onto [a, b]. Bad arguments
 * are reported through valid = 0 rather than an abort.
 */
#include "dsp/gauss16/rule.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "../../../tools/gauss-rules/legendre_rule.hpp"
#include "quad_reference.hpp"

namespace corvina::dsp {
namespace {

using testref::contains;
using testref::Quad;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Gauss16Rule, RowsOnTheUnitIntervalBracketTheQuadRule) {
  const gauss_rules::QuadRule rule = gauss_rules::legendre_rule(16);
  double weight_sum = 0.0;
  for (std::uint64_t i = 0; i < 16; ++i) {
    // Table entries are as narrow as a bracket can be: two adjacent doubles with the exact value
    // between them.
    EXPECT_EQ(bits_of(GAUSS16_NODES[i].hi), bits_of(next_up(GAUSS16_NODES[i].lo))) << i;
    EXPECT_EQ(bits_of(GAUSS16_WEIGHTS[i].hi), bits_of(next_up(GAUSS16_WEIGHTS[i].lo))) << i;
    EXPECT_TRUE(contains(GAUSS16_NODES[i], rule.nodes[i])) << i;
    EXPECT_TRUE(contains(GAUSS16_WEIGHTS[i], rule.weights[i])) << i;
    const Gauss16Row row = Gauss16Rule::row(i, 0.0, 1.0);
    ASSERT_EQ(row.valid, 1u);
    EXPECT_TRUE(contains(row.node, rule.nodes[i])) << i;
    EXPECT_TRUE(contains(row.weight, rule.weights[i])) << i;
    weight_sum += row.weight.hi;
  }
  // The exact weights add up to 1, so the sum of the upper ends may not fall short of it.
  EXPECT_GE(weight_sum, 1.0);
}

TEST(Gauss16Rule, RowsOnSubintervalsAndRefusals) {
  const gauss_rules::QuadRule rule = gauss_rules::legendre_rule(16);
  std::mt19937_64 rng(121);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 500; ++trial) {
    double a = unit(rng), b = unit(rng);
    if (a > b) std::swap(a, b);
    // Adjacent doubles are the narrowest interval allowed. The exact nodes fall strictly between
    // them, so the checks below leave [a, b] as the one possible node range.
    if (trial % 10 == 0) b = std::nextafter(a, 2.0);
    if (a == b) continue;
    for (std::uint64_t i = 0; i < 16; ++i) {
      const Gauss16Row row = Gauss16Rule::row(i, a, b);
      ASSERT_EQ(row.valid, 1u);
      const Quad width = static_cast<Quad>(b) - a;
      ASSERT_TRUE(contains(row.node, a + width * rule.nodes[i])) << trial << " " << i;
      ASSERT_TRUE(contains(row.weight, width * rule.weights[i])) << trial << " " << i;
      // The node range may not spill over the interval's ends, even by a rounding step. With a = 0
      // such a step would give a negative argument, which bernstein_basis refuses.
      ASSERT_GE(row.node.lo, a);
      ASSERT_LE(row.node.hi, b);
    }
  }
  const struct {
    const char* what;
    std::uint64_t index;
    double a, b;
  } refused[] = {{"a = b", 0, 0.5, 0.5},      {"a > b", 0, 0.6, 0.5},  {"a < 0", 0, -0.1, 0.5},
                 {"b > 1", 0, 0.5, 1.5},      {"NaN a", 0, kNaN, 0.5}, {"NaN b", 0, 0.1, kNaN},
                 {"index 16", 16, 0.0, 1.0}};
  for (const auto& r : refused) EXPECT_EQ(Gauss16Rule::row(r.index, r.a, r.b).valid, 0u) << r.what;
}

TEST(BernsteinBasis7, EnclosesTheBasisAndKeepsExactZerosAtTheEnds) {
  const BernsteinBasis7 at0 = Gauss16Rule::bernstein_basis(0.0, 0.0);
  ASSERT_EQ(at0.valid, 1u);
  EXPECT_TRUE(contains(at0.basis[0], 1));
  for (int k = 1; k < 8; ++k) EXPECT_EQ(at0.basis[k], (Interval{0.0, 0.0})) << k;
  const BernsteinBasis7 at1 = Gauss16Rule::bernstein_basis(1.0, 1.0);
  EXPECT_TRUE(contains(at1.basis[7], 1));
  // 1 - t is the outward step of an exact zero, [0, 2^-1074] after the clamp,
  // so these are subnormal-wide rather than exact.
  for (int k = 0; k < 7; ++k) {
    EXPECT_EQ(at1.basis[k].lo, 0.0) << k;
    EXPECT_LT(at1.basis[k].hi, 1e-320) << k;
  }
  // Arguments a hair outside [0, 1] are refused, not clamped; 1.0000000000000002 is the next
  // double above 1.
  EXPECT_EQ(Gauss16Rule::bernstein_basis(-1e-300, 0.5).valid, 0u);
  EXPECT_EQ(Gauss16Rule::bernstein_basis(0.5, 1.0000000000000002).valid, 0u);
  EXPECT_EQ(Gauss16Rule::bernstein_basis(kNaN, 0.5).valid, 0u);

  std::mt19937_64 rng(1210);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  static const int binom[8] = {1, 7, 21, 35, 35, 21, 7, 1};
  for (int trial = 0; trial < 2000; ++trial) {
    double lo = unit(rng), hi = trial % 2 ? lo : unit(rng);
    if (lo > hi) std::swap(lo, hi);
    const BernsteinBasis7 b = Gauss16Rule::bernstein_basis(lo, hi);
    ASSERT_EQ(b.valid, 1u);
    double upper_sum = 0.0;
    for (int k = 0; k < 8; ++k) {
      ASSERT_GE(b.basis[k].lo, 0.0);
      ASSERT_LE(b.basis[k].hi, 1.0);
      upper_sum += b.basis[k].hi;
      // The midpoint matters because the inner functions peak between 0 and 1. Over [0, 1]
      // function 3 is 0 at both ends but 35 / 128, about 0.27, at 0.5, so bounds taken from the
      // ends alone would fail.
      for (double t : {lo, hi, 0.5 * (lo + hi)}) {
        const Quad v = binom[k] * powq(t, k) * powq(1 - static_cast<Quad>(t), 7 - k);
        ASSERT_TRUE(contains(b.basis[k], v)) << t << " " << k;
      }
    }
    // The basis functions sum to 1 at any t, so their upper bounds cannot sum to less.
    ASSERT_GE(upper_sum, 1.0);
  }
}

}  // namespace
}  // namespace corvina::dsp
