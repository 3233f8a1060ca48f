// Double-double kit and the binary64 affine input sums, checked against
// binary128 arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "synth/modular/laws/double_double.hpp"
#include "synth/modular/laws/wide_input.hpp"

namespace corvina::synth {
namespace {

using Quad = __float128;
namespace dd = double_double;

// Binary128 carries 113 significant bits, so the sum is exact as long as the last bit of the low
// part lies within 113 bits of the top of the high part.
Quad quad(DoubleDouble x) { return static_cast<Quad>(x.high) + static_cast<Quad>(x.low); }
// Falls back to the absolute error when the exact value is zero, where a quotient would have no
// meaning.
double relative_error(DoubleDouble got, Quad exact) {
  const Quad diff = quad(got) - exact;
  const Quad scale = exact < 0 ? -exact : exact;
  return static_cast<double>((diff < 0 ? -diff : diff) / (scale == 0 ? Quad(1) : scale));
}
// Holds when the low part is too small to change the high part on rounding. {1, 2^-53} passes, as
// the tie goes to the even 1, while {1, 2^-52} fails.
bool normalised(DoubleDouble x) { return x.high + x.low == x.high; }

TEST(ModularWideInput, AffineSumsOfTerms) {
  // 1e16 makes the cancelling case bite: doubles there lie 2 apart, so a plain sum of 1e16 + 1 -
  // 1e16 gives 0 where 1 is expected.
  const std::vector<double> signals = {1e16, 1.0, 0.75, -2.0};
  struct Case {
    const char* what;
    // A term gives signals[source] * scale + offset. In the last case that is 0.75 * 2 + 1 = 2.5
    // and -2 * 0.5 - 1 = -2, together 0.5.
    std::vector<WideInputTerm> terms;
    DoubleDouble expected;
  };
  const Case cases[] = {
      {"no terms", {}, {0.0, 0.0}},
      {"scale 0 leaves the offset", {{ParameterValue::f64(0.0), ParameterValue::f64(0.3), 0}}, {0.3, 0.0}},
      {"binary32 scale widens exactly", {{ParameterValue::f32(0.1f), ParameterValue::f32(0.0f), 1}},
       {static_cast<double>(0.1f), 0.0}},
      {"cancelling terms keep the small one",
       {{ParameterValue::f64(1.0), ParameterValue::f64(0.0), 0},
        {ParameterValue::f64(1.0), ParameterValue::f64(0.0), 1},
        {ParameterValue::f64(-1.0), ParameterValue::f64(0.0), 0}},
       {1.0, 0.0}},
      {"offsets add", {{ParameterValue::f64(2.0), ParameterValue::f64(1.0), 2}, {ParameterValue::f64(0.5), ParameterValue::f64(-1.0), 3}},
       {0.5, 0.0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wide_input::scaled_value(c.terms, signals), c.expected) << c.what;
    EXPECT_EQ(wide_input::scaled_slice_value(c.terms, signals), c.expected) << c.what;
  }
  // Shows that the binary32 case can tell the two apart: a scale read as the double 0.1 would miss
  // its expected value.
  EXPECT_NE(static_cast<double>(0.1f), 0.1);
}

TEST(ModularWideInput, RandomSumsAreExactToDoubleDouble) {
  std::mt19937_64 rng(27);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-30, 30);
  auto value = [&] { return std::ldexp(mantissa(rng), exponent(rng)); };
  for (int round = 0; round < 2000; ++round) {
    std::vector<double> signals(6);
    for (double& s : signals) s = value();
    // The number of terms cycles through 1 to 6 with the round.
    std::vector<WideInputTerm> terms(1 + round % 6);
    Quad exact = 0;
    for (std::size_t k = 0; k < terms.size(); ++k) {
      const bool narrow = (round + k) % 3 == 0;
      terms[k].scale = narrow ? ParameterValue::f32(static_cast<float>(value())) : ParameterValue::f64(value());
      terms[k].offset = ParameterValue::f64(k % 2 ? value() : 0.0);
      terms[k].source = (round + k) % signals.size();
      // A product of two 53-bit numbers needs at most 106 bits and is exact in binary128. The
      // factors are read back from the terms, so a narrowed scale counts as the float that was
      // stored.
      exact += static_cast<Quad>(signals[terms[k].source]) * static_cast<Quad>(terms[k].scale.wide()) +
               static_cast<Quad>(terms[k].offset.wide());
    }
    const DoubleDouble got = wide_input::scaled_value(terms, signals);
    EXPECT_TRUE(normalised(got));
    // The error is measured against the sum itself, so cancellation between terms uses up part of
    // the margin.
    EXPECT_LT(relative_error(got, exact), 0x1p-100) << round;
  }
}

TEST(ModularWideInput, GatheredValueIsRoundedOnceAndClamped) {
  EXPECT_EQ(wide_input::input_value({1.0, 0x1p-60}), 1.0);
  EXPECT_EQ(wide_input::input_value({2e6, 0.0}), 1e6);
  EXPECT_EQ(wide_input::input_value({-2e6, 0.0}), -1e6);
  // NaN and infinity give 0, not the nearer bound: only finite values are clamped to a million
  // either way.
  EXPECT_EQ(wide_input::input_value({std::nan(""), 0.0}), 0.0);
  EXPECT_EQ(wide_input::input_value({INFINITY, 0.0}), 0.0);
}

TEST(ModularWideInput, HistoryReadsByRoute) {
  // Every cell holds its own index, so a value read back names the cell it came from.
  const std::vector<double> cells = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const std::vector<double> signals = {100.0, 200.0};
  const WideTransport ring{cells, 2, 7};
  const std::vector<WideRoute> input0 = {{8, 0}, {8, 3}, {0, 1}};
  const std::vector<std::span<const WideRoute>> routes = {input0};
  const std::size_t current = 0;
  const WideHistoryContext context{&ring, routes, &current, signals};
  EXPECT_EQ(WideTransport::read(context, 0, 1), 200.0);  // delay 0 ignores the offset
  EXPECT_EQ(WideTransport::read(context, 1, 1), 15.0);   // ((2 - 3) & 7) + 8
  EXPECT_EQ(WideTransport::read(context, 2, 0), 1.0);    // (2 - 1) & 7
  const std::vector<WideInputTerm> terms = {{ParameterValue::f64(1.0), ParameterValue::f64(0.0), 1},
                                            {ParameterValue::f64(2.0), ParameterValue::f64(0.5), 1}};
  // Term k reads through route k: the first takes the current signal 200, the second cell 15. That
  // makes 200 * 1 + 0 + 15 * 2 + 0.5 = 230.5.
  EXPECT_EQ(wide_input::scaled_transport_value(terms, context), (DoubleDouble{230.5, 0.0}));
}

TEST(ModularWideInputDeathTest, BrokenRoutesAreFatal) {
  const std::vector<double> cells(8, 0.0);
  const std::vector<double> signals = {1.0};
  // With the ring at position 0 and a delay of 1, the cell is ((0 - 1) & 7) + 4 = 11, past the
  // eight that exist.
  const std::vector<WideRoute> input0 = {{4, 1}};
  const std::vector<std::span<const WideRoute>> routes = {input0};
  const std::size_t current = 0;
  const WideTransport ring{cells, 0, 7};
  EXPECT_DEATH(WideTransport::read(WideHistoryContext{nullptr, routes, &current, signals}, 0, 0), "compiled wide transport");
  EXPECT_DEATH(WideTransport::read(WideHistoryContext{&ring, routes, &current, signals}, 0, 0), "cell index");
  EXPECT_DEATH(WideTransport::read(WideHistoryContext{&ring, routes, &current, signals}, 1, 0), "route index");
  const std::vector<WideInputTerm> terms = {{ParameterValue::f64(1.0), ParameterValue::f64(0.0), 5}};
  EXPECT_DEATH(wide_input::scaled_value(terms, signals), "source index");
}

TEST(ModularDoubleDouble, KitAgainstBinary128) {
  std::mt19937_64 rng(1227);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-40, 40);
  auto make = [&] {
    const double high = std::ldexp(mantissa(rng), exponent(rng));
    // The low part is at most 2^-60 of the high part, so the pair fills about the 113 bits that
    // binary128 can hold.
    return dd::renormalise({high, high * 0x1p-60 * mantissa(rng)});
  };
  for (int round = 0; round < 5000; ++round) {
    const DoubleDouble a = make();
    const DoubleDouble b = make();
    DoubleDouble sum = a;
    dd::accumulate(sum, b);
    EXPECT_TRUE(normalised(sum));
    const Quad exact_sum = quad(a) + quad(b);
    if (exact_sum != 0) {
      // The sum's error is set against |a| + |b|, not against the sum. When a and b nearly cancel,
      // a tiny absolute error is large beside the result.
      const Quad magnitude = (quad(a) < 0 ? -quad(a) : quad(a)) + (quad(b) < 0 ? -quad(b) : quad(b));
      const Quad err = quad(sum) - exact_sum;
      EXPECT_LE(static_cast<double>((err < 0 ? -err : err) / magnitude), 0x1p-104) << round;
    }
    DoubleDouble plus = a;
    dd::add_double(plus, b.high);
    EXPECT_LT(relative_error(plus, quad(a) + static_cast<Quad>(b.high)), 0x1p-100);
    const DoubleDouble product = dd::mul(a, b);
    EXPECT_TRUE(normalised(product));
    EXPECT_LT(relative_error(product, quad(a) * quad(b)), 0x1p-102) << round;
    const DoubleDouble quotient = dd::div(a, b);
    EXPECT_TRUE(normalised(quotient));
    EXPECT_LT(relative_error(quotient, quad(a) / quad(b)), 0x1p-100) << round;
  }
}

TEST(ModularDoubleDouble, ScaledRoundingAndTies) {
  using Ties = dd::Ties;
  struct Case {
    DoubleDouble scaled;  // the value times 2^512
    Ties ties;
    double expected;
  };
  const double up = dd::kScaleUp;
  const double half_ulp = 0x1p-53;
  const double sub = 0x1p-1074;      // one subnormal step of the result
  // The scaling keeps the low part alive: unit * 2^-40 is 2^-602, a normal double, while unscaled
  // it would be 2^-1114, far below the smallest subnormal.
  const double unit = 0x1p-562;      // the same step before scaling down
  // 2.5 units lies halfway between two steps, so Even gives 2 and TowardPositive 3. A low part of
  // -2^-40 units breaks that tie downwards, and rounding the high part alone would miss it.
  const Case cases[] = {
      {{up, half_ulp * up}, Ties::Even, 1.0},
      {{up, half_ulp * up}, Ties::TowardPositive, 1.0 + 0x1p-52},
      {{up, half_ulp * up}, Ties::TowardNegative, 1.0},
      {{up, -half_ulp / 2 * up}, Ties::TowardNegative, 1.0 - 0x1p-53},  // below a power of two the step halves
      {{up, -half_ulp / 2 * up}, Ties::Even, 1.0},
      {{up, half_ulp * 0.75 * up}, Ties::TowardNegative, 1.0},          // not a tie
      {{-up, -half_ulp * up}, Ties::TowardNegative, -1.0 - 0x1p-52},
      {{2.5 * unit, 0.0}, Ties::Even, 2.0 * sub},
      {{3.5 * unit, 0.0}, Ties::Even, 4.0 * sub},
      {{2.5 * unit, 0.0}, Ties::TowardPositive, 3.0 * sub},
      {{2.5 * unit, 0.0}, Ties::TowardNegative, 2.0 * sub},
      {{2.5 * unit, -unit * 0x1p-40}, Ties::TowardPositive, 2.0 * sub},  // the low part decides
      {{2.5 * unit, unit * 0x1p-40}, Ties::TowardNegative, 3.0 * sub},
      {{-2.5 * unit, 0.0}, Ties::TowardNegative, -3.0 * sub},
      {{-2.5 * unit, 0.0}, Ties::Even, -2.0 * sub},
      {{0x1p-510, -unit / 2}, Ties::Even, 0x1p-1022},                 // the boundary rounds as a tie to even
      {{0x1p-510, -unit / 2}, Ties::TowardNegative, 0x1p-1022 - sub},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dd::round_scaled(c.scaled, c.ties), c.expected) << c.scaled.high << " " << c.scaled.low;
  // The unscaled entry point must settle the same tie in the same way as the scaled one.
  EXPECT_EQ(dd::round({1.0, half_ulp}, Ties::TowardPositive), 1.0 + 0x1p-52);
}

}  // namespace
}  // namespace corvina::synth
