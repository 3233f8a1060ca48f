/*
 * Checks hulls of a waveform stored as degree-7 cells, and span lookups and integrals of moment
 * records. Reference values are worked out in Quad from the same inputs, and a returned Interval
 * passes when it contains them. A refusal comes back as an empty optional, so has_value is settled
 * before a result is read. The two random tests that allow refusals also count the answers given,
 * because a function that refused everything would otherwise pass.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "dsp/periodic/frames/grid.hpp"
#include "dsp/periodic/moment_tree/tree.hpp"
#include "quad_reference.hpp"

namespace corvina::dsp {
namespace {

using testref::contains;
using testref::Quad;

Quad eval(const CellPolynomial& p, Quad x) {
  Quad y = p.c[7];
  for (int k = 6; k >= 0; --k) y = y * x + p.c[k];
  return y;
}

// The waveform value at phase x (cycles) of a frame of n cells.
Quad frame_value(const std::vector<CellPolynomial>& cells, double x) {
  const double n = static_cast<double>(cells.size());
  // Subtracting the floor wraps a phase into one cycle: x = -0.25 with 4 cells gives 0.75 * 4 = 3,
  // the start of cell 3.
  const Quad pos = (static_cast<Quad>(x) - floorq(x)) * n;
  // For a tiny negative x such as -1e-300 the wrapped phase rounds to 1 and pos to n. The min then
  // picks the last cell at offset 1 instead of reading past the end.
  const std::size_t k = std::min<std::size_t>(cells.size() - 1, static_cast<std::size_t>(pos));
  return eval(cells[k], pos - k);
}

// Cell k is k + x: each cell's range tells which cells the hull visited.
std::vector<CellPolynomial> index_cells(std::size_t n) {
  std::vector<CellPolynomial> cells(n);
  // The constant term is 10 * k, so cell 2 takes the values 20 to 21 and no two cells share a
  // value.
  for (std::size_t k = 0; k < n; ++k) cells[k].c = {static_cast<double>(10 * k), 1, 0, 0, 0, 0, 0, 0};
  return cells;
}

TEST(FrameHull, VisitedCellsAndCycles) {
  const auto four = index_cells(4), eight = index_cells(8);
  const WaveFrame f4{four}, f8{eight};
  // The lower end must fall between lo_above and lo_below, the upper end between hi_above and
  // hi_below. With 4 cells, [0.3, 0.45] is positions 1.2 to 1.8, so cell 1 gives 10.2 to 10.8. A
  // limit on a cell border brings in the neighbour: 0.25 * 4 = 1 is also the end of cell 0, value
  // 1.0.
  const struct {
    const char* what;
    const WaveFrame* frame;
    double x0, x1;
    bool given;
    double lo_below, hi_above;  // the hull must reach these
    double lo_above, hi_below;  // and stay inside these
  } cases[] = {
      {"[0.3, 0.45] is cell 1 alone", &f4, 0.3, 0.45, true, 10.2, 10.8, 10.19, 10.81},
      {"[0.25, 0.5] touches cells 0 and 2", &f4, 0.25, 0.5, true, 1.0, 20.0, 0.99, 20.01},
      {"[0.5, 1.0] wraps to cell 0 at 0", &f4, 0.5, 1.0, true, 0.0, 31.0, -0.01, 31.01},
      {"[0.1, 0.7] of 8 cells is too many", &f8, 0.1, 0.7, false, 0, 0, 0, 0},
      {"[0.1, 2.3] is three cycles", &f4, 0.1, 2.3, false, 0, 0, 0, 0},
      {"[0.9, 1.1] spans two cycles", &f4, 0.9, 1.1, true, 0.0, 31.0, -0.01, 31.01},
      {"NaN", &f4, std::nan(""), 0.5, false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const std::optional<Interval> h = FrameHull::enclose(*c.frame, c.x0, c.x1);
    ASSERT_EQ(h.has_value(), c.given) << c.what;
    if (!h) continue;
    EXPECT_LE(h->lo, c.lo_below) << c.what;
    EXPECT_GE(h->hi, c.hi_above) << c.what;
    EXPECT_GE(h->lo, c.lo_above) << c.what;
    EXPECT_LE(h->hi, c.hi_below) << c.what;
  }
  // Through the grid a refused hull turns into the range the caller passed in, here [-5, 5]. A
  // frame index past the end aborts instead: this grid holds one frame, so index 1 dies.
  const FrameGrid grid{std::span<const WaveFrame>(&f4, 1)};
  EXPECT_EQ(FrameGrid::enclose(grid, 0, 0.1, 2.3, {-5.0, 5.0}), (Interval{-5.0, 5.0}));
  EXPECT_DEATH(FrameGrid::enclose(grid, 1, 0.1, 0.2, {-5.0, 5.0}), "internal error: entered unreachable code: ");
}

TEST(FrameHull, ContainsTheQuadValuesOverRandomIntervals) {
  std::mt19937_64 rng(107);
  std::uniform_real_distribution<double> u(-1.0, 1.0), unit(0.0, 1.0);
  int given = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    std::vector<CellPolynomial> cells(1 + rng() % 16);
    for (auto& cell : cells)
      for (double& c : cell.c) c = u(rng);
    const WaveFrame frame{cells};
    const double x0 = 3.0 * u(rng);
    const double x1 = x0 + unit(rng) * 3.0 / static_cast<double>(cells.size());
    const std::optional<Interval> h = FrameHull::enclose(frame, x0, x1);
    if (!h) continue;
    ++given;
    for (int i = 0; i <= 32; ++i) {
      // The last sample is x1 itself, because x0 + (x1 - x0) can round to a neighbour of x1
      // outside the interval.
      const double x = i == 32 ? x1 : x0 + (x1 - x0) * i / 32;
      ASSERT_TRUE(contains(*h, frame_value(cells, x))) << "trial " << trial << " x " << x;
    }
  }
  EXPECT_GT(given, 1000);
}

TEST(TaylorRing, ClearResetsCountAndFirstWords) {
  TaylorRing ring;
  ring.count = 9;
  for (auto& s : ring.slots) s[0] = s[1] = s[2] = 7;
  TaylorRing::clear(ring);
  EXPECT_EQ(ring.count, 0u);
  for (const auto& s : ring.slots) {
    EXPECT_EQ(s[0], 0u);
    // Word 1 keeps its old value: clear zeroes the first word of a slot and does not wipe the
    // rest.
    EXPECT_EQ(s[1], 7u);
  }
}

TEST(MomentTree, SpanQueries) {
  // A full binary tree over 128 elements, root first: 1 + 2 + 4 + 8 + 16 records, with 16 leaves
  // of 8 elements.
  std::vector<MomentRecord> records(31);
  for (std::size_t i = 0; i < records.size(); ++i) records[i].c[0] = Interval::point(static_cast<double>(i));
  const MomentTree tree{records, 128};
  // span picks the largest node that begins at start and fits in count. Start 16 allows 16
  // elements; that level begins at record 7, and 16 / 16 = 1 makes it record 8. Start 120 lands on
  // the last leaf, 15 + 120 / 8 = 30. A count under 8, a start off the leaf grid or a start at the
  // end gives nothing.
  const struct {
    std::uint64_t start, count;
    bool given;
    std::uint64_t elements, record;
  } cases[] = {
      {16, 100, true, 16, 128 / 16 + 1 - 1},  // start not a multiple of 32
      {0, 100, true, 64, 1},
      {0, 1000, true, 128, 0},
      {120, 100, true, 8, 16 + 15 - 1},
      {0, 7, false, 0, 0},
      {4, 100, false, 0, 0},
      {128, 100, false, 0, 0},
  };
  for (const auto& c : cases) {
    const auto s = MomentTree::span(tree, c.start, c.count);
    ASSERT_EQ(s.has_value(), c.given) << c.start << " " << c.count;
    if (!s) continue;
    EXPECT_EQ(s->elements, c.elements) << c.start;
    // Addresses are compared, so the result has to point into the caller's array and is valid no
    // longer than that array.
    EXPECT_EQ(s->record, &records[c.record]) << c.start;
  }
  // The span at 64 needs record 1 + 64 / 64 = 2, but this tree has records 0 and 1, so the lookup
  // aborts.
  const MomentTree short_tree{std::span<const MomentRecord>(records.data(), 2), 128};
  EXPECT_DEATH(MomentTree::span(short_tree, 64, 64), "internal error: entered unreachable code: ");
}

Coefficients8 random_coefficients(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Coefficients8 c{};
  for (auto& v : c) {
    const double x = u(rng);
    v = {x, x};
  }
  return c;
}

TEST(MomentTree, ShiftsContainTheQuadReexpansion) {
  std::mt19937_64 rng(1070);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 500; ++trial) {
    const Coefficients8 c = random_coefficients(rng);
    double a = unit(rng), b = a + 1e-6 * unit(rng);
    b = std::min(b, 1.0);
    const auto top = MomentTree::shift_top(c, {a, b});
    ASSERT_TRUE(top.has_value());
    const auto mirrored = MomentTree::shift_mirrored(c, {a, b});
    ASSERT_TRUE(mirrored.has_value());
    // One shift was done for the whole range [a, b], so it has to hold the exact result at both
    // ends.
    for (double t : {a, b}) {
      // Coefficient-wise reference: coefficient j of Σ c_k (v + t y)^k = Σ_k c_k C(k, j) v^(k-j) t^j.
      const Quad tq = t, vq = 1 - tq;
      for (int j = 0; j < 8; ++j) {
        Quad want = 0;
        for (int k = j; k < 8; ++k) {
          Quad binom = 1;
          // Builds C(k, j) factor by factor. Each partial product is itself a binomial, so the
          // division is exact: k = 5, j = 2 goes 4 / 1 = 4, then 4 * 5 / 2 = 10.
          for (int m = 1; m <= j; ++m) binom = binom * (k - j + m) / m;
          want += static_cast<Quad>(c[k].lo) * binom * powq(vq, k - j) * powq(tq, j);
        }
        ASSERT_TRUE(contains((*top)[j], want)) << "top trial " << trial << " j " << j;
        // mirrored: reverse, shift by p = 1 - s, reverse back
        const Quad pq = 1 - tq, wq = 1 - pq;
        Quad want_m = 0;
        // Output j is coefficient 7 - j of the reversed polynomial, and c[7 - k] reads the input
        // reversed. For j = 0 one term is left, k = 7, which gives c[0] * pq^7.
        const int jr = 7 - j;
        for (int k = jr; k < 8; ++k) {
          Quad binom = 1;
          for (int m = 1; m <= jr; ++m) binom = binom * (k - jr + m) / m;
          want_m += static_cast<Quad>(c[7 - k].lo) * binom * powq(wq, k - jr) * powq(pq, jr);
        }
        ASSERT_TRUE(contains((*mirrored)[j], want_m)) << "mirrored trial " << trial << " j " << j;
      }
    }
  }
}

TEST(MomentTree, IntegrateEdges) {
  MomentRecord record;
  for (std::size_t k = 0; k < 8; ++k) record.c[k] = Interval::point(0.1 * (k + 1));
  // Equal point limits give exact zeros, with no outward rounding.
  const auto zero = MomentTree::integrate(record, false, {0.5, 0.5}, {0.5, 0.5});
  ASSERT_TRUE(zero.has_value());
  for (const Interval& v : *zero) EXPECT_EQ(v, (Interval{0.0, 0.0}));
  // The full range hands back the stored coefficients unwidened, and the reversed flag below
  // changes just their order.
  const auto itself = MomentTree::integrate(record, false, {0.0, 0.0}, {1.0, 1.0});
  ASSERT_TRUE(itself.has_value());
  for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ((*itself)[k], record.c[k]);
  const auto mirrored = MomentTree::integrate(record, true, {0.0, 0.0}, {1.0, 1.0});
  for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ((*mirrored)[k], record.c[7 - k]);
  EXPECT_FALSE(MomentTree::integrate(record, false, {0.6, 0.7}, {0.4, 0.5}).has_value());  // a > d
  EXPECT_FALSE(MomentTree::integrate(record, false, {-0.1, 0.2}, {0.4, 0.5}).has_value());
  EXPECT_FALSE(MomentTree::integrate(record, false, {0.1, 0.2}, {0.4, std::nan("")}).has_value());
  EXPECT_FALSE(MomentTree::integrate(record, false, {1.0, 1.0}, {0.0, 1.0}).has_value());  // L = 1, c = 0
  // Both paths give finite scaled coefficients for ordinary limits.
  for (auto [l, u] : {std::pair{Interval{0.25, 0.25}, Interval{0.75, 0.75}},
                      std::pair{Interval{0.0, 0.0}, Interval{0.5, 0.5}},
                      std::pair{Interval{0.9, 0.9}, Interval{0.95, 0.95}}}) {
    const auto r = MomentTree::integrate(record, false, l, u);
    ASSERT_TRUE(r.has_value()) << l.lo << " " << u.lo;
  }
}

// The AVX2 steps against the scalar ones over random records and limits,
// with the records' structural zeros, limits exactly 0 or 1, both paths of
// integrate, and coefficients that overflow or are NaN (where the vector
// steps hand back to the scalar ones): the same outcome, bit for bit.
TEST(MomentTree, VectorStepsGiveTheScalarBits) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937_64 rng(10707);
  std::uniform_real_distribution<double> u(-1.0, 1.0), unit(0.0, 1.0);
  // Kind 0 gives a single point, 2 and 3 the exact ends 0 and 1, and 1 and 4 a range about 1e-9
  // wide at most, capped at 1.
  auto limit = [&](int kind) -> Interval {
    const double a = unit(rng), w = kind == 0 ? 0.0 : 1e-9 * unit(rng);
    if (kind == 2) return {0.0, 0.0};
    if (kind == 3) return {1.0, 1.0};
    return {a, std::min(1.0, a + w)};
  };
  int given = 0, refused = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    MomentRecord record;
    for (Interval& c : record.c) {
      const double x = u(rng), w = 1e-12 * unit(rng);
      c = {x - w, x + w};
    }
    // 7 and 8 share no factor, so over 56 trials in a row a special value placed by trial % 8
    // reaches all eight positions.
    switch (trial % 7) {
      case 1: record.c[trial % 8] = {0.0, 0.0}; break;
      case 2: record.c.fill({0.0, 0.0}); record.c[3] = {0.5, 0.5}; break;
      case 3: record.c[trial % 8] = {1e308, 1.5e308}; break;
      case 4: record.c[trial % 8] = {std::nan(""), 1.0}; break;
      case 5: record.c[(trial + 1) % 8] = {-1e-310, 1e-310}; break;
      default: break;
    }
    Interval l = limit(static_cast<int>(rng() % 5)), h = limit(static_cast<int>(rng() % 5));
    if (l.lo > h.hi) std::swap(l, h);
    const bool reversed = rng() % 2 == 0;
    const auto scalar = MomentTree::integrate(record, reversed, l, h, 0);
    const auto vector = MomentTree::integrate(record, reversed, l, h, 1);
    ASSERT_EQ(scalar.has_value(), vector.has_value()) << trial;
    // The shift is compared on its own as well, so a difference there shows up even when integrate
    // refuses.
    for (const Interval t : {l, h}) {
      const auto top0 = MomentTree::shift_top(record.c, t, 0), top1 = MomentTree::shift_top(record.c, t, 1);
      ASSERT_EQ(top0.has_value(), top1.has_value()) << trial;
      if (!top0) continue;
      for (std::size_t k = 0; k < 8; ++k) ASSERT_EQ((*top0)[k], (*top1)[k]) << trial << " " << k;
    }
    if (!scalar) {
      ++refused;
      continue;
    }
    ++given;
    for (std::size_t k = 0; k < 8; ++k) ASSERT_EQ((*scalar)[k], (*vector)[k]) << trial << " " << k;
  }
  EXPECT_GT(given, 10000);
  EXPECT_GT(refused, 1000);
}

}  // namespace
}  // namespace corvina::dsp
