// The reconstructed FM source and the fm_operator node: control sanitising,
// the primed history, spectral purity, the lag behind the controls, the
// checkpoint copy, and the phase mixture records' debug texts.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "support/reconstruction_fixture.hpp"
#include "synth/modular/nodes/fm_operator_node.hpp"
#include "synth/phase_reconstruction/records/phase_mixture.hpp"
#include "synth/phase_reconstruction/source/reconstructed_oscillator.hpp"
#include "synth/unit_wrap.hpp"

namespace corvina::synth {
namespace {

using testfix::bits;
constexpr double kInf = std::numeric_limits<double>::infinity();

// One wrap for every binary64 phase: in [0, 1) whatever finite x, including
// the tiny negative remainders whose sum with 1 rounds to 1.
TEST(WrapUnit, EveryFiniteInputLandsInTheUnitInterval) {
  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kTiny = std::numeric_limits<double>::denorm_min();
  // The cases sit at rounding edges. -0x1p-54 + 1 is a tie that rounds to 1, so the result must be
  // folded to 0, while -0x1p-53 + 1 is exactly 1 - 0x1p-53 and has to stay. kMax is a whole
  // number, so it wraps to 0; at 0x1p51 the spacing is 0.5, so the half is still exact.
  const std::pair<double, double> cases[] = {
      {-1e-17, 0.0},          {-0x1p-54, 0.0},  {-0x1p-53, 1.0 - 0x1p-53}, {-kTiny, 0.0},
      {kTiny, kTiny},         {-0.25, 0.75},    {3.5, 0.5},                {-3.5, 0.5},
      {1.0, 0.0},             {-1.0, 0.0},      {1.0 - 0x1p-53, 1.0 - 0x1p-53},
      {kMax, 0.0},            {-kMax, 0.0},     {0x1p51 + 0.5, 0.5},       {-(0x1p51 + 0.5), 0.5},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(wrap_unit(x), want) << x;
  // A zero result is +0, also where fmod keeps the sign of a negative whole x.
  for (const double x : {0.0, -0.0, -1.0, -3.0, -kMax, -0x1p-54, 4.0})
    EXPECT_FALSE(std::signbit(wrap_unit(x))) << x;
  // Infinity has no fractional part and comes back as NaN, so callers that may hold a non-finite
  // phase have to sanitise it before or after the wrap.
  EXPECT_TRUE(std::isnan(wrap_unit(kInf)));

  // Random finite inputs of every binade, either sign.
  std::mt19937_64 rng(52);
  for (int n = 0; n < 200000; ++n) {
    // Clearing the eleven exponent bits keeps a random sign and mantissa; the exponent put back
    // runs from 0, the subnormals, to 0x7fe, the largest finite binade. Drawing x from a uniform
    // range instead would almost never reach the tiny magnitudes.
    const std::uint64_t bits = rng() & ~(std::uint64_t{0x7ff} << 52);
    const std::uint64_t exponent = rng() % 0x7ff;  // never the infinities and NaNs
    const double x = std::bit_cast<double>(bits | (exponent << 52));
    const double r = wrap_unit(x);
    // Both comparisons are false for a NaN, so this also fails if a finite input yields one.
    ASSERT_TRUE(r >= 0.0 && r < 1.0 && !std::signbit(r)) << x << " gives " << r;
  }
}

TEST(ReconstructedOscillator, ConstructionSanitisesRateAndPhase) {
  const KernelTablesHandle k = testfix::handle_at(SimdLevel::Scalar);
  struct Case {
    float rate;
    double phase;
    float rate_out;
    double phase_out;
  };
  // Finite rates are clamped to 8000 through 1536000, whereas a non-finite rate becomes 48000
  // instead of the nearer bound. A non-finite phase becomes 0 and a finite one is wrapped: -0.25
  // gives 0.75 and 3.5 gives 0.5.
  const Case cases[] = {{0.0f, -0.25, 8000.0f, 0.75},         {static_cast<float>(kInf), kInf, 48000.0f, 0.0},
                        {std::nanf(""), std::nan(""), 48000.0f, 0.0}, {2e6f, 3.5, 1536000.0f, 0.5},
                        {44100.0f, 0.0, 44100.0f, 0.0},
                        // -1e-20 + 1 rounds to 1: the phase must still land in [0, 1).
                        {44100.0f, -1e-20, 44100.0f, 0.0}};
  for (const Case& c : cases) {
    const ReconstructedOscillator osc = ReconstructedOscillator::make(k, c.rate, c.phase);
    EXPECT_EQ(osc.rate(), c.rate_out) << c.rate;
    EXPECT_EQ(osc.phase(), c.phase_out) << c.phase;
    // Construction leaves the history unprimed, because it needs the controls of the first
    // rendered sample.
    EXPECT_FALSE(osc.primed());
  }
}

TEST(ReconstructedOscillator, FirstSamplePrimesTheHistoryAndControlsAreSanitised) {
  const KernelTablesHandle k = testfix::handle_at(SimdLevel::Scalar);
  struct Case {
    FmSampleControls in;
    double frequency, modulation, amplitude, position;
  };
  // Non-finite controls take defaults and finite ones are clamped, so -kInf as modulation gives 0
  // while 1e9 gives the bound 6.4e7. The frequency bound of 21600 is 0.45 x 48000, applied with
  // either sign.
  const Case cases[] = {
      {{std::nan(""), std::nan(""), std::nan(""), std::nan("")}, 440.0, 0.0, 1.0, 0.0},
      {{1e9, 1e9, 10.0, 2.0}, 21600.0, 6.4e7, 4.0, 1.0},
      {{-1e9, -kInf, -1.0, -1.0}, -21600.0, 0.0, 0.0, 0.0},
      {{1000.0, 0.5, 0.5, 0.25}, 1000.0, 0.5, 0.5, 0.25},
  };
  for (const Case& c : cases) {
    ReconstructedOscillator osc = ReconstructedOscillator::make(k, 48000.0f, 0.1);
    osc.render_sample(c.in);
    ASSERT_TRUE(osc.primed());
    const double increment = c.frequency / 48000.0;
    // Entry 19 is the newest and starts at the phase given to make; entry 0 lies 19 increments
    // earlier. At 1000 Hz the increment is 1/48, so entry 0 starts at 0.1 - 19/48, about -0.2958,
    // which wraps to about 0.7042. The comparison is exact, so the source must round in the same
    // way as this expression.
    for (std::size_t i = 0; i < 20; ++i) {
      const PhaseHistoryEntry& e = osc.history()[i];
      EXPECT_EQ(e.frequency_hz, c.frequency);
      EXPECT_EQ(e.phase_modulation, c.modulation);
      EXPECT_EQ(e.amplitude, c.amplitude);
      EXPECT_EQ(e.table_position, c.position);
      EXPECT_EQ(e.increment, increment);
      // As if it had run at this frequency for the 19 samples before.
      EXPECT_EQ(e.start_phase, wrap_unit(-static_cast<double>(19 - i) * increment + 0.1)) << i;
    }
  }
  // A negative frequency runs backwards and wraps below 0.
  ReconstructedOscillator back = ReconstructedOscillator::make(k, 48000.0f, 0.0);
  // One step of -4800 / 48000 is -0.1, and phase() reports the value after that step, hence 0.9.
  back.render_sample({-4800.0, 0.0, 1.0, 0.0});
  EXPECT_NEAR(back.phase(), 0.9, 1e-15);
  // The binary32 form clamps before widening: the clamped value is a float.
  ReconstructedOscillator narrow = ReconstructedOscillator::make(k, 44100.0f, 0.0);
  // The binary32 controls list the modulation first and the frequency second, while the binary64
  // controls start with the frequency. Swapping the two orders still compiles, so check the braces
  // when editing these calls.
  narrow.render_sample32({0.0, 1e9f, 1.0f, 0.0f});
  EXPECT_EQ(narrow.history()[19].frequency_hz, static_cast<double>(0.45f * 44100.0f));
  // The history is already primed here, so this call shows that later samples are sanitised too:
  // NaN frequency gives 440, NaN amplitude gives 1 and position 3 is clamped to 1. Slot 19 again
  // holds the newest entry.
  narrow.render_sample32({0.0, std::nanf(""), std::nanf(""), 3.0f});
  EXPECT_EQ(narrow.history()[19].frequency_hz, 440.0);
  EXPECT_EQ(narrow.history()[19].amplitude, 1.0);
  EXPECT_EQ(narrow.history()[19].table_position, 1.0);
}

// Least-squares fit of a sine at a known frequency (plus DC); returns the
// amplitude and the RMS of what remains.
struct Fit {
  double amplitude, residual_rms;
};
// Builds the normal equations for the columns sine, cosine and constant, so the caller need not
// know the phase of the output. The frequency f is in cycles per sample. It must not be 0 or 0.5,
// where the sine column vanishes and the determinant with it, and y must not be empty.
Fit fit_sine(const std::vector<double>& y, double f) {
  double s[3][3] = {}, b[3] = {};
  for (std::size_t n = 0; n < y.size(); ++n) {
    const double v[3] = {std::sin(2 * M_PI * f * n), std::cos(2 * M_PI * f * n), 1.0};
    for (int i = 0; i < 3; ++i) {
      b[i] += v[i] * y[n];
      for (int j = 0; j < 3; ++j) s[i][j] += v[i] * v[j];
    }
  }
  // Cramer's rule on the 3 x 3 normal equations.
  const auto det = [](double m[3][3]) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  };
  double x[3];
  const double d = det(s);
  // Column c of the matrix is replaced by the right-hand side, and the quotient of determinants is
  // coefficient c: sine, cosine, then DC.
  for (int c = 0; c < 3; ++c) {
    double m[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) m[i][j] = j == c ? b[i] : s[i][j];
    x[c] = det(m) / d;
  }
  // The residual is what the three columns cannot explain, so it gathers harmonics, aliases and
  // noise together. DC is part of the fit and does not count as residual.
  double r = 0.0;
  for (std::size_t n = 0; n < y.size(); ++n) {
    const double e = y[n] - (x[0] * std::sin(2 * M_PI * f * n) + x[1] * std::cos(2 * M_PI * f * n) + x[2]);
    r += e * e;
  }
  // The hypotenuse of the sine and cosine coefficients is the peak amplitude, independent of
  // phase, whereas the second value is an RMS. A caller comparing the two has to allow for the
  // factor of sqrt(2).
  return {std::hypot(x[0], x[1]), std::sqrt(r / static_cast<double>(y.size()))};
}

TEST(ReconstructedOscillator, SineAtFourTenthsOfTheRateHasNoSpurAboveMinus95Decibels) {
  for (SimdLevel level : testfix::kLevels) {
    if (!testfix::host_runs(level, true)) continue;
    ReconstructedOscillator osc = ReconstructedOscillator::make(testfix::handle_at(level), 48000.0f, 0.0);
    std::vector<double> y;
    // Samples 200 to 4199 are kept, exactly 4000, so push_back does not reallocate while the
    // counter below is alive.
    y.reserve(4000);
    testing::AudioPathCounter counter;
    for (int n = 0; n < 4200; ++n) {
      const double v = osc.render_sample({0.4 * 48000.0, 0.0, 1.0, 0.0});
      // The first 200 outputs are dropped so that the start-up transient stays out of the fit; the
      // output lags its controls by about 55.5 samples.
      if (n >= 200) y.push_back(v);
    }
    EXPECT_TRUE(counter.clean()) << counter.describe();
    const Fit fit = fit_sine(y, 0.4);
    // A sine of peak A has RMS A / sqrt(2), so this is a ratio of RMS values. The residual holds
    // everything except the tone, so its total being under -95 dB, a ratio of about 1.8e-5, also
    // bounds a single spur.
    const double spur_db = 20.0 * std::log10(fit.residual_rms * std::sqrt(2.0) / fit.amplitude);
    std::printf("reconstructed sine at 0.4 x rate, form %d: amplitude %.9f, everything else %.1f dB\n",
                static_cast<int>(level), fit.amplitude, spur_db);
    EXPECT_LT(spur_db, -95.0);
    // 0.4 x rate lies near the lowpass edge (0.435): about 0.08 dB of droop.
    EXPECT_NEAR(fit.amplitude, 1.0, 0.02);
  }
}

TEST(ReconstructedOscillator, OutputLagsTheControlsByAFixedDelay) {
  // A step of the amplitude on a held sine peak (phase 0.25, frequency 0):
  // the output crosses half the step this many samples later.
  ReconstructedOscillator osc = ReconstructedOscillator::make(testfix::handle_at(SimdLevel::Scalar), 48000.0f, 0.25);
  std::vector<double> y;
  // With frequency 0 and phase 0.25 the sine stays at 1, so the output is the amplitude control
  // seen through the filters. The step comes at sample 50.
  for (int n = 0; n < 200; ++n) y.push_back(osc.render_sample({0.0, 0.0, n < 50 ? 0.0 : 1.0, 0.0}));
  int cross = -1;
  for (int n = 1; n < 200 && cross < 0; ++n)
    if (y[n - 1] < 0.5 && y[n] >= 0.5) cross = n;
  // Interpolates linearly between the two samples around the crossing to get a fraction of a
  // sample. A crossing midway between samples 105 and 106 has cross = 106 and fraction = 0.5, so
  // the lag is 106 - 1 + 0.5 - 50 = 55.5.
  const double fraction = (0.5 - y[cross - 1]) / (y[cross] - y[cross - 1]);
  const double lag = cross - 1 + fraction - 50.0;
  std::printf("reconstructed source: output lags its controls by %.3f samples\n", lag);
  RecordProperty("lag_samples", std::to_string(lag));
  // 9.5 samples of history plus the decimator's (measured 55.5 in all).
  EXPECT_NEAR(lag, 55.5, 0.01);
  // By 149 samples after the step the output has settled, which checks that the path has unit gain
  // for a constant.
  EXPECT_NEAR(y[199], 1.0, 1e-9);
}

TEST(ReconstructedOscillator, EveryFormRendersTheScalarBits) {
  std::mt19937_64 r(41);
  std::uniform_real_distribution<double> f(-20000.0, 20000.0), pm(-20.0, 20.0), a(0.0, 2.0);
  std::vector<FmSampleControls> controls(3000);
  // A quarter of the samples take a random frequency, a third a random modulation and half a
  // random amplitude; the others hold fixed values, so steady and moving controls mix. Braced
  // initialisers evaluate from left to right, so the draws from r keep a defined order.
  for (auto& c : controls) c = {r() % 4 ? 3000.0 : f(r), r() % 3 ? 0.0 : pm(r), r() % 2 ? 1.0 : a(r), 0.0};
  ReconstructedOscillator ref = ReconstructedOscillator::make(testfix::handle_at(SimdLevel::Scalar), 48000.0f, 0.3);
  std::vector<double> expected;
  // The scalar form is rendered once and serves as reference for each level. The sources run on
  // without a reset, so a difference in carried state can also show up in later samples.
  for (const auto& c : controls) expected.push_back(ref.render_sample(c));
  for (SimdLevel level : testfix::kLevels) {
    if (!testfix::host_runs(level, true)) continue;
    ReconstructedOscillator osc = ReconstructedOscillator::make(testfix::handle_at(level), 48000.0f, 0.3);
    for (std::size_t n = 0; n < controls.size(); ++n)
      ASSERT_EQ(bits(osc.render_sample(controls[n])), bits(expected[n])) << static_cast<int>(level) << " " << n;
  }
}

TEST(ReconstructedOscillator, HoldsTwoCountedReferencesToTheKernelBacking) {
  dsp::SynthesisMemoryBudget budget({1 << 20, 4});
  const KernelTablesBacking backing = new_kernel_tables(*budget.reserve(38592, 1));
  const KernelTablesHandle handle(backing.clone());
  // One reference belongs to backing itself and one to the clone inside handle.
  EXPECT_EQ(backing.strong_count(), 2u);
  {
    ReconstructedOscillator osc = ReconstructedOscillator::make(handle, 48000.0f, 0.0);
    // The oscillator adds two references, 2 + 2 = 4, and copying it adds two more, 6. The copy
    // shares the tables, as the address check below shows, and leaving the scope must give all
    // four back.
    EXPECT_EQ(backing.strong_count(), 4u);
    const ReconstructedOscillator twin = osc;
    EXPECT_EQ(backing.strong_count(), 6u);
    EXPECT_EQ(&twin.kernels(), &backing.payload());
  }
  EXPECT_EQ(backing.strong_count(), 2u);
}

TEST(ReconstructedOscillator, CopyAndRestart) {
  const KernelTablesHandle k = testfix::handle_at(SimdLevel::Scalar);
  ReconstructedOscillator a = ReconstructedOscillator::make(k, 48000.0f, 0.0);
  ReconstructedOscillator b = ReconstructedOscillator::make(k, 48000.0f, 0.5);
  // Controls that move on each step fill the history of a with differing entries, so a copy that
  // missed part of the state would show in the comparison. Meanwhile b has not rendered and starts
  // from another phase.
  for (int n = 0; n < 100; ++n) a.render_sample({300.0 + n, 0.1 * n, 1.0, 0.0});
  testing::AudioPathCounter counter;
  // The copy and the restart both happen while the counter is alive, so they are held to the same
  // conditions as rendering.
  b.copy_state_from(a);
  for (int n = 0; n < 100; ++n) {
    const FmSampleControls c{700.0, std::sin(0.1 * n), 0.5, 0.0};
    ASSERT_EQ(bits(a.render_sample(c)), bits(b.render_sample(c))) << n;
  }
  // The new phase is wrapped as in construction, -0.25 to 0.75, and the primed flag drops, so the
  // next sample fills the history afresh.
  b.restart(-0.25);
  EXPECT_TRUE(counter.clean()) << counter.describe();
  EXPECT_EQ(b.phase(), 0.75);
  EXPECT_FALSE(b.primed());
  // A restarted source renders as a fresh one from that phase.
  ReconstructedOscillator c = ReconstructedOscillator::make(k, 48000.0f, 0.75);
  // Equality from the first sample on means that restart must clear the decimator as well; old
  // samples left in its rings would leak into these outputs.
  for (int n = 0; n < 50; ++n) ASSERT_EQ(bits(b.render_sample({500.0, 0.0, 1.0, 0.0})), bits(c.render_sample({500.0, 0.0, 1.0, 0.0})));
}

// Slot 0 is the frequency ratio, slot 3 the level and slot 4 the modulation index, in the order
// the node reads them. The remaining slots stay 0 in these tests.
std::vector<float> fm_controls(float level = 1.0f, float index = 1.0f) { return {1, 0, 0, level, index, 0, 0}; }

TEST(FmOperatorNode, LegacyPointLaw) {
  const KernelTablesHandle k = testfix::handle_at(SimdLevel::Scalar);
  // The legacy law runs without kernel tables, so a null handle is accepted here.
  FmOperatorNode node = FmOperatorNode::make(PhaseSourceLaw::LegacyPoint, nullptr, 48000.0f, 0.0f);
  const std::vector<float> ctl = fm_controls(0.5f, 0.0f);
  // Index 0: a pure sine of the old phase times the level.
  const float in[4] = {1200.0f, 0.0f, 0.0f, 0.7f};
  double phase = 0.0;
  for (int n = 0; n < 10; ++n) {
    // The sine is taken in binary64, narrowed, and then multiplied by the level in binary32. The
    // comparison is exact, so doing the product in binary64 could change the last bit. The phase
    // advances after the output; ten steps of 0.025 reach 0.25, so this reference needs no wrap.
    const float expected = static_cast<float>(std::sin(phase * 6.283185307179586)) * 0.5f;
    EXPECT_EQ(node.render_sample(in, ctl), expected) << n;
    phase += 1200.0 / 48000.0;
  }
  // Above 0.45 x rate the frequency is clamped; a negative one wraps below 1.
  FmOperatorNode fast = FmOperatorNode::make(PhaseSourceLaw::LegacyPoint, nullptr, 48000.0f, 0.0f);
  const float high[4] = {1e6f, 0.0f, 0.0f, 0.0f};
  fast.render_sample(high, ctl);
  // The bound is formed in binary32 and widened before the division by the rate, and the expected
  // value repeats that order.
  EXPECT_EQ(fast.phase(), static_cast<double>(0.45f * 48000.0f) / 48000.0);
  FmOperatorNode back = FmOperatorNode::make(PhaseSourceLaw::LegacyPoint, nullptr, 48000.0f, 0.0f);
  const float low[4] = {-4800.0f, 0.0f, 0.0f, 0.0f};
  back.render_sample(low, ctl);
  EXPECT_NEAR(back.phase(), 0.9, 1e-15);
  // A step landing exactly on 1 wraps to 0.
  FmOperatorNode edge = FmOperatorNode::make(PhaseSourceLaw::LegacyPoint, nullptr, 48000.0f, 0.5f);
  const float half_rate[4] = {-24000.0f, 0.0f, 0.0f, 0.0f};
  const std::vector<float> ratio = {-1, 0, 0, 1, 0, 0, 0};
  // The ratio of -1 turns -24000 into +24000, so the clamp is seen to act after the ratio.
  edge.render_sample(half_rate, ratio);  // frequency +24000 clamped to 21600
  // Replaces the phase left by the previous step, so the next one adds 12000 / 48000 = 0.25 to
  // exactly 0.75 and lands on 1.
  edge.set_start_phase(0.75);
  const float quarter[4] = {12000.0f, 0.0f, 0.0f, 0.0f};
  edge.render_sample(quarter, ctl);
  EXPECT_EQ(edge.phase(), 0.0);
  // The modulation index scales the modulator into radians.
  FmOperatorNode mod = FmOperatorNode::make(PhaseSourceLaw::LegacyPoint, nullptr, 48000.0f, 0.0f);
  const float m[4] = {0.0f, 0.0f, 0.0f, 0.5f};
  // Index 2 times modulator 0.5 is 1 radian, added to a phase of 0 at level 1, hence sin(1).
  EXPECT_EQ(mod.render_sample(m, fm_controls(1.0f, 2.0f)), static_cast<float>(std::sin(1.0)));
}

TEST(FmOperatorNode, Reconstructed20LawRendersTheReconstructedSource) {
  const KernelTablesHandle k = testfix::handle_at(SimdLevel::Scalar);
  FmOperatorNode node = FmOperatorNode::make(PhaseSourceLaw::Reconstructed20, &k, 48000.0f, 0.25f);
  ReconstructedOscillator ref = ReconstructedOscillator::make(k, 48000.0f, 0.25);
  const std::vector<float> ctl = fm_controls(0.8f, 3.0f);
  testing::AudioPathCounter counter;
  for (int n = 0; n < 200; ++n) {
    const float in[4] = {440.0f, 0.0f, 1.0f, static_cast<float>(std::sin(0.05 * n))};
    // The third input of 1 raises the 440 of the first to 441, which is the frequency the
    // reference source has to be given.
    const float f = 441.0f;
    const double modulation = 3.0 * static_cast<double>(in[3]);
    // The level goes into the source as its amplitude and is not multiplied onto the output, so it
    // passes through the history and the filters with the other controls. The product of index and
    // modulator is formed in binary64, and the output is narrowed last.
    ASSERT_EQ(node.render_sample(in, ctl), static_cast<float>(ref.render_sample32({modulation, f, 0.8f, 0.0f}))) << n;
  }
  EXPECT_TRUE(counter.clean()) << counter.describe();
  // Copying A into B: both render the same from then on.
  FmOperatorNode twin = FmOperatorNode::make(PhaseSourceLaw::Reconstructed20, &k, 48000.0f, 0.0f);
  twin.copy_from(node);
  const float in[4] = {330.0f, 2.0f, 0.0f, 0.1f};
  for (int n = 0; n < 100; ++n) ASSERT_EQ(bits(node.render_sample(in, ctl)), bits(twin.render_sample(in, ctl)));
  // A non-finite start phase becomes 0, and setting the phase also restarts the inner source, so
  // its history is primed anew.
  twin.set_start_phase(std::nan(""));
  EXPECT_EQ(twin.phase(), 0.0);
  EXPECT_FALSE(twin.reconstructed()->primed());
}

TEST(FmOperatorNodeDeathTest, LawsAndPlansTheCompilerGuarantees) {
  const KernelTablesHandle k = testfix::handle_at(SimdLevel::Scalar);
  // Moment20 is refused even with valid tables, while Reconstructed20 is refused when its handle
  // is null. EXPECT_DEATH runs each statement in a child process and matches the text against its
  // stderr, so a change of wording breaks the test.
  EXPECT_DEATH(FmOperatorNode::make(PhaseSourceLaw::Moment20, &k, 48000.0f, 0.0f),
               "compiler restricts Moment20 to wavetables");
  EXPECT_DEATH(FmOperatorNode::make(PhaseSourceLaw::Reconstructed20, nullptr, 48000.0f, 0.0f),
               "prepared reconstructed phase source plan");
  FmOperatorNode legacy = FmOperatorNode::make(PhaseSourceLaw::LegacyPoint, nullptr, 48000.0f, 0.0f);
  FmOperatorNode recon = FmOperatorNode::make(PhaseSourceLaw::Reconstructed20, &k, 48000.0f, 0.0f);
  // State may be copied between nodes of the same law; a mismatch aborts instead of converting.
  // The child process takes the abort, so both nodes survive here.
  EXPECT_DEATH(legacy.copy_from(recon), "internal error: entered unreachable code: checkpoint construction source law");
}

TEST(Fm64Node, BothLawsInBinary64) {
  const KernelTablesHandle k = testfix::handle_at(SimdLevel::Scalar);
  const std::vector<double> params = {1, 0, 0, 0.5, 2, 0, 0};
  // Legacy point: level × sin(modulation + old phase × 2π), the level applied here.
  Fm64Node legacy = Fm64Node::make(PhaseSourceLaw::LegacyPoint, nullptr, 48000.0f, std::nan(""));
  EXPECT_EQ(legacy.phase(), 0.0);
  const double in[4] = {1000.0, 0.0, 0.0, 0.25};
  double phase = 0.0;
  for (int n = 0; n < 8; ++n) {
    // Index 2 times modulator 0.25 gives the 0.5 radians. Unlike the binary32 node, nothing is
    // narrowed, so level and sine are multiplied in binary64.
    EXPECT_EQ(legacy.render_sample(in, params), 0.5 * std::sin(0.5 + phase * 6.283185307179586)) << n;
    phase += 1000.0 / 48000.0;
  }
  // Non-finite and huge frequencies: 440 and the binary64 bound 0.45 × rate.
  Fm64Node clamp = Fm64Node::make(PhaseSourceLaw::LegacyPoint, nullptr, 48000.0f, 0.0);
  const double huge[4] = {1e12, 0.0, 0.0, 0.0};
  clamp.render_sample(huge, params);
  EXPECT_EQ(clamp.phase(), 0.45 * 48000.0 / 48000.0);
  const double nan_in[4] = {std::nan(""), 0.0, 0.0, 0.0};
  Fm64Node nan = Fm64Node::make(PhaseSourceLaw::LegacyPoint, nullptr, 48000.0f, 0.0);
  nan.render_sample(nan_in, params);
  EXPECT_EQ(nan.phase(), 440.0 / 48000.0);
  // Reconstructed20: the binary64 control form of the source.
  Fm64Node recon = Fm64Node::make(PhaseSourceLaw::Reconstructed20, &k, 48000.0f, 0.125);
  ReconstructedOscillator ref = ReconstructedOscillator::make(k, 48000.0f, 0.125);
  for (int n = 0; n < 100; ++n) {
    const double x[4] = {700.0, 0.0, 0.0, std::sin(0.2 * n)};
    // Level 0.5 becomes the amplitude of the source, and the sine input is doubled by index 2
    // before it is passed as modulation.
    ASSERT_EQ(bits(recon.render_sample(x, params)), bits(ref.render_sample({700.0, x[3] * 2.0, 0.5, 0.0}))) << n;
  }
  Fm64Node twin = Fm64Node::make(PhaseSourceLaw::Reconstructed20, &k, 48000.0f, 0.0);
  twin.copy_state(recon);
  for (int n = 0; n < 50; ++n) ASSERT_EQ(bits(twin.render_sample(in, params)), bits(recon.render_sample(in, params)));
  EXPECT_DEATH(Fm64Node::make(PhaseSourceLaw::Moment20, &k, 48000.0f, 0.0), "native FM does not grant Moment20");
  EXPECT_DEATH(Fm64Node::make(PhaseSourceLaw::Reconstructed20, nullptr, 48000.0f, 0.0),
               "prepared native FM reconstruction plan");
  // As in the binary32 node, a copy across laws aborts, but with a message of its own.
  EXPECT_DEATH(legacy.copy_state(recon), "checkpoint program binds native FM source law");
}

TEST(PhaseMixtureRecords, DebugTexts) {
  PhaseMixtureIntegrationError e;
  e.failure = PhaseMixtureFailure::DepthLimit;
  e.interval_index = 7;
  e.begin = 0.25;
  e.end = 0.5;
  e.work.candidate_panels = 3;
  // 2^40 needs more than 32 bits, so its printed value shows that the counter is neither stored
  // nor formatted in a narrower type. The other two nonzero counters sit at the two ends of the
  // text.
  e.work.zero_components = 1ull << 40;
  e.work.reader_moment_fallbacks = 9;
  const std::string work =
      "PhaseMixtureWork { candidate_panels: 3, stable_panels: 0, boundary_panels: 0, component_attempts: 0, "
      "taylor_preparation_failures: 0, taylor_preflight_refinements: 0, taylor_completion_attempts: 0, "
      "taylor_completion_failures: 0, reader_hull_calls: 0, boundary_admitted_panels: 0, zero_components: "
      "1099511627776, affine_attempts: 0, affine_component_attempts: 0, affine_admitted_intervals: 0, "
      "affine_harmonics: 0, affine_series_terms: 0, reader_affine_attempts: 0, reader_cell_pieces: 0, "
      "reader_cell_boundaries: 0, reader_affine_admitted_intervals: 0, reader_polynomial_attempts: 0, "
      "reader_polynomial_component_evaluations: 0, reader_polynomial_radius_evaluations: 0, "
      "reader_polynomial_admitted_panels: 0, reader_polynomial_fallbacks: 0, derivative_anchor_builds: 0, "
      "derivative_anchor_shifts: 0, derivative_anchor_completion_attempts: 0, derivative_anchor_fallbacks: 0, "
      "reader_moment_blocks: 0, reader_moment_cells: 0, reader_moment_fallbacks: 9 }";
  EXPECT_EQ(debug_form(e), "PhaseMixtureIntegrationError { failure: DepthLimit, interval_index: 7, begin: 0.25, end: "
                           "0.5, work: " + work + " }");
  // Whole numbers must print with a trailing .0, which many default number formats drop.
  e.begin = 0.0, e.end = 1.0;
  EXPECT_NE(debug_form(e).find("begin: 0.0, end: 1.0,"), std::string::npos);
  const char* failures[] = {"InvalidInterval", "InvalidTrajectory", "NonfiniteEnclosure", "WorkBudgetExceeded",
                            "ComponentBudgetExceeded", "BoundaryBudgetExceeded", "DepthLimit", "PrecisionFloor",
                            "AccuracyNotMet"};
  // Casting 0 to 8 ties each name to its numeric value, so inserting or reordering enumerators
  // fails here even if the names themselves are right.
  for (std::uint8_t i = 0; i < 9; ++i) EXPECT_EQ(debug_name(static_cast<PhaseMixtureFailure>(i)), failures[i]);
  EXPECT_EQ(debug_form(PhaseReturnFailure{PhaseReturnStage::Halfband3, 12}),
            "PhaseReturnFailure { stage: Halfband3, lane: 12 }");
  EXPECT_EQ(debug_form(PhaseReturnFailure{PhaseReturnStage::FinalReturn, 0}),
            "PhaseReturnFailure { stage: FinalReturn, lane: 0 }");
  EXPECT_EQ(debug_form(InternalPhaseTicks{42}), "InternalPhaseTicks(42)");
  // Pins the limits of a default-constructed budget, which callers get when they set nothing.
  const PhaseMixtureBudget budget;
  EXPECT_EQ(budget.accuracy_target, 3.75e-7);
  EXPECT_EQ(budget.candidate_panel_budget, 16384u);
  EXPECT_EQ(budget.component_budget, 81920u);
}

}  // namespace
}  // namespace corvina::synth
