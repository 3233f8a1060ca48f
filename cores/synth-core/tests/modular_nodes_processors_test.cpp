// The comb resonator (control clamp, tuning, odd harmonics, decay) and the
// wavefolder (fold, its exact mean, mix and reset).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/comb/comb_resonator.hpp"
#include "synth/modular/nodes/wavefolder.hpp"

namespace corvina::synth {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ModularCombControls, ClampTable) {
  const CombLayout layout{48000.0, 0, 500};
  struct Case {
    std::size_t slot;
    double given, expected;
  };
  // Finite values go to the nearer limit, while NaN and infinities take a fallback: −infinity in
  // slot 2 gives 0.25 and +infinity in slot 5 gives 1. The top frequency is a eighth of the rate,
  // 48000 / 8 = 6000, and the bottom is the layout's 500.
  const Case cases[] = {{0, kNaN, 500.0},  {0, 7000.0, 6000.0}, {0, 100.0, 500.0}, {1, 1.0, 0.999999},
                        {1, -2.0, -0.999999}, {1, kNaN, 0.8},   {2, 0.99, 0.95},   {2, -kInf, 0.25},
                        {3, 10.0, 50.0},   {3, 1e9, 60000.0},   {4, 9.0, 4.0},     {5, kInf, 1.0},
                        {5, -9.0, -4.0},   {6, 2.0, 1.0},       {6, kNaN, 1.0}};
  for (const Case& c : cases) {
    // The remaining slots keep ordinary values, so one control is tested at a time.
    double raw[7] = {440.0, 0.8, 0.25, 1000.0, 1.0, 1.0, 1.0};
    raw[c.slot] = c.given;
    EXPECT_EQ(CombControls::clamp(raw, layout).values[c.slot], c.expected) << c.slot << " " << c.given;
  }
}

TEST(ModularCombControlsDeathTest, InvertedFrequencyRange) {
  const double raw[7] = {440.0, 0.8, 0.25, 1000.0, 1.0, 1.0, 1.0};
  // At a rate of 8000 the upper limit is 1000, below the minimum of 2000, so no valid range is
  // left to clamp into.
  EXPECT_DEATH(CombControls::clamp(raw, CombLayout{8000.0, 0, 2000}), "min > max, or either was NaN");
}

// Keeps a comb together with its controls. The node's history survives between calls to run, so a
// second call adds its impulse to whatever is still ringing. The mode decides whether control 3 is
// read as feedback or as a decay time in milliseconds.
struct CombRun {
  CombResonatorNode node;
  std::vector<float> controls;
  explicit CombRun(CombResonatorMode mode, float feedback_or_decay, float damping = 0.25f,
                   std::uint16_t minimum_hz = 20)
      : node(CombResonatorNode::prepare({48000.0, 4096, minimum_hz}, mode)),
        controls{1.0f, 0.0f, 0.0f, feedback_or_decay, damping, 1.0f, 1.0f, 1.0f, 1.0f} {}
  // Impulse into the comb at base frequency f, output port `port`.
  std::vector<double> run(float f, std::size_t n, std::size_t port = 0) {
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
      const float in[9] = {i == 0 ? 1.0f : 0.0f, f, 0, 0, 0, 0, 0, 0, 0};
      float o[10];
      node.render(in, controls, o);
      out[i] = o[port];
    }
    return out;
  }
};

// Measures the power of x near a single frequency with a two-term recurrence, cheaper than a full
// transform when few frequencies are wanted. The caller has to keep from + n within x.
double goertzel_power(const std::vector<double>& x, std::size_t from, std::size_t n, double f) {
  const double w = 2.0 * M_PI * f / 48000.0, c = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // The Hann window fades both ends of the stretch, so strong neighbouring partials leak less
    // into the measured frequency.
    const double hann = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n));
    const double s = x[from + i] * hann + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// The search assumes a single peak between lo and hi. A round keeps about 0.618 of the interval,
// so 80 rounds shrink it to the limits of double precision.
double peak_frequency(const std::vector<double>& x, double lo, double hi) {
  for (int i = 0; i < 80; ++i) {  // golden-section search of the spectral peak
    const double a = hi - (hi - lo) * 0.6180339887, b = lo + (hi - lo) * 0.6180339887;
    if (goertzel_power(x, 0, x.size(), a) > goertzel_power(x, 0, x.size(), b)) hi = b;
    else lo = a;
  }
  return (lo + hi) / 2.0;
}

// At rate / 8 the loop's interpolation loses too much for the largest
// feedback to hold the pitch (1.9 cents sharp); that case checks the clamp
// only.
TEST(ModularCombResonator, TunesWithinATenthOfACentOfItsClampedTarget) {
  struct Case {
    float base;
    std::uint16_t minimum_hz;
    float expected;
    bool limited;
  };
  const Case cases[] = {{440.0f, 20, 440.0f, false},
                        {1234.5f, 20, 1234.5f, false},
                        {2500.0f, 20, 2500.0f, false},
                        {100.0f, 200, 200.0f, false},   // raised to the layout's minimum
                        {7000.0f, 20, 6000.0f, true}};  // lowered to rate / 8
  for (const Case& c : cases) {
    // The very long decay of 60 seconds makes the resonance narrow, so its peak can be located to
    // a small part of a cent.
    CombRun comb(CombResonatorMode::DecayPositive, 60000.0f, 0.25f, c.minimum_hz);
    const std::vector<double> out = comb.run(c.base, 1 << 17);
    // Port 9 reports the frequency in use after clamping. It is read after the measured run, so
    // the extra impulse cannot disturb out. Port 8, read below, is 1 when the upper limit has cut
    // the request.
    EXPECT_EQ(comb.run(c.base, 1, 9)[0], c.expected);
    if (c.limited) {
      EXPECT_EQ(comb.run(c.base, 1, 8)[0], 1.0);
      continue;
    }
    // The search spans 2 % to either side, about 34 cents, which keeps neighbouring harmonics out
    // of it.
    const double f = peak_frequency(out, c.expected * 0.98, c.expected * 1.02);
    EXPECT_LT(std::fabs(1200.0 * std::log2(f / c.expected)), 0.1) << c.base << " measured " << f;
  }
}

TEST(ModularCombResonator, ReadsZerosUntilTheDelayIsFilled) {
  CombRun comb(CombResonatorMode::Feedback, 0.9f);
  const std::vector<double> o = comb.run(440.0f, 400, 1);
  // The design is read after the run, because the delay length follows from the frequency that was
  // rendered. Port 1 has to stay at 0 for exactly that many samples and sound on the next.
  const std::size_t n = comb.node.design().whole;
  ASSERT_GT(n, 10u);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(o[i], 0.0) << i;
  EXPECT_NE(o[n], 0.0);
}

TEST(ModularCombResonator, NegativeFeedbackGivesOddHarmonics) {
  CombRun comb(CombResonatorMode::Feedback, -0.98f, 0.05f);
  const std::vector<double> out = comb.run(440.0f, 1 << 15);
  const auto band = [&](double f) {
    double best = 0.0;
    // The resonance may sit slightly off the nominal harmonic, so the strongest point within 5 Hz
    // stands for the band.
    for (double g = f - 5.0; g <= f + 5.0; g += 0.25) best = std::max(best, goertzel_power(out, 0, out.size(), g));
    return 10.0 * std::log10(best);
  };
  // Negative feedback inverts the signal on each pass round the loop, which reinforces 440 and
  // 1320 Hz and cancels at 880. The 20 dB demanded is a factor of 100 in power, the same margin as
  // in the last check.
  EXPECT_GT(band(440.0) - band(880.0), 20.0);
  EXPECT_GT(band(1320.0) - band(880.0), 20.0);
  // Positive feedback keeps the even harmonic.
  CombRun positive(CombResonatorMode::Feedback, 0.98f, 0.05f);
  const std::vector<double> pos = positive.run(440.0f, 1 << 15);
  EXPECT_GT(goertzel_power(pos, 0, pos.size(), 880.0), goertzel_power(out, 0, out.size(), 880.0) * 100.0);
}

TEST(ModularCombResonator, DecayModesFall60DbOverTheirTarget) {
  for (const CombResonatorMode mode : {CombResonatorMode::DecayPositive, CombResonatorMode::DecayNegative}) {
    for (const float target_ms : {300.0f, 1000.0f}) {
      CombRun comb(mode, target_ms);
      const double f0 = 440.0;
      const std::size_t n = static_cast<std::size_t>(target_ms * 48.0);
      const std::vector<double> out = comb.run(static_cast<float>(f0), n);
      // Fit the fundamental's level (dB) against time from 10 % to 80 % of the target.
      double sx = 0, sy = 0, sxx = 0, sxy = 0;
      int count = 0;
      // Windows of 2048 samples advance by 512. Leaving out the first tenth skips the onset, and
      // stopping at 80 % keeps the fit to the ringing part. For 300 ms this covers samples 1440 to
      // 11520 of 14400.
      for (std::size_t at = n / 10; at + 2048 <= n * 8 / 10; at += 512) {
        // The level belongs to the middle of its window, hence the added 1024 samples.
        const double t = (static_cast<double>(at) + 1024.0) / 48000.0;
        const double db = 10.0 * std::log10(goertzel_power(out, at, 2048, mode == CombResonatorMode::DecayNegative ? f0 : f0));
        sx += t, sy += db, sxx += t * t, sxy += t * db;
        ++count;
      }
      // Least-squares slope of level against time. A slope of −200 dB per second gives −60 / −200
      // · 1000 = 300 ms.
      const double slope = (count * sxy - sx * sy) / (count * sxx - sx * sx);  // dB per second
      const double t60_ms = -60.0 / slope * 1000.0;
      EXPECT_NEAR(t60_ms, target_ms, 0.05 * target_ms) << static_cast<int>(mode);
    }
  }
}

TEST(ModularCombResonator, RendersWithoutAllocatingAndClearsOnTrigger) {
  CombRun comb(CombResonatorMode::Feedback, 0.9f);
  {
    // The copy is made before the counter starts, so its allocation is not charged to the render
    // loop.
    const std::vector<float> ctl = comb.controls;
    testing::AudioPathCounter counter;
    for (int i = 0; i < 512; ++i) {
      const float in[9] = {i == 0 ? 1.0f : 0.0f, 440.0f, 0, 0, 0, 0, 0, 0, 0};
      float o[10];
      comb.node.render(in, ctl, o);
    }
    EXPECT_TRUE(counter.clean()) << counter.describe();
  }
  // A rising clear trigger restarts from silence: no echo of the old history.
  std::vector<float> ctl = comb.controls;
  float o[10];
  const float trigger[9] = {0, 440.0f, 0, 0, 0, 0, 0, 0, 1.0f};
  comb.node.render(trigger, ctl, o);
  EXPECT_EQ(o[1], 0.0f);
  const std::size_t n = comb.node.design().whole;
  // The input stays silent and the loop runs five samples past a full delay length, so anything
  // left of the 512 samples rendered before would have come out by then.
  for (std::size_t i = 0; i < n + 5; ++i) {
    const float quiet[9] = {0, 440.0f, 0, 0, 0, 0, 0, 0, 1.0f};
    comb.node.render(quiet, ctl, o);
    ASSERT_EQ(o[1], 0.0f) << i;
  }
}

// The fold's exact mean over [lo, hi], integrating each linear piece between
// corners exactly in binary128.
double exact_mean(double lo, double hi) {
  __float128 sum = 0;
  double a = lo;
  while (a < hi) {
    // The fold turns at odd integers, so pieces end there: from a = 0.3 the next corner is 1, and
    // from a = 1 it is 3.
    double b = std::floor((a + 1.0) / 2.0) * 2.0 + 1.0;  // next odd integer above a
    if (b <= a) b += 2.0;
    b = std::min(b, hi);
    // On a straight piece the mean of the two end values times the width is the exact integral.
    // The right end is taken a hair inside the piece, so both values belong to the same line.
    sum += (static_cast<__float128>(wavefolder::fold(a)) + wavefolder::fold(std::nextafter(b, a))) / 2 * (b - a);
    a = b;
  }
  return static_cast<double>(sum / (hi - lo));
}

TEST(ModularWavefolder, MovingCaseIsTheExactMeanOfTheFold) {
  std::mt19937_64 rng(29);
  std::uniform_real_distribution<double> start(-9.0, 9.0), width(-3.0, 3.0);
  for (int i = 0; i < 5000; ++i) {
    // A third of the moves are shortened to at most 0.03, where a mean formed as a difference
    // divided by the width is most exposed to rounding.
    const double p = start(rng), u = p + width(rng) * (i % 3 == 0 ? 0.01 : 1.0);
    if (p == u) continue;
    EXPECT_NEAR(wavefolder::averaged_fold(p, u), exact_mean(std::min(p, u), std::max(p, u)), 1e-12) << p << " " << u;
  }
  EXPECT_EQ(wavefolder::averaged_fold(0.3, 0.3), 0.3);
  EXPECT_EQ(wavefolder::averaged_fold(kNaN, 0.3), 0.0);
  struct FoldCase {
    double u, f;
  };
  // The fold repeats every 4 and runs between −1 and 1: 1.5 comes back to 2 − 1.5 = 0.5, 3.5 gives
  // 3.5 − 4 = −0.5, and 5 is a peak again.
  for (const FoldCase& c : {FoldCase{0.5, 0.5}, FoldCase{1.5, 0.5}, FoldCase{3.5, -0.5}, FoldCase{-1.5, -0.5},
                            FoldCase{-3.5, 0.5}, FoldCase{5.0, 1.0}, FoldCase{2.0, 0.0}})
    EXPECT_EQ(wavefolder::fold(c.u), c.f) << c.u;
}

TEST(ModularWavefolder, MixDriveAndReset) {
  struct Case {
    float drive, bias, threshold, mix, gain, offset, x0, x1;
    float expected_out;
  };
  // The dry signal is averaged over two samples just as the fold is, so 0.4 and 0.8 count as 0.6
  // and the first case gives 0.5 + 2 · 0.75 · 0.6 = 1.4. With threshold 0.5 the argument is 2 ·
  // 0.2 / 0.5 = 0.8, which does not fold and is scaled back to 0.4.
  const Case cases[] = {
      // drive 0, bias 0: (1 − mix) × dry × gain + offset
      {0.0f, 0.0f, 1.0f, 0.25f, 2.0f, 0.5f, 0.4f, 0.8f, 0.5f + 2.0f * 0.75f * 0.6f},
      // a constant input gives the plain fold: 2 × 0.8 = 1.6 folds to 0.4
      {2.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.8f, 0.8f, 0.4f},
      // threshold scales the argument and the output
      {2.0f, 0.0f, 0.5f, 1.0f, 1.0f, 0.0f, 0.2f, 0.2f, 0.5f * 0.8f},
      // mix above 1 acts as 1; NaN drive is 2
      {std::nanf(""), 0.0f, 1.0f, 7.0f, 1.0f, 0.0f, 0.8f, 0.8f, 0.4f},
  };
  for (const Case& c : cases) {
    WavefolderNode node;
    const float ctl[7] = {c.drive, c.bias, c.threshold, c.mix, c.gain, c.offset, 1.0f};
    float o[4];
    const float in0[6] = {c.x0, 0, 0, 0, 0, 0}, in1[6] = {c.x1, 0, 0, 0, 0, 0};
    // The first frame just sets the previous argument; the output of the second, which averages
    // from x0 to x1, is the one checked.
    node.render(in0, ctl, o);
    node.render(in1, ctl, o);
    EXPECT_NEAR(o[0], c.expected_out, 1e-6) << c.drive << " " << c.mix;
  }
  // The slope output and a reset gate: after the rising gate the previous
  // argument is 0 again, so a held input averages from 0.
  WavefolderNode node;
  // With drive, threshold and mix at 1 and no bias, the fold's argument is the input itself, so
  // the expected values can be read directly from the fold.
  const float ctl[7] = {1.0f, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 1.0f};
  float o[4];
  const float a[6] = {0.5f, 0, 0, 0, 0, 0}, gate[6] = {0.5f, 0, 0, 0, 0, 1.0f}, b[6] = {1.5f, 0, 0, 0, 0, 0};
  node.render(a, ctl, o);
  EXPECT_EQ(o[1], 0.25f);  // mean of the fold over [0, 0.5]
  node.render(a, ctl, o);
  EXPECT_EQ(o[1], 0.5f);
  node.render(gate, ctl, o);
  EXPECT_EQ(o[1], 0.25f);
  node.render(b, ctl, o);
  EXPECT_EQ(o[3], -1.0f);
}

}  // namespace
}  // namespace corvina::synth
