// The voices' sine folds its phase to a quarter wave in four operations. The
// additive, subtractive and kernel-path outputs all rest on it giving the
// bits of the plain fold (to [-0.5, 0.5), then each half), so it is checked
// against that fold wherever a phase can be: on [0, 1).
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "synth/instruments/models/fast_sine.hpp"

namespace corvina::synth {
namespace {

using fast_sine::f32x4;

f32x4 plain_fold_sine(f32x4 phase) {
  const f32x4 half = fast_sine::splat(0.5f), quarter = fast_sine::splat(0.25f);
  f32x4 t = phase >= half ? phase - 1.0f : phase;
  t = t > quarter ? half - t : t;
  t = t < -quarter ? -half - t : t;
  return fast_sine::detail::odd_series<f32x4, float>(t * 6.28318530717958647693f);
}

// Every float near the fold's edges (0, 1/4, 1/2, 3/4, just below 1) and a
// sparse sweep of the rest.
TEST(FastSine, QuarterFoldGivesThePlainFoldsBitsOnTheUnitInterval) {
  constexpr std::uint32_t kOne = 0x3f800000u;
  std::uint64_t checked = 0, differing = 0;
  float first_bad = -1.0f;
  const auto check = [&](std::uint32_t from, std::uint32_t to, std::uint32_t stride) {
    for (std::uint32_t u = from; u < to; u += 4 * stride) {
      f32x4 phase;
      for (std::uint32_t lane = 0; lane < 4; ++lane) {
        const std::uint32_t bits = u + lane * stride;
        phase[lane] = std::bit_cast<float>(bits < kOne ? bits : kOne - 1);
      }
      const f32x4 got = fast_sine::sin_turns(phase);
      const f32x4 want = plain_fold_sine(phase);
      for (int lane = 0; lane < 4; ++lane) {
        ++checked;
        if (std::bit_cast<std::uint32_t>(got[lane]) != std::bit_cast<std::uint32_t>(want[lane])) {
          if (differing++ == 0) first_bad = phase[lane];
        }
      }
    }
  };
  for (float edge : {0.25f, 0.5f, 0.75f, 1.0f}) {
    const std::uint32_t at = std::bit_cast<std::uint32_t>(edge);
    check(at - (1u << 16), at + (1u << 16), 1);
  }
  check(0, 1u << 17, 1);  // zero and the smallest phases
  check(0, kOne, 97);
  EXPECT_EQ(differing, 0u) << "first at phase " << first_bad << " of " << checked;
  EXPECT_GT(checked, 10'000'000u);
}

}  // namespace
}  // namespace corvina::synth
