// Vector forms against the scalar form where the whole-chain tests do not
// reach: one halfband stage from every ring position (runs that wrap the odd
// ring, straddle the doubled even ring's halves or read wrapping centres),
// and an FM sample's sub-samples from their three channels in one pass.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "support/reconstruction_fixture.hpp"
#include "synth/phase_reconstruction/decimator/point_decimator.hpp"
#include "synth/phase_reconstruction/sine/sine_kernel.hpp"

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

TEST(ReconstructionForms, EveryHalfbandStageFromEveryRingPositionGivesTheScalarBits) {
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

// amplitude x sine of (modulation / 2 pi + phase), each step rounded as the
// FM sample writes it, the sine by its one-phase scalar form.
TEST(ReconstructionForms, FmSubSamplesFromTheirChannelsGiveTheScalarBits) {
  const auto scalar = testfix::kernels_at(SimdLevel::Scalar);
  const double inf = std::numeric_limits<double>::infinity();
  const double specials[] = {std::nan(""), inf, -inf, 1e300, -1e-20, -0.0, 0.25};
  for (SimdLevel level : testfix::kLevels) {
    if (!testfix::host_runs(level, true)) {
      std::printf("sine form %d skipped: not on this processor\n", static_cast<int>(level));
      continue;
    }
    const auto k = testfix::kernels_at(level);
    std::mt19937_64 r(23);
    std::uniform_real_distribution<double> phase(-3.0, 3.0), modulation(-60.0, 60.0), amplitude(0.0, 4.0);
    for (int block = 0; block < 2000; ++block) {
      SubSampleChannels c;
      for (std::size_t i = 0; i < 32; ++i) {
        c.phase[i] = r() % 16 == 0 ? specials[r() % 7] : phase(r);
        c.phase_modulation[i] = r() % 16 == 0 ? specials[r() % 7] : modulation(r);
        c.amplitude[i] = amplitude(r);
      }
      sine_kernel::Block32 out;
      sine_kernel::evaluate_channels(*k, c, out);
      for (std::size_t i = 0; i < 32; ++i) {
        const double x = c.phase_modulation[i] / 6.283185307179586 + c.phase[i];
        ASSERT_EQ(bits(out[i]), bits(c.amplitude[i] * sine_kernel::evaluate_one(*scalar, x)))
            << "form " << static_cast<int>(level) << ", position " << i << ", phase " << c.phase[i] << ", modulation "
            << c.phase_modulation[i];
      }
    }
  }
}

}  // namespace
}  // namespace corvina::synth
