/*
 * Checks that the floating-point control register of a thread can be judged and reset, and that
 * CPU features are detected once and then stay fixed. The register tests set a mode with
 * _mm_setcsr and compare the whole register after the reset, while the feature tests compare the
 * shared record across threads and after a late cap.
 */
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <thread>

#include "dsp/numerics/cpu_features.hpp"
#include "dsp/numerics/float_environment.hpp"

namespace corvina::dsp {
namespace {

TEST(FloatEnvironment, NonDefaultModesAreSeenAndRestored) {
  ASSERT_TRUE(float_environment_is_default());
  const std::uint32_t saved = current_mxcsr();
  // Bits 13 and 14 hold the rounding mode and are zero for nearest, so OR-ing onto the default
  // yields exactly the named mode.
  const struct {
    const char* name;
    std::uint32_t bits;
  } modes[] = {{"flush to zero", 1u << 15},
               {"denormals are zero", 1u << 6},
               {"round up", 2u << 13},
               {"round toward zero", 3u << 13}};
  for (const auto& m : modes) {
    _mm_setcsr(saved | m.bits);
    EXPECT_FALSE(float_environment_is_default()) << m.name;
    set_default_float_environment();
    EXPECT_TRUE(float_environment_is_default()) << m.name;
    EXPECT_EQ(current_mxcsr(), saved) << m.name;  // exception masks kept
  }
}

TEST(FloatEnvironmentDeathTest, EnsureNamesTheCaller) {
  // The changed mode stays in the child process.
  EXPECT_DEATH(
      {
        _mm_setcsr(current_mxcsr() | (1u << 15));
        ensure_default_float_environment("render worker needs round-to-nearest without flush-to-zero");
      },
      "render worker needs round-to-nearest without flush-to-zero");
}

TEST(CpuFeatures, DetectedOnceAndConsistent) {
  const CpuFeatures* first = &cpu_features();
  const CpuFeatures* other = nullptr;
  std::thread t([&] { other = &cpu_features(); });
  t.join();
  EXPECT_EQ(first, other);  // one process-wide record
  EXPECT_TRUE(!first->avx2 || first->avx);
  EXPECT_EQ(cpu_has_avx2(), first->avx2 ? 1 : 0);
}

// Once builders may have stored paths from the cache, a cap would leave
// them disagreeing with later ones: it is refused and changes nothing.
TEST(CpuFeatures, ACapAfterTheFirstReadIsRefused) {
  // A copy, since a reference would show the same record before and after.
  const CpuFeatures before = cpu_features();
  EXPECT_FALSE(restrict_cpu_features({false, false, false, false}));
  const CpuFeatures& after = cpu_features();
  EXPECT_EQ(after.avx, before.avx);
  EXPECT_EQ(after.avx2, before.avx2);
  EXPECT_EQ(after.fma, before.fma);
  EXPECT_EQ(after.avx512f, before.avx512f);
}

}  // namespace
}  // namespace corvina::dsp
