// The filter nodes: key tracking and its cache, the state-variable filter's
// seven responses and gains in both precisions, the ladder's slope blend and
// output gain, the filter bank's levels and dry/wet, and the "filter" node.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/modular/nodes/filter_nodes.hpp"

namespace corvina::synth {
namespace {

// Checks the filter nodes directly, without the frame dispatcher, by giving them control and input
// spans and comparing their output ports. A node derives its coefficients from controls, input
// offsets and the note before it filters, so several tests render and then read cutoff, damping or
// shift from the inner filter. Most signal tests compare ports of one render with each other, or
// two nodes fed the same input, and so need no stored reference samples. Filter state builds up
// from call to call, which is why cases that must not influence each other make their own nodes.
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

TEST(ModularFilterKeyTracking, RatioTable) {
  struct Case {
    float note, tracking, offset, ratio;
  };
  // The ratio is 2^(semitones / 12) with semitones = (note − 60) × tracking + offset. Note 0 with
  // tracking 2 gives −120 and so 2^−10, inside the limit, while offsets of ±300 stop at ±192, or
  // 2^±16.
  const Case cases[] = {{72, 1, 0, 2.0f},     {48, 1, 0, 0.5f},   {72, 0.5f, 0, std::exp2f(0.5f)},
                        {60, 2, 12, 2.0f},    {60, 0, 300, std::exp2f(16.0f)},  // limited to 192
                        {60, 0, -300, std::exp2f(-16.0f)}, {0, 2, 0, std::exp2f(-10.0f)}};
  for (const Case& c : cases) {
    KeyTracking32 k32;
    KeyTracking64 k64;
    EXPECT_EQ(k32.ratio_for(c.note, c.tracking, c.offset), c.ratio) << c.note << " " << c.offset;
    // The expected ratios are binary32 numbers, so the binary64 result is narrowed and compared
    // with a tolerance.
    EXPECT_FLOAT_EQ(static_cast<float>(k64.ratio_for(c.note, c.tracking, c.offset)), c.ratio);
  }
  // The ratio is kept by the bits of the clamped semitones: every offset
  // beyond the clamp hits the cache.
  KeyTracking32 k;
  k.ratio_for(60, 0, 300);
  k.ratio = 123.0f;  // would show a recomputation
  EXPECT_EQ(k.ratio_for(60, 0, 500), 123.0f);
  // 191 lies inside the limit and is a different key, so the planted 123 has to be replaced.
  EXPECT_EQ(k.ratio_for(60, 0, 191), std::exp2f(191.0f / 12.0f));
}

TEST(ModularFilterNode, KeyTrackedCutoffAndModes) {
  // Key 72 with tracking 1 doubles the cutoff.
  FilterNode node = FilterNode::make(FilterMode::Lowpass, 48000.0f);
  const float ctl[3] = {1000.0f, 0.2f, 1.0f};
  const float in[3] = {0.0f, 0.0f, 0.0f};
  node.process_sample(ctl, in, 72.0f);
  EXPECT_EQ(node.svf().cutoff, 2000.0f);
  // Control 1 lowers the damping: 2 − 1.9 × 0.2 = 1.62.
  EXPECT_EQ(node.svf().k, 2.0f - 1.9f * 0.2f);
  // The three modes answer a DC step with 1, 0 and 0 after settling.
  for (const auto& [mode, settled] : {std::pair{FilterMode::Lowpass, 1.0f}, std::pair{FilterMode::Bandpass, 0.0f},
                                      std::pair{FilterMode::Highpass, 0.0f}}) {
    FilterNode f = FilterNode::make(mode, 48000.0f);
    const float step[3] = {1.0f, 0.0f, 0.0f};
    float y = 0.0f;
    // Note 60 is the tracking centre, so the cutoff stays at 1000 although tracking is still 1.
    // 20000 samples are about 0.42 s, long enough for the step response to settle.
    for (int i = 0; i < 20000; ++i) y = f.process_sample(ctl, step, 60.0f);
    EXPECT_NEAR(y, settled, 1e-4) << static_cast<int>(mode);
  }
}

// After cutoff, Q and key tracking come the mix gains for low-pass, band-pass and high-pass, then
// input and output gain in dB. The defaults mix in the low-pass alone, which makes port 0 equal to
// port 1.
std::vector<float> svf_controls(float cutoff = 1000.0f, float q = 0.707107f) {
  return {cutoff, q, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
}

TEST(ModularStateVariableFilter, ResponsesAreConsistent) {
  StateVariableFilterNode node = StateVariableFilterNode::make(48000.0f);
  std::vector<float> ctl = svf_controls(2000.0f, 3.0f);
  ctl[3] = 0.5f, ctl[4] = 0.25f, ctl[5] = -2.0f;
  double allpass_energy = 0.0;
  for (int i = 0; i < 4000; ++i) {
    const float in[4] = {i == 0 ? 1.0f : 0.0f, 0.0f, 0.0f, 0.0f};
    float o[7];
    node.render(ctl, in, 60.0f, o);
    // Port 0 is the mix of ports 1, 2 and 3 (low-pass, band-pass, high-pass) with the gains 0.5,
    // 0.25 and −2 set above.
    EXPECT_NEAR(o[0], -2.0f * o[3] + (0.5f * o[1] + 0.25f * o[2]), 1e-6f);
    // Port 4 is the sum of low-pass and high-pass.
    EXPECT_NEAR(o[4], o[1] + o[3], 1e-6f);
    // Port 6 is the band-pass scaled by the damping k. At the cutoff this cancels the gain from Q,
    // which the sine below confirms.
    EXPECT_NEAR(o[6], node.svf().k * o[2], 1e-6f);
    // The sum reaches 1 only once the ringing has died away, so the loop has to outlast the
    // filter's tail.
    allpass_energy += static_cast<double>(o[5]) * o[5];
  }
  EXPECT_NEAR(allpass_energy, 1.0, 1e-4);  // the all-pass keeps the impulse's energy
  // A sine at the cutoff: the unity band-pass peaks at 1.
  StateVariableFilterNode peak = StateVariableFilterNode::make(48000.0f);
  float amplitude = 0.0f;
  for (int i = 0; i < 48000; ++i) {
    // 48000 / 2000 gives 24 samples per cycle, so a sample falls exactly on the sine's crest and
    // the largest sample is the true peak.
    const float in[4] = {static_cast<float>(std::sin(2 * std::numbers::pi * 2000.0 * i / 48000.0)), 0, 0, 0};
    float o[7];
    peak.render(ctl, in, 60.0f, o);
    // The first half second is skipped to leave out the filter's build-up.
    if (i > 24000) amplitude = std::max(amplitude, std::fabs(o[6]));
  }
  EXPECT_NEAR(amplitude, 1.0f, 2e-3f);
}

TEST(ModularStateVariableFilter, LimitsAndGains) {
  // Cutoff far out of range and a Q offset past 32 are limited by the
  // coefficient update.
  StateVariableFilterNode node = StateVariableFilterNode::make(48000.0f);
  const std::vector<float> ctl = svf_controls(20000.0f, 30.0f);
  // Input 1 moves the cutoff up from 20000, already near the limit. Input 2 is added to Q, giving
  // 30 + 10 = 40, which stops at 32, and the damping is its reciprocal.
  const float in[4] = {0.0f, 48.0f, 10.0f, 0.0f};
  float o[7];
  node.render(ctl, in, 60.0f, o);
  EXPECT_EQ(node.svf().cutoff, 0.45 * 48000.0);
  EXPECT_EQ(node.svf().k, 1.0 / 32.0);
  // Gains: +6.0206 dB input doubles a DC low-pass; output gain 100 dB is
  // clamped to 24 dB; NaN counts 0 dB.
  struct Case {
    float input_db, output_db;
    double gain;
  };
  // Input gain 6.0206 dB is a factor of 2. Output gain 100 dB stops at 24 dB, about 15.85, and
  // −200 dB stops at −96 dB, about 0.0000158. A NaN in either gain leaves the other one in effect.
  for (const Case& c : {Case{20.0f * std::log10(2.0f), 0.0f, 2.0}, Case{0.0f, 100.0f, std::pow(10.0, 24.0 / 20.0)},
                        Case{kNaNf, -200.0f, std::pow(10.0, -96.0 / 20.0)}, Case{0.0f, kNaNf, 1.0}}) {
    StateVariableFilterNode n32 = StateVariableFilterNode::make(48000.0f);
    StateVariableFilterNode n64 = StateVariableFilterNode::make(48000.0f);
    std::vector<float> g = svf_controls();
    g[6] = c.input_db, g[7] = c.output_db;
    const std::vector<double> g64(g.begin(), g.end());
    float o[7];
    double o64[7];
    for (int i = 0; i < 20000; ++i) {
      const float step[4] = {1.0f, 0.0f, 0.0f, 0.0f};
      const double step64[4] = {1.0, 0.0, 0.0, 0.0};
      n32.render(g, step, 60.0f, o);
      n64.render_wide(g64, step64, 60.0, o64);
    }
    // The tolerance scales with the gain; a fixed one would let the −96 dB case pass with silence.
    EXPECT_NEAR(o[1], c.gain, 1e-5 * c.gain) << c.input_db << " " << c.output_db;
    EXPECT_NEAR(o64[1], c.gain, 1e-6 * c.gain) << c.input_db << " " << c.output_db;
    EXPECT_NEAR(o64[0], o64[1], 1e-12);  // low-pass mix gain 1
  }
}

TEST(ModularStateVariableFilter, BinaryFormsAgree) {
  StateVariableFilterNode n32 = StateVariableFilterNode::make(48000.0f);
  StateVariableFilterNode n64 = StateVariableFilterNode::make(48000.0f);
  std::vector<float> ctl = svf_controls(800.0f, 2.0f);
  ctl[2] = 1.0f;  // key tracking
  const std::vector<double> ctl64(ctl.begin(), ctl.end());
  for (int i = 0; i < 2000; ++i) {
    // Narrowed once and given to both nodes, so a difference in the outputs comes from the filters
    // and not from the input.
    const float x = static_cast<float>(std::sin(0.05 * i) + 0.3 * std::sin(0.7 * i));
    const float in[4] = {x, 0.0f, 0.0f, 0.0f};
    const double in64[4] = {x, 0.0, 0.0, 0.0};
    float o[7];
    double o64[7];
    n32.render(ctl, in, 67.0f, o);
    n64.render_wide(ctl64, in64, 67.0, o64);
    for (int k = 0; k < 7; ++k) ASSERT_NEAR(o[k], o64[k], 1e-4) << i << " " << k;
  }
  // Note 67 is 7 semitones above 60, so 800 becomes about 1198.7.
  EXPECT_NEAR(n64.svf().cutoff, 800.0 * std::exp2(7.0 / 12.0), 1e-9);
}

std::vector<float> ladder_controls(float slope, float gain_db = 0.0f) {
  return {1500.0f, 0.3f, 0.0f, 0.0f, 0.5f, 0.0f, slope, gain_db};
}

TEST(ModularLadderFilter, SlopeBlendAndOutputGain) {
  struct Case {
    LadderMode mode;
    float slope;
    int first, second;  // outputs blended
    float weight;       // of the second
  };
  // Output ports: 1..4 LP6..LP24, 5 HP24. The highpass blend uses HP6..HP24,
  // of which only HP24 is an output port; it is checked at 24 dB.
  const Case cases[] = {{LadderMode::Lowpass, 24.0f, 4, 4, 0.0f}, {LadderMode::Lowpass, 12.0f, 2, 2, 0.0f},
                        {LadderMode::Lowpass, 6.0f, 1, 1, 0.0f},  {LadderMode::Lowpass, 15.0f, 2, 3, 0.5f},
                        {LadderMode::Lowpass, kNaNf, 4, 4, 0.0f}, {LadderMode::Lowpass, 100.0f, 4, 4, 0.0f},
                        {LadderMode::Highpass, 24.0f, 5, 5, 0.0f}};
  for (const Case& c : cases) {
    LadderFilterNode node = LadderFilterNode::make(c.mode, 48000.0f);
    const std::vector<float> ctl = ladder_controls(c.slope, -6.0f);
    for (int i = 0; i < 300; ++i) {
      const float in[4] = {static_cast<float>(std::sin(0.1 * i)), 0.0f, 0.0f, 0.0f};
      float o[8];
      node.render(ctl, in, 60.0f, o);
      // The −6 dB gain is in port 0 and in the blended ports alike, so it cancels out of this
      // comparison.
      const float expected = o[c.first] + (o[c.second] - o[c.first]) * c.weight;
      ASSERT_NEAR(o[0], expected, 1e-6f) << static_cast<int>(c.mode) << " " << c.slope << " " << i;
    }
  }
  // Output gain: −6 dB scales every port by 10^(−0.3); binary64 clamps 40 dB
  // to 12 dB.
  LadderFilterNode unity = LadderFilterNode::make(LadderMode::Lowpass, 48000.0f);
  LadderFilterNode half = LadderFilterNode::make(LadderMode::Lowpass, 48000.0f);
  LadderFilterNode wide = LadderFilterNode::make(LadderMode::Lowpass, 48000.0f);
  LadderFilterNode loud = LadderFilterNode::make(LadderMode::Lowpass, 48000.0f);
  const std::vector<float> c0 = ladder_controls(24.0f), c6 = ladder_controls(24.0f, -6.0f);
  std::vector<double> w0(c0.begin(), c0.end()), w40(c0.begin(), c0.end());
  w40[7] = 40.0;
  for (int i = 0; i < 200; ++i) {
    const float in[4] = {static_cast<float>(0.5 * std::sin(0.03 * i)), 0.0f, 0.0f, 0.0f};
    const double in64[4] = {in[0], 0.0, 0.0, 0.0};
    float a[8], b[8];
    double x[8], y[8];
    unity.render(c0, in, 60.0f, a);
    half.render(c6, in, 60.0f, b);
    wide.render_wide(w0, in64, 60.0, x);
    loud.render_wide(w40, in64, 60.0, y);
    for (int k = 0; k < 8; ++k) {
      // Exact equality holds because the gain is applied to the finished ports: both nodes keep
      // the same filter state, and dividing by 1 changes nothing.
      ASSERT_EQ(b[k], static_cast<float>(a[k] / 1.0f) * std::pow(10.0f, -6.0f / 20.0f)) << k;
      // 40 dB stops at 12 dB, a factor of about 3.98.
      ASSERT_NEAR(y[k], x[k] * std::pow(10.0, 12.0 / 20.0), 1e-12) << k;
      ASSERT_NEAR(a[k], x[k], 1e-4) << k;
    }
  }
}

// Index 5 is the output gain in dB, 6 dry/wet, 7 key tracking, 8 to 21 the band levels and 22 to
// 33 the frequencies. The tests below address them by these positions.
std::vector<float> bank_controls() {
  std::vector<float> c = {0, 7, 1, 100, 7500, 0, 1, 0};
  for (int i = 0; i < 14; ++i) c.push_back(1.0f);
  for (const float f : {125, 175, 250, 350, 500, 700, 1000, 1400, 2000, 2800, 4000, 5600}) c.push_back(f);
  return c;
}

TEST(ModularFilterBank, LevelsDryWetAndGain) {
  struct Case {
    float dry_wet, gain_db;
    float level;          // every band level
    float level_offset;   // input 4 + i
  };
  // Dry/wet 0 leaves the input alone, 0.25 takes a quarter of the band sum and three quarters of
  // the input, and NaN counts as fully wet.
  for (const Case& c : {Case{1, 0, 1, 0}, Case{0, 0, 1, 0}, Case{0.25f, -6, 0.5f, 0}, Case{1, 0, 3, 3},
                        Case{kNaNf, 0, 1, 0}}) {
    FilterBankNode node = FilterBankNode::make(48000.0f);
    std::vector<float> ctl = bank_controls();
    ctl[6] = c.dry_wet, ctl[5] = c.gain_db;
    for (int i = 0; i < 14; ++i) ctl[8 + i] = c.level;
    const float gain = std::pow(10.0f, c.gain_db / 20.0f);
    const float wet = std::isnan(c.dry_wet) ? 1.0f : c.dry_wet;
    for (int i = 0; i < 400; ++i) {
      std::vector<float> in(18, 0.0f);
      in[0] = static_cast<float>(std::sin(0.07 * i));
      for (int b = 0; b < 14; ++b) in[4 + b] = c.level_offset;
      float o[15];
      node.render(ctl, in, 60.0f, o);
      float sum = 0.0f;
      // The band ports already carry the output gain, so it is divided out here and applied again
      // to the whole mix, dry part included.
      for (int b = 0; b < 14; ++b) sum += o[1 + b] / gain;
      ASSERT_NEAR(o[0], ((sum - in[0]) * wet + in[0]) * gain, 1e-5f) << c.dry_wet << " " << i;
    }
  }
  // Levels (control + input, limited to ±4) scale the bands; level 0 is
  // silent.
  FilterBankNode a = FilterBankNode::make(48000.0f), b = FilterBankNode::make(48000.0f);
  std::vector<float> ca = bank_controls(), cb = bank_controls();
  // Band 3 is muted and band 5 gets control 3 plus input 3, a sum of 6 that is limited to 4; the
  // rest are at 2. Factors 2 and 4 are powers of two, so scaling a binary32 sample by them is
  // exact and the comparison needs no tolerance.
  for (int i = 0; i < 14; ++i) cb[8 + i] = i == 3 ? 0.0f : (i == 5 ? 3.0f : 2.0f);
  for (int i = 0; i < 200; ++i) {
    std::vector<float> in(18, 0.0f);
    in[0] = static_cast<float>(std::sin(0.2 * i));
    std::vector<float> inb = in;
    // Level inputs begin at index 4, so this one belongs to band 5.
    inb[4 + 5] = 3.0f;
    float oa[15], ob[15];
    a.render(ca, in, 60.0f, oa);
    b.render(cb, inb, 60.0f, ob);
    for (int k = 0; k < 14; ++k)
      ASSERT_EQ(ob[1 + k], k == 3 ? 0.0f : (k == 5 ? 4.0f : 2.0f) * oa[1 + k]) << k;
  }
  // Key tracking shifts the whole bank: note 72 with tracking 1 is +12.
  FilterBankNode tracked = FilterBankNode::make(48000.0f);
  std::vector<float> ct = bank_controls();
  // The shift is (72 − 60) × 1 = 12 semitones, stored in the bank's parameters once a sample has
  // been rendered.
  ct[7] = 1.0f;
  std::vector<float> in(18, 0.0f);
  float o[15];
  tracked.render(ct, in, 72.0f, o);
  EXPECT_EQ(tracked.bank().params().shift, 12.0f);
}

TEST(ModularFilterNodesDeathTest, PortCounts) {
  StateVariableFilterNode svf;
  LadderFilterNode ladder;
  FilterBankNode bank;
  FilterNode filter;
  const std::vector<float> c8(8), c34(34), in(18);
  float out[15];
  const double c64[8] = {}, in64[4] = {};
  double out64[8];
  // In the calls below one span is a single element short while the others are long enough, so a
  // failure points to one count: four inputs and seven outputs for the state-variable filter,
  // eight outputs for the ladder, eighteen inputs for the bank. Longer spans than needed are
  // accepted.
  EXPECT_DEATH(svf.render(c8, std::span<const float>(in).first(3), 60.0f, out), "filter node port index");
  EXPECT_DEATH(svf.render(c8, in, 60.0f, std::span<float>(out, 6)), "filter node port index");
  EXPECT_DEATH(svf.render_wide(std::span<const double>(c64, 7), in64, 60.0, out64), "filter node port index");
  EXPECT_DEATH(ladder.render(c8, in, 60.0f, std::span<float>(out, 7)), "filter node port index");
  EXPECT_DEATH(ladder.render_wide(c64, std::span<const double>(in64, 3), 60.0, out64), "filter node port index");
  EXPECT_DEATH(bank.render(c34, std::span<const float>(in).first(17), 60.0f, out), "filter node port index");
  // The plain filter node checks its controls and its inputs for three elements, and both failures
  // share one text.
  EXPECT_DEATH(filter.process_sample(std::span<const float>(c8).first(2), in, 60.0f),
               "index out of bounds: the filter node needs three ports");
  EXPECT_DEATH(filter.process_sample(c8, std::span<const float>(in).first(2), 60.0f),
               "index out of bounds: the filter node needs three ports");
}

}  // namespace
}  // namespace corvina::synth
