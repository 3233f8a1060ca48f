// The vector forms of one halfband stage against the scalar form from every
// ring position, not only those the chain reaches: runs that wrap the odd
// ring, straddle the doubled even ring's halves or read wrapping centres.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "support/reconstruction_fixture.hpp"
#include "synth/phase_reconstruction/decimator/point_decimator.hpp"

namespace corvina::synth {
namespace {

using testfix::bits;

// Earlier inputs, finite as the rings always hold them; the even ring
// mirrored.
HalfbandStageState filled_stage(std::mt19937_64& r, std::uint64_t position) {
  std::uniform_real_distribution<double> v(-1.0, 1.0);
  HalfbandStageState s;
  for (std::size_t i = 0; i < 64; ++i) s.even[i] = s.even[i + 64] = v(r);
  for (double& x : s.odd) x = v(r);
  s.position = position;
  return s;
}

TEST(PointDecimatorForms, EveryStageFromEveryRingPositionGivesTheScalarBits) {
  const auto scalar = testfix::kernels_at(SimdLevel::Scalar);
  const double inf = std::numeric_limits<double>::infinity();
  for (SimdLevel level : {SimdLevel::Wide256, SimdLevel::Wide512}) {
    if (!testfix::host_runs(level)) {
      std::printf("stage form %d skipped: not on this processor\n", static_cast<int>(level));
      continue;
    }
    const auto k = testfix::kernels_at(level);
    std::mt19937_64 r(11);
    std::uniform_real_distribution<double> v(-2.0, 2.0);
    for (std::size_t n : {32u, 16u, 8u, 4u}) {
      for (std::uint64_t position = 0; position < 64; ++position) {
        // Finite inputs, then inputs with non-finite lanes (entered as 0)
        // and values whose sums overflow.
        for (bool clean : {true, false}) {
          double in[32];
          for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t pick = clean ? 99 : r() % 8;
            in[i] = pick == 0 ? std::nan("") : pick == 1 ? inf : pick == 2 ? -inf : pick == 3 ? 1.7e308 : v(r);
          }
          HalfbandStageState a = filled_stage(r, position);
          HalfbandStageState b = a;
          double out_a[16], out_b[16];
          halfband_stage::process(a, *scalar, SimdLevel::Scalar, in, n, out_a);
          halfband_stage::process(b, *k, level, in, n, out_b);
          const auto where = [&] {
            return "form " + std::to_string(static_cast<int>(level)) + ", " + std::to_string(n) + " inputs, position " +
                   std::to_string(position) + (clean ? "" : ", with non-finite inputs");
          };
          for (std::size_t m = 0; m < n / 2; ++m) ASSERT_EQ(bits(out_a[m]), bits(out_b[m])) << where() << ", output " << m;
          ASSERT_EQ(a.position, b.position) << where();
          ASSERT_EQ(std::memcmp(a.even.data(), b.even.data(), sizeof a.even), 0) << where();
          ASSERT_EQ(std::memcmp(a.odd.data(), b.odd.data(), sizeof a.odd), 0) << where();
        }
      }
    }
  }
}

}  // namespace
}  // namespace corvina::synth
