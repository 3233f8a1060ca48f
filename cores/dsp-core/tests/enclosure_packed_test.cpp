#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/enclosure/packed.hpp"
#include "dsp/numerics/cpu_features.hpp"

namespace corvina::dsp {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

bool same_bytes(const std::vector<Interval>& a, const std::vector<Interval>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Interval)) == 0);
}

// Interval ends of every kind the kernels must agree on: exact zeros of
// either sign, ordinary and huge values, infinities, NaN and improper pairs.
// `special` in 0..7 sets how often an end is not an ordinary number.
Interval random_interval(std::mt19937_64& rng, unsigned special = 7) {
  std::uniform_real_distribution<double> unit(-4.0, 4.0);
  const double a = unit(rng);
  const double b = unit(rng);
  const unsigned kind = rng() % 64;
  switch (kind < special * 8 ? kind % 8 : 8) {
    case 0:
      return {0.0, 0.0};
    case 1:
      return {-0.0, (rng() & 1) ? 0.0 : -0.0};
    case 2:
      return {-kInf, std::fabs(a)};
    case 3:
      return {a, kInf};
    case 4:
      return {std::nan(""), b};
    case 5:
      return {std::fmax(a, b), std::fmin(a, b)};  // improper
    case 6:
      return {1e307 * std::fmin(a, b), 1e307 * std::fmax(a, b)};  // products and sums overflow
    case 7:
      return Interval::point(a);
    default:
      if (kind % 5 == 0) return {-std::fabs(a), 0.0};  // products with a zero end
      if (kind % 5 == 1) return {0.0, std::fabs(a)};
      return {std::fmin(a, b), std::fmax(a, b)};
  }
}

std::vector<Interval> random_slice(std::mt19937_64& rng, std::size_t n, unsigned special) {
  std::vector<Interval> v(n);
  for (auto& e : v) e = random_interval(rng, special);
  return v;
}

// The paths this processor runs: the scalar one, the AVX2 one where the
// processor has it, and the eight-lane forms where it also has AVX-512F.
std::vector<std::uint8_t> supported_modes() {
  std::vector<std::uint8_t> modes{0};
  for (std::uint8_t m = 1; m <= PackedEnclosure::path_byte(); ++m) modes.push_back(m);
  return modes;
}

class PackedPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cpu_has_avx2()) GTEST_SKIP() << "this processor has no AVX2: only the scalar path runs here";
  }
};

TEST_F(PackedPaths, VectorEqualsScalarBitForBitOnRandomSlices) {
  std::mt19937_64 rng(37);
  for (int round = 0; round < 4000; ++round) {
    const std::size_t n = rng() % 38;
    // Mostly clean slices run whole vector groups; dirty ones the fallbacks.
    const unsigned special = (rng() % 3 == 0) ? 0 : rng() % 8;
    const auto x = random_slice(rng, n, special);
    const auto c = random_slice(rng, n, special);
    const auto y0 = random_slice(rng, n, special);
    const Interval s = random_interval(rng);
    const double h = (rng() % 8 == 0) ? (rng() % 2 ? kInf : std::nan("")) : random_interval(rng).lo;

    auto scalar = y0, vector = y0;
    PackedEnclosure::enclose(0, x, scalar, s);
    PackedEnclosure::enclose(1, x, vector, s);
    ASSERT_TRUE(same_bytes(scalar, vector)) << "enclose, round " << round;

    scalar = y0, vector = y0;
    PackedEnclosure::enclose_horner(0, c, scalar, s);
    PackedEnclosure::enclose_horner(1, c, vector, s);
    ASSERT_TRUE(same_bytes(scalar, vector)) << "enclose_horner, round " << round;

    scalar = y0, vector = y0;
    PackedEnclosure::enclose_symmetric(0, x, c, scalar, h);
    PackedEnclosure::enclose_symmetric(1, x, c, vector, h);
    ASSERT_TRUE(same_bytes(scalar, vector)) << "enclose_symmetric, round " << round;

    scalar = y0, vector = y0;
    for (std::size_t i = 0; i < n; ++i) scalar[i] = PackedEnclosure::horner_step(c[i], x[i], scalar[i]);
    PackedEnclosure::horner_elementwise(x, c, vector);
    ASSERT_TRUE(same_bytes(scalar, vector)) << "horner_elementwise, round " << round;
  }
}

// The whole-FIR forms against one scalar step per tap and entry, on every
// path: slices of every length around the group sizes (four, eight, sixteen
// and thirty-two entries), taps that are zero, infinite or NaN, and operands
// of every kind (an overflow midway through a group's taps must send the
// group back to scalar from its first tap).
TEST_F(PackedPaths, TapFormsEqualTheScalarStepsTapByTap) {
  std::mt19937_64 rng(41);
  for (int round = 0; round < 3000; ++round) {
    const std::size_t n = rng() % 41;
    const std::size_t taps = rng() % 10;
    const unsigned special = (rng() % 3 == 0) ? 0 : rng() % 8;
    std::vector<std::vector<Interval>> x, a, b;
    std::vector<const Interval*> xp, ap, bp;
    std::vector<Interval> s(taps);
    std::vector<double> h(taps);
    for (std::size_t t = 0; t < taps; ++t) {
      x.push_back(random_slice(rng, n, special));
      a.push_back(random_slice(rng, n, special));
      b.push_back(random_slice(rng, n, special));
      const unsigned kind = rng() % 16;
      s[t] = kind == 0 ? Interval{0.0, 0.0} : kind == 1 ? random_interval(rng) : random_interval(rng, 0);
      h[t] = kind == 0   ? 0.0
             : kind == 1 ? (rng() % 2 ? kInf : std::nan(""))
             : random_interval(rng, 0).lo * (kind == 2 ? 1e300 : 1.0);
    }
    for (std::size_t t = 0; t < taps; ++t) xp.push_back(x[t].data()), ap.push_back(a[t].data()), bp.push_back(b[t].data());
    const auto y0 = random_slice(rng, n, special);

    auto macs = y0, sums = y0;
    for (std::size_t t = 0; t < taps; ++t)
      for (std::size_t i = 0; i < n; ++i) {
        if (!s[t].is_zero()) macs[i] = PackedEnclosure::enclose_step(macs[i], s[t], x[t][i]);
        if (h[t] != 0.0) sums[i] = PackedEnclosure::symmetric_step(sums[i], a[t][i], b[t][i], h[t]);
      }
    // Products side by side: one tap per entry, some of them huge.
    const auto pa = random_slice(rng, n, special), pb = random_slice(rng, n, special);
    std::vector<double> ph(n);
    for (double& e : ph) e = rng() % 8 == 0 ? (rng() % 2 ? 0.0 : kInf) : random_interval(rng, 0).lo * 1e300;
    std::vector<Interval> scalar(n);
    PackedEnclosure::symmetric_products(0, pa, pb, ph, scalar);
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_TRUE((PackedEnclosure::accumulate(y0[i], scalar[i]) ==
                   PackedEnclosure::symmetric_step(y0[i], pa[i], pb[i], ph[i])))
          << "product then sum, round " << round;

    for (std::uint8_t mode : supported_modes()) {
      auto got = y0;
      PackedEnclosure::enclose_taps(mode, s, xp.data(), got);
      ASSERT_TRUE(same_bytes(macs, got)) << "enclose_taps, mode " << int(mode) << ", round " << round;
      got = y0;
      PackedEnclosure::symmetric_taps(mode, h, ap.data(), bp.data(), got);
      ASSERT_TRUE(same_bytes(sums, got)) << "symmetric_taps, mode " << int(mode) << ", round " << round;
      std::vector<Interval> products(n);
      PackedEnclosure::symmetric_products(mode, pa, pb, ph, products);
      ASSERT_TRUE(same_bytes(scalar, products)) << "symmetric_products, mode " << int(mode) << ", round " << round;
    }
  }
}

// A slice of seven: one vector group and three scalar elements; a group with
// an infinite end goes scalar while the other stays vector. Both must agree
// with the scalar step applied element by element.
TEST_F(PackedPaths, GroupsAndTailsAgreeWithTheScalarStep) {
  std::vector<Interval> x = {{1, 2}, {-1, 1}, {0, 0}, {3, 3}, {0.5, 0.75}, {-2, -1}, {1e-300, 1e-299}};
  std::vector<Interval> acc = {{0, 0}, {1, 1}, {2, 3}, {0, 0}, {-1, 1}, {0, 0}, {5, 6}};
  const Interval s{0.1, 0.3};
  for (int variant = 0; variant < 2; ++variant) {
    if (variant == 1) x[5] = {-kInf, -1};  // second group goes scalar
    std::vector<Interval> expected = acc;
    for (std::size_t i = 0; i < x.size(); ++i) expected[i] = PackedEnclosure::enclose_step(acc[i], s, x[i]);
    for (std::uint8_t mode : {0, 1}) {
      auto got = acc;
      PackedEnclosure::enclose(mode, x, got, s);
      EXPECT_TRUE(same_bytes(got, expected)) << "variant " << variant << " mode " << int(mode);
    }
  }
}

// Operands whose sums or products overflow at one end. The vector kernels
// form these without checks; a stepped infinity is a NaN there, and a
// minimum or maximum that dropped it gave a finite interval that misses the
// exact range. Each case sits in every lane of slices of four, eight,
// sixteen and thirty-two entries (whole groups of every width) beside clean
// lanes, and of seven and thirteen (scalar tails); every path must give the
// scalar step's bits, and the scalar step keeps the infinite end.
TEST(PackedEnclosure, OverflowAtEitherEndGivesTheScalarBits) {
  constexpr double kMax = std::numeric_limits<double>::max();
  struct Case {
    const char* name;
    Interval a, b, y;
  };
  const Case cases[] = {
      {"lower pair sum overflows", {-1.5e308, 1}, {-1.5e308, 2}, {0.25, 0.5}},
      {"upper pair sum overflows", {-1, 1.5e308}, {-2, 1.5e308}, {0.25, 0.5}},
      {"both pair ends overflow", {-1.5e308, 1.5e308}, {-1.5e308, 1.5e308}, {0.25, 0.5}},
      {"lower pair sum rounds to the largest finite", {-kMax, 0}, {-1, 0}, {0, 0}},
      {"upper pair sum rounds to the largest finite", {0, kMax}, {0, 1}, {0, 0}},
      {"lower sum into y overflows", {-1e308, 0}, {-1e308, 0}, {-1.7e308, 1}},
      {"upper sum into y overflows", {0, 1e308}, {0, 1e308}, {-1, 1.7e308}},
  };
  const double taps[] = {0.5, -0.5, 0.0, 1e-300, 2.0};
  const Interval clean_lane{-0.75, 1.25};
  constexpr std::size_t kSizes[] = {4, 7, 8, 13, 16, 32};

  for (const Case& c : cases)
    for (double h : taps)
      for (std::size_t n : kSizes)
        for (std::size_t lane = 0; lane < n; ++lane) {
          std::vector<Interval> a(n, clean_lane), b(n, clean_lane), y(n, clean_lane);
          a[lane] = c.a, b[lane] = c.b, y[lane] = c.y;
          const std::vector<double> hs(n, h);
          std::vector<Interval> products(n), sums(n);
          for (std::size_t i = 0; i < n; ++i) {
            products[i] = PackedEnclosure::symmetric_product(a[i], b[i], h);
            sums[i] = PackedEnclosure::symmetric_step(y[i], a[i], b[i], h);
          }
          // The same operands as an interval multiplier: s = [h, h] times a
          // (acc + s * x), which overflows where h * a.lo or h * a.hi does.
          const Interval s = Interval::point(h * 1e10);
          std::vector<Interval> macs(n);
          for (std::size_t i = 0; i < n; ++i) macs[i] = PackedEnclosure::enclose_step(y[i], s, a[i]);
          const Interval* ap[] = {a.data()};
          const Interval* bp[] = {b.data()};
          std::ostringstream where_text;
          where_text << c.name << ", h " << h << ", lane " << lane << " of " << n;
          const std::string where = where_text.str();

          for (std::uint8_t mode : supported_modes()) {
            std::vector<Interval> got(n);
            PackedEnclosure::symmetric_products(mode, a, b, hs, got);
            EXPECT_TRUE(same_bytes(got, products)) << "symmetric_products, mode " << int(mode) << ", " << where;
            got = y;
            PackedEnclosure::symmetric_taps(mode, std::span(&h, 1), ap, bp, got);
            EXPECT_TRUE(h == 0.0 ? same_bytes(got, y) : same_bytes(got, sums))
                << "symmetric_taps, mode " << int(mode) << ", " << where;
            got = y;
            PackedEnclosure::enclose_symmetric(mode, a, b, got, h);
            EXPECT_TRUE(h == 0.0 ? same_bytes(got, y) : same_bytes(got, sums))
                << "enclose_symmetric, mode " << int(mode) << ", " << where;
            got = y;
            PackedEnclosure::enclose_taps(mode, std::span(&s, 1), ap, got);
            EXPECT_TRUE(h == 0.0 ? same_bytes(got, y) : same_bytes(got, macs))
                << "enclose_taps, mode " << int(mode) << ", " << where;
          }
        }

  // The scalar step itself, on the first case: the exact range is
  // [-1.5e308, 1.5], so the lower end stays infinite.
  const Interval p = PackedEnclosure::symmetric_product({-1.5e308, 1}, {-1.5e308, 2}, 0.5);
  EXPECT_EQ(p.lo, -kInf);
  EXPECT_EQ(p.hi, 1.5000000000000004);
  const Interval undefined = PackedEnclosure::symmetric_product({-1.5e308, 1}, {-1.5e308, 2}, 0.0);
  EXPECT_TRUE(undefined == Interval::whole_line()) << "-inf times 0 is undefined";
}

TEST(PackedEnclosure, ZeroRules) {
  const std::vector<Interval> x = {{1, 2}, {0, 0}, {-3, -2}, {0.5, 0.5}, {2, 2}};
  const std::vector<Interval> c = {{1, 1}, {2, 2}, {0, 0}, {4, 4}, {5, 5}};
  for (std::uint8_t mode : supported_modes()) {
    std::vector<Interval> acc = {{0, 0}, {7, 8}, {0, 0}, {1, 1}, {0, 0}};
    const auto before = acc;
    PackedEnclosure::enclose(mode, x, acc, {0, 0});
    EXPECT_TRUE(same_bytes(acc, before)) << "s = [0, 0] leaves acc";

    PackedEnclosure::enclose(mode, x, acc, {2, 3});
    EXPECT_TRUE((Interval::mul({2, 3}, x[0]) == acc[0])) << "a [0, 0] accumulator takes the product unrounded";
    EXPECT_TRUE(acc[1] == before[1]) << "an x of [0, 0] is skipped";
    const Interval summed = Interval::add({1, 1}, Interval::mul({2, 3}, x[3]));
    EXPECT_TRUE(summed == acc[3]);

    std::vector<Interval> y = {{9, 9}, {9, 9}, {9, 9}, {9, 9}, {9, 9}};
    PackedEnclosure::enclose_horner(mode, c, y, {0, 0});
    EXPECT_TRUE(same_bytes(y, c)) << "s = [0, 0] copies c";
    y = {{0, 0}, {1, 1}, {1, 1}, {1, 1}, {1, 1}};
    PackedEnclosure::enclose_horner(mode, c, y, {2, 2});
    EXPECT_TRUE(y[0] == c[0]) << "y of [0, 0]: the product is [0, 0]";
    EXPECT_TRUE((y[2] == Interval::mul({2, 2}, {1, 1}))) << "c of [0, 0] takes the product";

    y = {{1, 1}, {0, 0}, {1, 1}, {1, 1}, {1, 1}};
    const auto y_before = y;
    PackedEnclosure::enclose_symmetric(mode, x, c, y, 0.0);
    EXPECT_TRUE(same_bytes(y, y_before)) << "h = 0 changes nothing";
    const std::vector<Interval> zeros(5, Interval{0, 0});
    PackedEnclosure::enclose_symmetric(mode, zeros, zeros, y, 3.0);
    EXPECT_TRUE(same_bytes(y, y_before)) << "a pair sum of [0, 0] times a finite tap is [0, 0]";
    PackedEnclosure::enclose_symmetric(mode, zeros, zeros, y, kInf);
    EXPECT_TRUE(y[0] == Interval::whole_line()) << "0 times an infinite tap is undefined";
    y = y_before;
    PackedEnclosure::enclose_symmetric(mode, c, zeros, y, 2.0);
    EXPECT_TRUE(y[1] == Interval::outward(4.0, 4.0)) << "an y of [0, 0] takes the product of b";
  }
}

TEST(PackedEnclosureDeathTest, UnequalLengthsShowBoth) {
  std::vector<Interval> three(3), four(4);
  EXPECT_DEATH(PackedEnclosure::enclose(0, three, four, {1, 1}), "left == right.*\n  left: 3\n right: 4");
  EXPECT_DEATH(PackedEnclosure::enclose_horner(0, four, three, {1, 1}), "\n  left: 4\n right: 3");
  // The symmetric kernel compares y against a first, then a against b.
  EXPECT_DEATH(PackedEnclosure::enclose_symmetric(0, three, four, four, 1.0), "\n  left: 4\n right: 3");
  EXPECT_DEATH(PackedEnclosure::enclose_symmetric(0, four, three, four, 1.0), "\n  left: 4\n right: 3");
}

}  // namespace
}  // namespace corvina::dsp
