// Ladder filter: closed form and Newton paths, clamps, the slope blend,
// coefficient caching and the bounded state at runaway settings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "filter/ladder.hpp"

namespace corvina::filter {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Ladder, NewFilterStartsAtItsDefaults) {
  for (float rate : {std::numeric_limits<float>::quiet_NaN(), 1000.0f, 48000.0f, 4e6f}) {
    const LadderFilter f = LadderFilter::make(rate);
    // Of the rates tried, 1000 rises to 8000, 4e6 falls to 1536000 and NaN becomes 48000.
    const double r = std::isnan(rate) ? 48000.0 : std::clamp(static_cast<double>(rate), 8000.0, 1536000.0);
    EXPECT_EQ(f.rate, r);
    EXPECT_EQ(f.applied.tag, 0);
    EXPECT_EQ(f.applied.values[0], 1200.0);
    // The default resonance passes through binary32, so k is four times the float nearest 0.2 and
    // not exactly 0.8.
    EXPECT_EQ(f.k, 4.0 * static_cast<double>(0.2f));
    EXPECT_EQ(f.input_gain, 1.0);
    EXPECT_DOUBLE_EQ(f.g, std::tan(std::numbers::pi * std::fmin(1200.0, 0.45 * r) / r));
  }
}

TEST(Ladder, LinearLadderSettlesAtUnityWithoutIterating) {
  for (bool wide : {false, true}) {
    LadderFilter f = LadderFilter::make(48000.0f);
    if (wide) {
      LadderFilter64::update(f, 1000.0, 0.0, 0.0, 0.0, 0.0);
    } else {
      LadderFilter32::update(f, 1000.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    }
    LadderOutputs<double> last{};
    // A tenth of a second is about 600 time constants of a 1000 Hz pole, ample for four stages to
    // settle on the constant input.
    for (int i = 0; i < 4800; ++i) {
      if (wide) {
        last = LadderFilter64::process(f, 1.0);
      } else {
        const auto o = LadderFilter32::process(f, 1.0f);
        for (std::size_t j = 0; j < 10; ++j) last[j] = o[j];
      }
      // With saturation 0 the solver takes the closed form, so no Newton step may be counted in
      // either precision.
      ASSERT_EQ(f.last_iterations, 0);
    }
    EXPECT_NEAR(last[LP24], 1.0, 1e-6) << wide;
    EXPECT_NEAR(last[HP24], 0.0, 1e-6) << wide;
    EXPECT_EQ(f.unconverged_solves, 0u);
  }
}

TEST(Ladder, InputsAndParametersAreClamped) {
  LadderFilter f = LadderFilter::make(48000.0f);
  LadderFilter64::update(f, 1000.0, 2.0, 48.0, 0.0, 0.0);
  // The field stores the full 4 · 1.25 = 5 although a linear ladder stays bounded only up to
  // 3.996: the limit applies to the feedback used when solving and leaves k alone.
  EXPECT_EQ(f.k, 5.0);
  EXPECT_EQ(f.applied.values[1], 1.25);
  EXPECT_EQ(f.applied.values[2], 36.0);
  EXPECT_DOUBLE_EQ(f.input_gain, std::pow(10.0, 36.0 / 20.0));
  LadderFilter64::update(f, kNaN, kNaN, kNaN, kNaN, kNaN);
  EXPECT_EQ(f.applied.values, (std::array<double, 5>{1200.0, 0.2, 0.0, 1.0, 0.0}));
  // Out-of-range values go to the nearest limit, whereas the NaNs above select the defaults. The
  // cutoff limit is 0.45 · 48000 = 21600.
  LadderFilter64::update(f, 1e9, -1.0, -100.0, 3.0, 5.0);
  EXPECT_EQ(f.applied.values, (std::array<double, 5>{21600.0, 0.0, -24.0, 1.0, 1.0}));

  // 1e9 is processed as 1e6 × input_gain, NaN as 0.
  LadderFilter a = LadderFilter::make(48000.0f), b = a, c = a;
  LadderFilter64::update(a, 1000.0, 0.0, 0.0, 0.0, 0.0);
  // Copied after the update, so all three filters start from the same coefficients and zero
  // states.
  b = a;
  c = a;
  EXPECT_EQ(LadderFilter64::process(a, 1e9), LadderFilter64::process(b, 1e6));
  const auto silent = LadderFilter64::process(c, kNaN);
  for (double v : silent) EXPECT_EQ(v, 0.0);
}

TEST(Ladder, NewtonConvergesOverASweep) {
  for (bool wide : {false, true}) {
    for (double saturation : {0.25, 1.0}) {
      LadderFilter f = LadderFilter::make(48000.0f);
      int iterated = 0;
      for (int i = 0; i < 48000; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        const double cutoff = 40.0 * std::pow(400.0, t);  // 40 Hz .. 16 kHz
        const double x = 2.0 * std::sin(2.0 * std::numbers::pi * 220.0 * t);
        if (wide) {
          // The cutoff moves on every sample, so each solve meets coefficients that have changed
          // since the previous solution.
          LadderFilter64::update(f, cutoff, 0.9, 12.0, saturation, 0.5);
          LadderFilter64::process(f, x);
        } else {
          LadderFilter32::update(f, static_cast<float>(cutoff), 0.9f, 12.0f, static_cast<float>(saturation), 0.5f);
          LadderFilter32::process(f, static_cast<float>(x));
        }
        // Counts the samples that took at least one Newton step. Without the lower bound on this
        // count, a run that never iterated would also report no unconverged solves and pass.
        iterated += f.last_iterations > 0;
        ASSERT_LE(f.last_iterations, 16);
      }
      EXPECT_EQ(f.unconverged_solves, 0u) << wide << " " << saturation;
      EXPECT_EQ(f.guarded_stages, 0u);
      EXPECT_GT(iterated, 1000);
    }
  }
}

TEST(Ladder, UnchangedParametersKeepTheTangentAndAPrecisionSwitchRecomputes) {
  LadderFilter f = LadderFilter::make(48000.0f);
  LadderFilter32::update(f, 900.0f, 0.5f, 3.0f, 0.5f, 0.0f);
  f.g = 0.125;  // a marker: only a recomputation can replace it
  f.input_gain = 7.0;
  LadderFilter32::update(f, 900.0f, 0.5f, 3.0f, 0.5f, 0.0f);
  EXPECT_EQ(f.g, 0.125);
  EXPECT_EQ(f.input_gain, 7.0);
  // All five values are exact in both formats, so the stored parameters compare equal and only the
  // precision tag differs. That alone must force a recomputation.
  LadderFilter64::update(f, 900.0, 0.5, 3.0, 0.5, 0.0);
  EXPECT_NE(f.g, 0.125);
  EXPECT_NE(f.input_gain, 7.0);
  f.g = 0.125;
  LadderFilter32::update(f, 900.0f, 0.5f, 3.0f, 0.5f, 0.0f);
  EXPECT_NE(f.g, 0.125);
  EXPECT_EQ(f.applied.tag, 0);
}

TEST(Ladder, SlopeBlendsNeighbouringPoles) {
  LadderOutputs<double> o{};
  // The ten outputs get distinct values from 0.1 to 1.0, so picking a wrong one shows. LP6 and
  // LP12 are 0.1 and 0.2, and slope 9 lies halfway from 6 to 12, giving 0.15; slope 15 likewise
  // gives 0.25. Slopes 1 and 100 are held at 6 and 24.
  for (std::size_t i = 0; i < 10; ++i) o[i] = static_cast<double>(i + 1) * 0.1;
  struct Case {
    std::uint8_t response;
    double slope;
    double expected;
  };
  for (const Case c : {Case{0, 6.0, o[LP6]}, Case{0, 9.0, 0.5 * (o[LP6] + o[LP12])}, Case{0, 15.0, 0.5 * (o[LP12] + o[LP18])},
                       Case{0, 24.0, o[LP24]}, Case{0, kNaN, o[LP24]}, Case{0, 100.0, o[LP24]}, Case{0, 1.0, o[LP6]},
                       Case{1, 6.0, o[HP6]}, Case{1, 24.0, o[HP24]}}) {
    EXPECT_NEAR(ladder_response::slope_weight64(o, c.response, c.slope), c.expected, 1e-12) << c.slope;
    LadderOutputs<float> f{};
    for (std::size_t i = 0; i < 10; ++i) f[i] = static_cast<float>(o[i]);
    EXPECT_NEAR(ladder_response::slope_weight32(f, c.response, static_cast<float>(c.slope)), c.expected, 1e-6);
  }
}

// Resonance 1.25 with no saturation is a loop gain of 5: the closed form
// alone would grow without bound. The output must stay finite and its
// envelope must stop growing, whatever the drive and input.
TEST(Ladder, RunawaySettingsStayBoundedOverALongRun) {
  struct Case {
    double saturation;
    double drive_db;
    double amplitude;
  };
  // Both saturations need the feedback limit: the loop gain is 5 for saturation 0 and 5 · 0.98⁴ ≈
  // 4.61 for 0.02, each past the edge of 4. The cases pair them with inputs from very small to the
  // largest accepted.
  for (const Case c : {Case{0.0, 0.0, 1.0}, Case{0.0, 36.0, 1e6}, Case{0.02, 36.0, 1e6}, Case{0.02, 0.0, 1e-3}}) {
    for (bool wide : {false, true}) {
      LadderFilter f = LadderFilter::make(48000.0f);
      // One peak per second: slots 0 to 4 cover the driven half, 5 to 9 the silence.
      std::array<double, 10> window_peak{};
      constexpr int kSeconds = 10;
      for (int i = 0; i < 48000 * kSeconds; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        // A tone at the resonance, then silence.
        const double x = i < 48000 * 5 ? c.amplitude * std::sin(2.0 * std::numbers::pi * 1000.0 * t) : 0.0;
        double y;
        if (wide) {
          LadderFilter64::update(f, 1000.0, 1.25, c.drive_db, c.saturation, 1.0);
          y = LadderFilter64::process(f, x)[LP24];
        } else {
          LadderFilter32::update(f, 1000.0f, 1.25f, static_cast<float>(c.drive_db), static_cast<float>(c.saturation),
                                 1.0f);
          y = LadderFilter32::process(f, static_cast<float>(x))[LP24];
        }
        // Must precede the peak update: fmax drops a NaN argument, so a NaN output would vanish
        // from the peaks unnoticed.
        ASSERT_TRUE(std::isfinite(y)) << i;
        auto& p = window_peak[static_cast<std::size_t>(i / 48000)];
        p = std::fmax(p, std::fabs(y));
      }
      // While driven: the last second no louder than the one before.
      EXPECT_LE(window_peak[4], window_peak[3] * 1.001 + 1e-9) << c.saturation << " " << c.drive_db << " " << wide;
      // Undriven: a linear ladder rings down; a saturated one may hold its
      // self-oscillation, but never grows.
      EXPECT_LE(window_peak[9], window_peak[8] * 1.001 + 1e-9) << c.saturation << " " << wide;
      EXPECT_LE(window_peak[9], 1e6);
      if (c.saturation == 0.0) { EXPECT_LT(window_peak[9], window_peak[5]) << wide; }
    }
  }
}

TEST(Ladder, StableFeedbackKeepsEveryStableSetting) {
  EXPECT_EQ(ladder_stable_feedback(3.99, 0.0), 3.99);
  EXPECT_EQ(ladder_stable_feedback(5.0, 0.0), 3.996);
  // The loop gain 5 · 0.9⁴ ≈ 3.28 is under 4, so the feedback is returned unchanged.
  EXPECT_EQ(ladder_stable_feedback(5.0, 0.1), 5.0);
  // Here 1 − c is 0 and 4 / (1 − c)⁴ has no finite value; the feedback still has to come back as
  // 5.
  EXPECT_EQ(ladder_stable_feedback(5.0, 1.0), 5.0);
  // The limit is just under 4 / 0.98⁴ ≈ 4.34.
  EXPECT_LT(ladder_stable_feedback(5.0, 0.02), 5.0);
}

}  // namespace
}  // namespace corvina::filter
