// State-variable filters: construction, the clamp table, caching and the
// DC behaviour of the outputs.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "filter/svf.hpp"

namespace corvina::filter {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

template <typename T>
bool same_bits(const T& a, const T& b) {
  // The comparison also covers the padding after the one-byte mode of Svf32, so it is used on a
  // filter and its own copy rather than on two built separately.
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

TEST(Svf, NewFiltersTakeTheRateRuleAndTheirOwnDamping) {
  struct Case {
    float rate;
    float expected_rate;
  };
  for (const Case c : {Case{kNaN, 48000.0f}, Case{100.0f, 8000.0f}, Case{96000.0f, 96000.0f}}) {
    const Svf32 s = Svf32::make(c.rate);
    EXPECT_EQ(s.rate, c.expected_rate);
    EXPECT_EQ(s.cutoff, 1000.0f);
    EXPECT_EQ(s.k, 2.0f);
    EXPECT_EQ(s.ic1, 0.0f);
    EXPECT_EQ(s.ic2, 0.0f);
    EXPECT_EQ(s.mode, SvfMode::Lowpass);
    // Exact equality needs the same float arithmetic as make: the product with π first, then the
    // division by the rate.
    EXPECT_EQ(s.g, std::tan(3.14159265f * 1000.0f / c.expected_rate));
    EXPECT_FLOAT_EQ(s.a1, 1.0f / (1.0f + s.g * (s.g + s.k)));
    const Svf64 w = Svf64::make(c.rate);
    EXPECT_EQ(w.rate, static_cast<double>(c.expected_rate));
    EXPECT_EQ(w.cutoff, 1000.0);
    EXPECT_EQ(w.k, 1.0);
    EXPECT_DOUBLE_EQ(w.a3, w.a2 * w.g);
  }
}

TEST(Svf, CutoffQAndResonanceAreReplacedAndClamped) {
  struct Case {
    float cutoff;
    float q;
    float expected_cutoff;
    float expected_k;
  };
  // The Q values end up as 0.25, 32, 1 or 2, whose reciprocals are exact in both precisions, so k
  // can be compared for equality. Q 0.1 rises to 0.25 and gives k = 4; 100 falls to 32 and gives
  // 0.03125. Cutoff 30000 stops at 0.45 · 48000 = 21600.
  for (const Case c : {Case{1000.0f, 0.1f, 1000.0f, 4.0f}, Case{1000.0f, 100.0f, 1000.0f, 0.03125f},
                       Case{1000.0f, kNaN, 1000.0f, 1.0f}, Case{kNaN, 2.0f, 1000.0f, 0.5f},
                       Case{5.0f, 1.0f, 20.0f, 1.0f}, Case{30000.0f, 1.0f, 21600.0f, 1.0f}}) {
    Svf32 s = Svf32::make(48000.0f);
    s.set_cutoff_q(c.cutoff, c.q);
    EXPECT_EQ(s.cutoff, c.expected_cutoff) << c.cutoff << " " << c.q;
    EXPECT_EQ(s.k, c.expected_k) << c.cutoff << " " << c.q;
    Svf64 w = Svf64::make(48000.0f);
    w.set_cutoff_q(c.cutoff, c.q);
    EXPECT_EQ(w.cutoff, static_cast<double>(c.expected_cutoff));
    EXPECT_EQ(w.k, static_cast<double>(c.expected_k));
    Svf64 n = Svf64::make(48000.0f);
    n.set_cutoff_q32(c.cutoff, c.q);
    EXPECT_EQ(n.cutoff, w.cutoff);
    EXPECT_EQ(n.k, w.k);
  }
  struct Resonance {
    float resonance;
    float k;
  };
  // Resonance 2 is held at 1, while −1 and NaN become 0. The first expected k is written as 2 −
  // 1.9 so that it rounds as the setter's result does.
  for (const Resonance r : {Resonance{2.0f, 2.0f - 1.9f}, Resonance{-1.0f, 2.0f}, Resonance{kNaN, 2.0f}}) {
    Svf32 s = Svf32::make(48000.0f);
    s.set_cutoff_resonance(500.0f, r.resonance);
    EXPECT_EQ(s.k, r.k) << r.resonance;
    EXPECT_EQ(s.cutoff, 500.0f);
  }
}

TEST(Svf, SameSettingsWriteNothingAndQAloneKeepsTheTangent) {
  Svf32 s = Svf32::make(48000.0f);
  s.set_cutoff_q(3000.0f, 3.0f);
  s.tick(0.7f);  // states in play: they must survive every update
  const Svf32 once = s;
  s.set_cutoff_q(3000.0f, 3.0f);
  EXPECT_TRUE(same_bits(s, once));
  s.set_cutoff_q(3000.0f, 5.0f);
  // Going from Q 3 to 5 changes k and with it a1, but the tangent depends on cutoff and rate alone
  // and must keep its exact bits.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(s.g), std::bit_cast<std::uint32_t>(once.g));
  EXPECT_EQ(s.ic1, once.ic1);
  EXPECT_NE(s.a1, once.a1);

  Svf64 w = Svf64::make(48000.0f);
  w.set_cutoff_q(3000.0, 3.0);
  w.tick(0.7);
  const Svf64 wonce = w;
  w.set_cutoff_q(3000.0, 3.0);
  EXPECT_TRUE(same_bits(w, wonce));
  w.set_cutoff_q(3000.0, 5.0);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(w.g), std::bit_cast<std::uint64_t>(wonce.g));
}

TEST(Svf, ImpulseSumsShowUnityLowpassAndZeroHighpassAtDc) {
  Svf32 s = Svf32::make(48000.0f);
  s.set_cutoff_q(1000.0f, 0.7071f);
  Svf64 w = Svf64::make(48000.0f);
  w.set_cutoff_q(1000.0, 0.7071);
  // The sum of an impulse response is the gain at DC. The totals are binary64 so that adding up
  // 48000 terms brings in no binary32 rounding of its own.
  double low = 0.0, high = 0.0, band = 0.0, wlow = 0.0, whigh = 0.0;
  for (int i = 0; i < 48000; ++i) {
    const float x = i == 0 ? 1.0f : 0.0f;
    const auto o = s.tick(x);
    low += o.low;
    high += o.high;
    band += o.band;
    const auto p = w.tick(x);
    wlow += p.low;
    whigh += p.high;
  }
  EXPECT_NEAR(low, 1.0, 1e-4);
  EXPECT_NEAR(high, 0.0, 1e-4);
  EXPECT_NEAR(band, 0.0, 1e-4);
  // The binary64 form accumulates far less rounding, hence the tighter tolerance.
  EXPECT_NEAR(wlow, 1.0, 1e-9);
  EXPECT_NEAR(whigh, 0.0, 1e-9);
}

TEST(Svf, ModeSelectsTheOutput) {
  for (const SvfMode mode : {SvfMode::Lowpass, SvfMode::Bandpass, SvfMode::Highpass}) {
    Svf32 a = Svf32::make(48000.0f);
    a.mode = mode;
    // Copied before a sample runs, so both filters advance through the same states: the tick of b
    // shows all three outputs, and process on a must return the one its mode selects.
    Svf32 b = a;
    for (float x : {1.0f, -0.5f, 0.25f}) {
      const auto o = b.tick(x);
      const float want = mode == SvfMode::Lowpass ? o.low : (mode == SvfMode::Bandpass ? o.band : o.high);
      EXPECT_EQ(a.process(x), want);
    }
  }
}

}  // namespace
}  // namespace corvina::filter
