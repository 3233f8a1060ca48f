// The unison node: spread positions, detune and pan, count gain, limits,
// restart phases, its port checks, and the waveform a compiled patch asks for.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "support/modular_voice_fixture.hpp"
#include "synth/unison/unison_node.hpp"

namespace corvina::synth {
namespace {

// Eleven shared controls come first, with detune at 7, spread at 8 and the count exponent at 10.
// Six values per oscillator follow, so oscillator i starts at index 11 + 6 × i.
std::vector<float> unison_controls(std::size_t n, float detune = 15.0f, float spread = 0.6f, float exponent = 1.0f) {
  std::vector<float> c = {1, 0, 0, 1, 0.5f, 0, 1, detune, spread, 0, exponent};
  for (std::size_t i = 0; i < n; ++i) c.insert(c.end(), {1, 0, 1, 0, 0, 0});
  return c;
}

std::vector<float> render(UnisonNode& node, const std::vector<float>& controls, float hz = 220.0f,
                          float offset = 0.0f) {
  // Two output slots come before the oscillators, so oscillator i is at index 2 + i. Input 0 is
  // the frequency and input 2 an offset in Hz added to it.
  std::vector<float> out(node.count() + 2);
  const float in[6] = {hz, 0, offset, 0, 0, 0};
  node.render(in, controls, out);
  return out;
}

TEST(ModularUnison, DetuneAndPanFollowTheSpreadPositions) {
  struct Case {
    std::size_t n;
    std::vector<double> cents, positions;  // pans = position × spread (0.6f)
  };
  // Positions run evenly from −1 to 1, and a single oscillator sits at 0. For five, the second is
  // at −0.5, giving −0.5 × 15 = −7.5 cents and a pan of −0.5 × 0.6.
  const Case cases[] = {{1, {0.0}, {0.0}},
                        {5, {-15, -7.5, 0, 7.5, 15}, {-1, -0.5, 0, 0.5, 1}},
                        {2, {-15, 15}, {-1, 1}}};
  for (const Case& c : cases) {
    const auto ctl = unison_controls(c.n);
    UnisonNode node = UnisonNode::make(c.n, 1, ctl, 48000.0f);
    // The per-oscillator values are read after a render, since that is the call that takes the
    // current controls.
    render(node, ctl);
    for (std::size_t i = 0; i < c.n; ++i) {
      EXPECT_DOUBLE_EQ(node.oscillator(i).cents, c.cents[i]) << c.n << " " << i;
      EXPECT_EQ(node.oscillator(i).pan, c.positions[i] * static_cast<double>(0.6f)) << c.n << " " << i;
    }
  }
  // Pan 0 keeps both gains at 1; a pan offset of 1 gives 0 and √2.
  auto ctl = unison_controls(1, 15.0f, 0.0f);
  UnisonNode centre = UnisonNode::make(1, 0, ctl, 48000.0f);
  render(centre, ctl);
  EXPECT_EQ(centre.oscillator(0).left, 1.0);
  EXPECT_EQ(centre.oscillator(0).right, 1.0);
  // Index 14 is 11 + 3, the pan offset of oscillator 0. The squared gains add up to 2 both at the
  // centre (1 + 1) and here (0 + 2).
  ctl[14] = 1.0f;
  render(centre, ctl);
  EXPECT_EQ(centre.oscillator(0).left, 0.0);
  EXPECT_EQ(centre.oscillator(0).right, std::sqrt(2.0));
}

TEST(ModularUnison, CountGainNormalisation) {
  struct Case {
    std::size_t n;
    float exponent;
    double gain;
  };
  // The gain is the count raised to minus the exponent: 4 at 0.5 gives 1 / 2, and 4 at 1 gives 1 /
  // 4. One oscillator keeps gain 1 whatever the exponent.
  for (const Case& c : {Case{4, 0.5f, 0.5}, Case{1, 0.7f, 1.0}, Case{4, 1.0f, 0.25}, Case{16, 1.0f, 1.0 / 16}}) {
    // Exponent 0 makes the gain 1, so `flat` is the unscaled reference. Detune and spread are 0 in
    // both, leaving the exponent as the only difference.
    const auto ctl = unison_controls(c.n, 0.0f, 0.0f, c.exponent), flat = unison_controls(c.n, 0.0f, 0.0f, 0.0f);
    UnisonNode a = UnisonNode::make(c.n, 1, ctl, 48000.0f), b = UnisonNode::make(c.n, 1, flat, 48000.0f);
    for (int k = 0; k < 20; ++k) {
      // Both nodes render once per pass, which keeps their phases in step. Skipping one would
      // compare different points of the waveform.
      const auto va = render(a, ctl), vb = render(b, flat);
      for (std::size_t i = 0; i < c.n; ++i) EXPECT_FLOAT_EQ(va[2 + i], static_cast<float>(vb[2 + i] * c.gain));
    }
  }
}

TEST(ModularUnison, FrequencyLimitsAndRestartPhases) {
  const auto ctl = unison_controls(1, 0.0f);
  UnisonNode node = UnisonNode::make(1, 1, ctl, 48000.0f);
  render(node, ctl, 40000.0f);
  // 40000 Hz is held at 0.45 of the sample rate, which is 21600 Hz. The increment is in cycles per
  // frame, and the expected value is computed in float so that the comparison can be exact.
  EXPECT_EQ(node.oscillator(0).osc.increment, 0.45f * 48000.0f / 48000.0f);
  // 100 − 500 = −400 Hz, which is held at 0 instead of running the phase backwards.
  render(node, ctl, 100.0f, -500.0f);
  EXPECT_EQ(node.oscillator(0).osc.increment, 0.0f);
  auto span = unison_controls(3);
  // Control 9 spreads the starting phases. At 1 the outer oscillators start half a cycle away from
  // the middle one, which stays at 0.
  span[9] = 1.0f;
  const UnisonNode three = UnisonNode::make(3, 3, span, 48000.0f);
  const float expected[3] = {0.5f, 0.0f, 0.5f};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(three.oscillator(i).osc.phase, expected[i]) << i;
    // The integrator starts on the triangle that belongs to the phase: phase 0.5 gives 1 and phase
    // 0 gives 1 − 4 × 0.5 = −1. No render has run yet, so construction alone sets both values.
    EXPECT_EQ(three.oscillator(i).osc.integrator, 1.0f - 4.0f * std::fabs(expected[i] - 0.5f));
  }
  // A short control row keeps the per-oscillator defaults; no allocation.
  const std::vector<float> common(unison_controls(0));
  UnisonNode bare = UnisonNode::make(4, 1, common, 48000.0f);
  testing::AudioPathCounter counter;
  // Four oscillators plus the two leading slots. A plain array is used because the render helper's
  // vector would itself allocate while the counter is active.
  float out[6];
  const float in[6] = {220, 0, 0, 0, 0, 0};
  for (int k = 0; k < 64; ++k) bare.render(in, common, out);
  EXPECT_TRUE(counter.clean()) << counter.describe();
  EXPECT_NE(out[0], 0.0f);
}

// The magnitude of `x` at `hz` over a whole number of periods.
double magnitude_at(const std::vector<float>& x, double hz, float rate) {
  // Correlating with both cosine and sine makes the result independent of the starting phase. The
  // sum is not divided by the length, so only ratios between equally long spans mean anything.
  // With a partial period the fundamental would leak into the harmonic readings.
  double re = 0.0, im = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double a = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate;
    re += x[i] * std::cos(a);
    im += x[i] * std::sin(a);
  }
  return std::hypot(re, im);
}

// A one-oscillator unison in a compiled patch plays the document's waveform,
// told apart by its second and third harmonics against the first.
TEST(ModularUnison, ACompiledStackPlaysTheDocumentsWaveform) {
  struct Case {
    OscillatorWaveform waveform;
    double second, third;  // relative to the fundamental
  };
  // These are Fourier series ratios. A saw has harmonic k at 1 / k, a symmetric pulse only the odd
  // ones at 1 / k, and a triangle only the odd ones at 1 / k².
  const Case cases[] = {
      {OscillatorWaveform::Sine, 0.0, 0.0},
      {OscillatorWaveform::Saw, 1.0 / 2.0, 1.0 / 3.0},
      {OscillatorWaveform::Pulse, 0.0, 1.0 / 3.0},
      {OscillatorWaveform::Triangle, 0.0, 1.0 / 9.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.waveform));
    PatchDocument document = test::nodes_of({{1, NodeKind::plain(NodeKindTag::Performance)},
                                             {2, NodeKind::unison(c.waveform, 1)},
                                             {3, NodeKind::plain(NodeKindTag::Output)}},
                                            3);
    // The performance node's output 0 feeds the unison's input 0, its frequency, and the unison's
    // output 0 goes on to the output node.
    document.cables = {test::wire(1, 0, 2, 0), test::wire(2, 0, 3, 0)};
    // A sustain of 1 keeps the level steady while the harmonics are measured.
    document.voice.envelope = AdsrSettings{0.5f, 1.0f, 1.0f, 30000.0f};
    const auto built = test::build_patch(document, 1, test::kVoiceRate);
    ASSERT_TRUE(built);
    ModularVoice voice = built->voice();
    // Note 69 is A at 440 Hz, the fundamental measured below.
    voice.start(69, 0.0f, 1.0f);
    std::vector<float> left(9600, 0.0f), right(9600, 0.0f);
    voice.render(left, right);
    // 4800 frames after the attack: 44 periods of 440 Hz.
    const std::vector<float> held(left.begin() + 4800, left.end());
    const double first = magnitude_at(held, 440.0, test::kVoiceRate);
    // A silent voice would make the ratios below divide by zero, so the test stops here first.
    ASSERT_GT(first, 100.0);
    // The tolerance of 0.03 is well below the smallest gap that matters, 1 / 9 between the sine's
    // and the triangle's third harmonic.
    EXPECT_NEAR(magnitude_at(held, 880.0, test::kVoiceRate) / first, c.second, 0.03);
    EXPECT_NEAR(magnitude_at(held, 1320.0, test::kVoiceRate) / first, c.third, 0.03);
  }
}

TEST(ModularUnisonDeathTest, PortChecks) {
  const auto ctl = unison_controls(2);
  UnisonNode node = UnisonNode::make(2, 1, ctl, 48000.0f);
  // Two oscillators need 2 + 2 = 4 outputs, so three are too few.
  float out[3];
  const float in[6] = {};
  EXPECT_DEATH(node.render(in, ctl, out), "unison output count");
  // Sixteen oscillators are accepted in the gain test above, and seventeen is the first count past
  // the limit.
  EXPECT_DEATH(UnisonNode::make(17, 1, ctl, 48000.0f), "unison oscillator count");
}

}  // namespace
}  // namespace corvina::synth
