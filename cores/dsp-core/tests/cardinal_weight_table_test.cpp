/*
 * Checks phase_weight_table against the Lagrange cardinal basis on the 20 integer nodes -9 to 10.
 * The tests on values fill a whole Table, where row r stands for node r - 9 and column k for
 * offset (k + 1) / 32, then check exact node values, column sums, symmetry and a long double
 * product.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "dsp/cardinal/weight_table.hpp"

namespace corvina::dsp {
namespace {

using Table = std::array<std::array<double, kCardinalColumns>, kCardinalRows>;

Table whole_table() {
  Table t;
  for (std::size_t r = 0; r < kCardinalRows; ++r) phase_weight_table(r, t[r]);
  return t;
}

TEST(PhaseWeightTable, UnitOffsetHitsNodeOneExactly) {
  const Table t = whole_table();
  // Column 31 is offset 32/32 = 1 and row 10 is node 10 - 9 = 1, so only that basis polynomial is
  // nonzero there.
  for (std::size_t r = 0; r < kCardinalRows; ++r) {
    if (r == 10)
      EXPECT_EQ(t[r][31], 1.0);
    else
      EXPECT_EQ(t[r][31], 0.0) << r;  // a factor with a zero numerator
  }
}

TEST(PhaseWeightTable, ColumnsSumToOneAndMidpointIsSymmetric) {
  const Table t = whole_table();
  for (std::size_t k = 0; k < kCardinalColumns; ++k) {
    double sum = 0.0;
    for (std::size_t r = 0; r < kCardinalRows; ++r) sum += t[r][k];
    EXPECT_NEAR(sum, 1.0, 1e-13) << k;
  }
  // Offset 0.5: the nodes are symmetric about it.
  EXPECT_NEAR(t[9][15], 0.620908, 1e-6);
  EXPECT_NEAR(t[9][15], t[10][15], 1e-15);
  for (std::size_t r = 0; r < kCardinalRows; ++r) EXPECT_NEAR(t[r][15], t[19 - r][15], 1e-15) << r;
  // Rows 0 and 19 mirror each other, so the loop leaves both out and row 0 stands for the two
  // outermost nodes.
  for (std::size_t r = 1; r < 19; ++r) EXPECT_GT(std::fabs(t[r][15]), std::fabs(t[0][15])) << r;
}

TEST(PhaseWeightTable, MatchesTheLagrangeBasisAtEveryOffset) {
  const Table t = whole_table();
  for (std::size_t r = 0; r < kCardinalRows; ++r) {
    const long double n = static_cast<long double>(r) - 9;
    for (std::size_t k = 1; k <= kCardinalColumns; ++k) {
      const long double a = static_cast<long double>(k) / 32;
      long double exact = 1;
      for (int j = -9; j <= 10; ++j)
        if (j != n) exact *= (a - j) / (n - j);
      EXPECT_NEAR(static_cast<long double>(t[r][k - 1]), exact, 1e-14L * (1 + std::fabs(exact))) << r << " " << k;
    }
  }
}

TEST(PhaseWeightTableDeathTest, RowBeyondNineteenIsFatal) {
  std::array<double, kCardinalColumns> row;
  EXPECT_DEATH(phase_weight_table(20, row), "cardinal weight row beyond 19");
}

}  // namespace
}  // namespace corvina::dsp
