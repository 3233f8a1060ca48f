// Kernel tables, the sine kernel and the sub-sample interpolation: values
// against binary128 recomputations, the path-byte rules, and every vector
// form bit-identical to the scalar one.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/reconstruction_fixture.hpp"
#include "synth/phase_reconstruction/kernels/backing_plan.hpp"
#include "synth/phase_reconstruction/interpolation/subsample.hpp"
#include "synth/phase_reconstruction/sine/sine_kernel.hpp"

namespace corvina::synth {
namespace {

using testfix::bits;
using testfix::Quad;

// The kernel tables are rebuilt here from a Bessel-function window in binary128, and the stored
// double values are held against them. Tests of path selection, storage accounting and cache-line
// alignment follow, then the sine and interpolation kernels are run on those tables. Accuracy is
// measured on the scalar forms only; the wider forms must return the same bits, so the error
// limits carry over to them. Random inputs come from fixed seeds, which makes a failure
// repeatable.
Quad quad_pi() { return acosq(static_cast<Quad>(-1)); }
// Parses decimal text at full binary128 precision; a plain literal such as 0.435 would first be
// rounded to double.
Quad q(const char* text) { return strtoflt128(text, nullptr); }

// Sums the power series of the Bessel function I0, making each term from the one before by a
// factor (x * x / 4) / k^2. For x = 10 that factor is 25 / k^2, so the terms run 1, 25, 156.25 and
// shrink once k passes 5; long before k = 199 they no longer affect the sum.
Quad quad_i0(Quad x) {
  const Quad q = x * x / 4;
  Quad sum = 1, term = 1;
  for (int k = 1; k < 200; ++k) {
    term *= q / (static_cast<Quad>(k) * k);
    sum += term;
  }
  return sum;
}

// The designs in binary128, from their definitions.
Quad quad_window(Quad u) { return quad_i0(10 * sqrtq(fmaxq(1 - u * u, 0))) / quad_i0(10); }

TEST(ReconstructionKernels, TapsAndBesselMatchBinary128Designs) {
  auto k = testfix::kernels_at(SimdLevel::Scalar);
  EXPECT_NEAR(kernel_design::bessel_i0_10(), static_cast<double>(quad_i0(10)), 1e-9);
  EXPECT_NEAR(kernel_design::bessel_i0_10(), 2815.7166, 1e-4);

  Quad raw_h[16], sum_h = 0;
  for (int j = 0; j < 16; ++j) {
    // The offsets are the odd numbers from -31 to -1, one side of the filter. At odd offsets the
    // sine is 1 or -1 in turn, which is why the signs alternate and j = 15, next to the centre, is
    // the largest.
    const int e = 2 * j - 31;
    raw_h[j] = quad_window(static_cast<Quad>(e) / 32) * sinq(e * quad_pi() / 2) / (e * quad_pi());
    sum_h += raw_h[j];
  }
  double side = 0.0;
  for (int j = 0; j < 16; ++j) {
    // The taps are scaled by their own sum so that this side adds up to 0.25, half of what the
    // taps off the centre of a half-band filter carry.
    EXPECT_NEAR(k->halfband_taps[j], static_cast<double>(raw_h[j] * q("0.25") / sum_h), 1e-15) << j;
    if (j > 0) {
      EXPECT_LT(k->halfband_taps[j] * k->halfband_taps[j - 1], 0.0) << "signs alternate at " << j;
      EXPECT_GT(std::fabs(k->halfband_taps[j]), std::fabs(k->halfband_taps[j - 1])) << j;
    }
    side += k->halfband_taps[j];
  }
  EXPECT_NEAR(k->halfband_taps[15], 0.31684, 5e-6);
  EXPECT_NEAR(k->halfband_taps[14], -0.10176, 5e-6);
  EXPECT_NEAR(k->halfband_taps[0], -0.000012, 1e-6);
  EXPECT_NEAR(side, 0.25, 1e-16);

  Quad raw_c[65], total = 0;
  for (int j = 0; j <= 64; ++j) {
    const int e = j - 64;
    // At e = 0 the quotient would be 0 / 0, so its limit is used: 1.36659280431156 / pi = 0.435.
    const Quad s = e == 0 ? q("0.435") : sinq(e * q("1.36659280431156")) / (e * quad_pi());
    raw_c[j] = s * quad_window(static_cast<Quad>(e) / 64);
    // The stored half stands for both sides, so its taps count twice and the centre once. Dividing
    // by this total gives the whole filter a sum of 1, checked at the end.
    total += (j == 64 ? 1 : 2) * raw_c[j];
  }
  double sum_c = 0.0;
  for (int j = 0; j < 64; ++j) {
    EXPECT_NEAR(k->lowpass_taps[j], static_cast<double>(raw_c[j] / total), 1e-15) << j;
    sum_c += k->lowpass_taps[j];
  }
  EXPECT_NEAR(k->lowpass_centre, static_cast<double>(raw_c[64] / total), 1e-15);
  EXPECT_NEAR(k->lowpass_centre, 0.435001, 1e-6);
  EXPECT_NEAR(k->lowpass_taps[63], 0.311336, 1e-6);
  EXPECT_NEAR(k->lowpass_taps[0], -8.5e-7, 5e-8);
  EXPECT_NEAR(2.0 * sum_c + k->lowpass_centre, 1.0, 1e-15);
}

TEST(ReconstructionKernels, SineTableInterpolatesItsFourNeighbours) {
  auto k = testfix::kernels_at(SimdLevel::Scalar);
  // Comparing bits rejects a negative zero, which == would accept.
  EXPECT_EQ(bits(k->sine_table[0].c0), bits(0.0));
  // Entry 256 of 1024 is a quarter turn, where the sine is exactly 1.
  EXPECT_EQ(k->sine_table[256].c0, 1.0);
  // The cubic of interval k passes through the samples at k - 1, k + 1, k + 2
  // (t = -1, 1, 2); the wrap at k = 0 reads the sample of 1023/1024.
  for (int i = 0; i < 1024; ++i) {
    const SineCubic& c = k->sine_table[i];
    const auto at = [&](double t) { return c.c0 + t * (c.c1 + t * (c.c2 + t * c.c3)); };
    // m runs from -1 to 1025, beyond the table's own range, but the sine repeats every 1024 steps
    // and needs no wrap here.
    const auto ref = [&](int m) { return static_cast<double>(sinq(2 * quad_pi() * m / 1024)); };
    EXPECT_NEAR(at(-1.0), ref(i - 1), 4e-15) << i;
    EXPECT_NEAR(at(1.0), ref(i + 1), 4e-15) << i;
    EXPECT_NEAR(at(2.0), ref(i + 2), 4e-15) << i;
  }
}

TEST(ReconstructionKernels, PathBytesFollowTheFeatureSets) {
  struct Case {
    dsp::CpuFeatures features;
    KernelPaths paths;
  };
  using L = SimdLevel;
  // The paths are chosen one by one. In the last row the fourth feature raises the first and third
  // to the 512-bit form, while the second stays at 256 bits because the two middle features are
  // absent. Those two together also set the final byte.
  const Case cases[] = {
      {{false, false, false, false}, {L::Scalar, L::Scalar, L::Scalar, 0}},
      {{true, false, false, false}, {L::Wide256, L::Wide256, L::Wide256, 0}},
      {{true, true, true, false}, {L::Wide256, L::Wide256, L::Wide256, 1}},
      {{true, true, true, true}, {L::Wide512, L::Wide512, L::Wide512, 1}},
      {{true, false, false, true}, {L::Wide512, L::Wide256, L::Wide512, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(kernel_paths(c.features), c.paths);
  auto k = testfix::kernels_at(SimdLevel::Scalar);
  // The fixture pinned the paths to scalar; build must replace them with what this processor
  // supports.
  ReconstructionKernels::build(*k);
  const KernelPaths host = kernel_paths(dsp::cpu_features());
  EXPECT_EQ(k->interpolation.path, host.interpolation);
  EXPECT_EQ(k->sine_path, host.sine);
  EXPECT_EQ(k->lowpass_path, host.lowpass);
  EXPECT_EQ(k->avx2, dsp::cpu_has_avx2());
}

TEST(ReconstructionKernels, BackingConsumesItsExactReservation) {
  dsp::SynthesisMemoryBudget budget({1 << 20, 8});
  {
    auto reservation = budget.reserve(38592, 1);
    // The moved reservation belongs to the backing from here on, so the budget still shows it
    // charged.
    ASSERT_TRUE(reservation);
    KernelTablesBacking backing = new_kernel_tables(std::move(*reservation));
    EXPECT_EQ(budget.reserved(), (dsp::StorageSize{38592, 1}));
    EXPECT_EQ(backing.payload().sine_table[256].c0, 1.0);
    // A clone is another owner of the same tables, not a copy, and the storage returns to the
    // budget only after both owners are gone.
    const KernelTablesBacking second = backing.clone();
    EXPECT_EQ(backing.strong_count(), 2u);
  }
  EXPECT_EQ(budget.reserved(), (dsp::StorageSize{0, 0}));
  // One byte short is enough to abort, so a change in the table layout must update this size.
  EXPECT_DEATH(new_kernel_tables(*budget.reserve(38591, 1)), "shared backing must consume its exact reserved layout");
}

// The render paths load whole rows of the weights and the sine table: a
// record off a cache line's start splits every such load in two.
TEST(ReconstructionKernels, TablesStartOnCacheLines) {
  const auto line_offset = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 64; };
  const KernelTablesBacking backing = new_kernel_tables(std::nullopt);
  const KernelTablesHandle plain = plain_kernel_tables(KernelPaths{});
  // Both ways of allocating the tables are checked, since each has to provide the alignment
  // itself.
  for (const ReconstructionKernels* k : {&backing.payload(), plain.get()}) {
    EXPECT_EQ(line_offset(k->sine_table.data()), 0u);
    EXPECT_EQ(line_offset(k->interpolation.weights.data()), 0u);
  }
}

TEST(ReconstructionKernels, SharedBackingLayoutPerSourceLaw) {
  struct Case {
    PhaseSourceNeeds needs;
    dsp::StorageSize size;
  };
  // 38592 is the table size reserved in the backing test. Without either need only the 32-byte
  // block is left; the first need adds two blocks for 39480 bytes in all, and the second adds one
  // more for 41056.
  const Case cases[] = {{{false, false}, {32, 1}},
                        {{true, false}, {38592 + 856 + 32, 3}},
                        {{true, true}, {38592 + 856 + 32 + 1576, 4}}};
  for (const Case& c : cases) EXPECT_EQ(shared_backing_layout(c.needs), c.size);
}

TEST(SineKernel, EdgePhases) {
  auto k = testfix::kernels_at(SimdLevel::Scalar);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x, expected;
  };
  // Phase is counted in turns, so 0.25 gives 1. NaN and the infinities must come out as positive
  // zero. Wrapping -1e-20 as x - floor(x) would round to a full 1.0, and it too must give positive
  // zero.
  const Case cases[] = {{0.25, 1.0},  {-0.25, -1.0}, {-1e-20, 0.0}, {std::nan(""), 0.0},
                        {inf, 0.0},   {-inf, 0.0},   {1e300, 0.0},  {0.0, 0.0}};
  for (const Case& c : cases) EXPECT_EQ(bits(sine_kernel::evaluate_one(*k, c.x)), bits(c.expected)) << c.x;
  // Both phases are exact in binary and differ by three whole turns, so even the last bit has to
  // agree.
  EXPECT_EQ(bits(sine_kernel::evaluate_one(*k, 3.125)), bits(sine_kernel::evaluate_one(*k, 0.125)));
}

TEST(SineKernel, ErrorAgainstSineStaysBelowFiveTimesTenToTheMinusEleven) {
  auto k = testfix::kernels_at(SimdLevel::Scalar);
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> phase(-4.0, 4.0);
  double worst = 0.0;
  for (int i = 0; i < 1000000; ++i) {
    const double x = phase(rng);
    const double err = std::fabs(sine_kernel::evaluate_one(*k, x) - std::sin(2.0 * M_PI * x));
    worst = std::fmax(worst, err);
  }
  // The cubic's own error is about 2.4e-11 at this table size.
  EXPECT_LT(worst, 5e-11);
  // A lower limit as well: an interpolated table cannot agree with the library sine this closely,
  // so a smaller error would mean that the comparison no longer tests the cubic.
  EXPECT_GT(worst, 1e-12);
}

TEST(SineKernel, EveryFormGivesTheScalarBits) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> wide(-1e6, 1e6), unit(-2.0, 2.0);
  const double specials[] = {std::nan(""), std::numeric_limits<double>::infinity(), -1e-20, 1e300, -0.0, 0.25, 1.0};
  auto scalar = testfix::kernels_at(SimdLevel::Scalar);
  for (SimdLevel level : testfix::kLevels) {
    // Forms this processor cannot run are skipped with a message, so a pass covers only the forms
    // that ran.
    if (!testfix::host_runs(level, true)) {
      std::printf("sine form %d skipped: not on this processor\n", static_cast<int>(level));
      continue;
    }
    auto k = testfix::kernels_at(level);
    // Copying the generator gives each form the same inputs.
    std::mt19937_64 r = rng;
    for (int block = 0; block < 3125; ++block) {
      sine_kernel::Block32 x, a, b;
      // About one lane in eight gets a special value, so odd and ordinary phases meet within one
      // block and a vector form must treat each lane separately.
      for (std::size_t i = 0; i < 32; ++i) x[i] = (r() % 8 == 0) ? specials[r() % 7] : (r() % 2 ? wide(r) : unit(r));
      sine_kernel::evaluate32(*scalar, x, a);
      sine_kernel::evaluate32(*k, x, b);
      for (std::size_t i = 0; i < 32; ++i) ASSERT_EQ(bits(a[i]), bits(b[i])) << static_cast<int>(level) << " " << x[i];
    }
  }
}

// Only the phase varies with the point index; modulation and amplitude are the same at all twenty
// points.
PointTrajectory trajectory_of(double (*f)(int), double pm, double amp) {
  PointTrajectory t;
  for (int i = 0; i < 20; ++i) t[i] = {f(i), pm, amp};
  return t;
}

TEST(SubSampleInterpolation, ShortcutsAndExactPoints) {
  auto k = testfix::kernels_at(SimdLevel::Scalar);
  const InterpolationKernel& kernel = k->interpolation;
  SubSampleChannels out;
  // Uniform: the exact ramp from point 9.
  PointTrajectory t = trajectory_of([](int) { return 0.7; }, 0.5, 0.5);
  subsample::evaluate_channels(kernel, t, true, 0.01, out);
  for (int j = 0; j < 32; ++j) {
    // The step of 0.01 is spread over 32 positions, so j = 0 gives 0.7003125 and j = 31 gives
    // about 0.71. Exact equality ties the kernel to this order of operations.
    EXPECT_EQ(out.phase[j], 0.01 * (j + 1) * 0.03125 + 0.7) << j;
    EXPECT_EQ(out.phase_modulation[j], 0.5);
    EXPECT_EQ(out.amplitude[j], 0.5);
  }
  // NaN at point 0 goes through the sums and poisons every position.
  t[0].phase_modulation = std::nan("");
  subsample::evaluate_channels(kernel, t, true, 0.01, out);
  // The uniform flag is still set, so that flag alone must not let the modulation channel skip its
  // sums.
  for (double v : out.phase_modulation) EXPECT_TRUE(std::isnan(v));
  // Column 31 is position 1: row 10 weighs exactly 1, the others 0.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(kernel.weights[i][31], i == 10 ? 1.0 : 0.0) << i;
  t = trajectory_of([](int i) { return std::sin(0.3 * i) + 0.1 * i; }, 0.0, 1.0);
  subsample::evaluate_channels(kernel, t, false, 0.0, out);
  // With weights of exactly 1 and 0 the sum returns the sample itself, without rounding.
  EXPECT_EQ(out.phase[31], t[10].phase);
  // Weights that add up to 1 at each position leave a constant signal unchanged.
  for (int j = 0; j < 32; ++j) {
    double column = 0.0;
    for (int i = 0; i < 20; ++i) column += kernel.weights[i][j];
    EXPECT_NEAR(column, 1.0, 1e-12) << j;
  }
  // Components 0 to 2 are phase, modulation and amplitude, so 3 is the first index out of range.
  EXPECT_DEATH(subsample::weighted_sum(SimdLevel::Scalar, kernel, t, 3, out.phase), "complete reconstruction component");
}

TEST(SubSampleInterpolation, ReproducesPolynomialsOfDegreeNineteen) {
  auto k = testfix::kernels_at(SimdLevel::Scalar);
  // p(s) at nodes s = i - 9; interpolated values against binary128 p.
  const Quad a = q("0.3"), b = q("0.2"), c = q("0.01"), d = q("0.0004"), e = q("1e-6");
  // This polynomial has degree 6. Twenty nodes determine any polynomial up to degree 19, so what
  // difference remains is rounding.
  const auto p = [&](Quad s) { return a + s * (b - s * (c + s * d * (1 + s * s * s * e))); };
  PointTrajectory t;
  for (int i = 0; i < 20; ++i) t[i] = {static_cast<double>(p(i - 9)), 0.0, 1.0};
  std::array<double, 32> out;
  subsample::weighted_sum(SimdLevel::Scalar, k->interpolation, t, 0, out);
  // Output j lies at s = (j + 1) / 32, between the nodes at 0 and 1: j = 15 is s = 0.5, and j = 31
  // falls on the node of point 10.
  for (int j = 0; j < 32; ++j) EXPECT_NEAR(out[j], static_cast<double>(p(static_cast<Quad>(j + 1) / 32)), 1e-12) << j;
}

TEST(SubSampleInterpolation, EveryFormGivesTheScalarBits) {
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> value(-1e3, 1e3);
  auto scalar = testfix::kernels_at(SimdLevel::Scalar);
  for (SimdLevel level : testfix::kLevels) {
    if (!testfix::host_runs(level)) {
      std::printf("interpolation form %d skipped: not on this processor\n", static_cast<int>(level));
      continue;
    }
    std::mt19937_64 r = rng;
    for (int n = 0; n < 5000; ++n) {
      PointTrajectory t;
      for (auto& e : t) e = {value(r), value(r), value(r)};
      for (std::uint32_t c = 0; c < 3; ++c) {
        std::array<double, 32> a, b;
        subsample::weighted_sum(SimdLevel::Scalar, scalar->interpolation, t, c, a);
        // Both calls read the same weight table and differ only in the level, so a mismatch comes
        // from the summing code, not from the weights.
        subsample::weighted_sum(level, scalar->interpolation, t, c, b);
        for (int j = 0; j < 32; ++j) ASSERT_EQ(bits(a[j]), bits(b[j])) << static_cast<int>(level);
      }
    }
  }
}

}  // namespace
}  // namespace corvina::synth
