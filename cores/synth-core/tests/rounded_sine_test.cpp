// The rounded sine must give the bits of static_cast<float>(std::sin(x)) on
// every path the host runs: over the arguments an FM operator makes, over
// arguments whose sine lies next to a binary32 rounding boundary (where
// only the library may decide), and at the edges of the reduction.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "synth/modular/nodes/rounded_sine.hpp"

namespace corvina::synth {
namespace {

constexpr SimdLevel kPaths[] = {SimdLevel::Scalar, SimdLevel::Wide256, SimdLevel::Wide512};

// Every path the host runs against the library, argument by argument.
void expect_library_bits(const std::vector<double>& x, const std::string& what) {
  SCOPED_TRACE(what);
  std::vector<float> out(x.size());
  for (const SimdLevel path : kPaths) {
    if (!rounded_sine::path_supported(path)) continue;
    SCOPED_TRACE(::testing::Message() << "path " << static_cast<int>(path));
    // An odd start and length, so that every lane and the tail see each value.
    for (const std::size_t start : {std::size_t{0}, std::size_t{3}}) {
      if (x.size() <= start) continue;
      rounded_sine::fill(path, x.data() + start, out.data() + start, x.size() - start);
      for (std::size_t i = start; i < x.size(); ++i) {
        const float want = static_cast<float>(std::sin(x[i]));
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(want))
            << "x = " << std::hexfloat << x[i];
      }
    }
  }
  for (const double v : x) {
    const float want = static_cast<float>(std::sin(v));
    ASSERT_EQ(std::bit_cast<std::uint32_t>(rounded_sine::of(v)), std::bit_cast<std::uint32_t>(want))
        << "x = " << std::hexfloat << v;
  }
}

struct Lcg {
  std::uint64_t state;
  double unit() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) * 0x1p-53;
  }
};

TEST(RoundedSine, OperatorArgumentsGiveTheLibraryBits) {
  // modulation + phase · 2π, with modulation indices up to 40 and phases
  // across [0, 1).
  std::vector<double> x;
  Lcg lcg{7};
  for (int i = 0; i < 400000; ++i) {
    const double phase = lcg.unit();
    const double modulation = (lcg.unit() * 2.0 - 1.0) * (i % 4 == 0 ? 0.0 : (i % 4 == 1 ? 1.0 : 40.0));
    x.push_back(modulation + phase * 6.283185307179586);
  }
  expect_library_bits(x, "operator arguments");
}

TEST(RoundedSine, ArgumentsOfEveryMagnitudeGiveTheLibraryBits) {
  std::vector<double> x;
  Lcg lcg{11};
  for (int i = 0; i < 400000; ++i) {
    const double magnitude = std::exp2(lcg.unit() * 90.0 - 70.0);  // 2^-70 to 2^20
    x.push_back(lcg.unit() < 0.5 ? -magnitude : magnitude);
  }
  expect_library_bits(x, "every magnitude");
}

// Sines next to a binary32 rounding boundary: the midpoint of two floats
// and its double neighbours, reached through asin on every quadrant and
// several turns away.
TEST(RoundedSine, SinesBesideBinary32RoundingBoundariesGiveTheLibraryBits) {
  std::vector<double> x;
  Lcg lcg{13};
  for (int i = 0; i < 20000; ++i) {
    const float f = static_cast<float>(std::exp2(-lcg.unit() * 30.0));
    const double below = static_cast<double>(f), above = static_cast<double>(std::nextafter(f, 2.0f));
    const double midpoint = below + (above - below) / 2.0;
    if (!(midpoint < 1.0)) continue;
    const double base = std::asin(midpoint);
    for (const double turn : {0.0, 1.0, -3.0, 1000.0}) {
      const double pi = std::numbers::pi;
      for (const double y : {base, pi - base, -base, base - pi}) {
        double v = y + turn * 2.0 * pi;
        for (int step = 0; step < 3; ++step) v = std::nextafter(v, -1e9);
        for (int step = 0; step < 7; ++step, v = std::nextafter(v, 1e9)) x.push_back(v);
      }
    }
  }
  expect_library_bits(x, "beside rounding boundaries");
}

TEST(RoundedSine, EdgesOfTheReductionGiveTheLibraryBits) {
  std::vector<double> x = {0.0,
                           -0.0,
                           std::numeric_limits<double>::denorm_min(),
                           -std::numeric_limits<double>::min(),
                           1e-300,
                           0x1p-30,
                           0x1p-31,
                           65536.0,
                           -65536.0,
                           std::nextafter(65536.0, 1e9),
                           1e6,
                           1e300,
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(),
                           -std::numeric_limits<double>::quiet_NaN()};
  // Around multiples of π/4 (quadrant edges and zeros of the sine), a few
  // doubles and a few 2^-30 either side.
  for (int k = -4000; k <= 4000; k += (k > -40 && k < 40) ? 1 : 97) {
    const double centre = static_cast<double>(k) * std::numbers::pi / 4.0;
    for (const double d : {0.0, 0x1p-31, -0x1p-31, 0x1p-29, -0x1p-29}) {
      double v = centre + d;
      for (int step = 0; step < 4; ++step) v = std::nextafter(v, -1e9);
      for (int step = 0; step < 9; ++step, v = std::nextafter(v, 1e9)) x.push_back(v);
    }
  }
  expect_library_bits(x, "reduction edges");
}

}  // namespace
}  // namespace corvina::synth
