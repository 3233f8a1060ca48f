// The contour envelope: zero-length stages, release and gate edges, the
// segment law's landing, control changes by stage, the partial envelopes'
// coefficient cache and the contour scan of patch documents.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/envelope/contour_envelope.hpp"

namespace corvina::synth {
namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

ContourControls controls(float delay, float attack, float hold, float decay, float sustain, float release,
                         float ka = 0, float kd = 0, float kr = 0) {
  return {delay, attack, hold, decay, sustain, release, ka, kd, kr};
}

TEST(ContourEnvelope, ZeroTimesReachSustainInOneSample) {
  ContourEnvelope e = ContourEnvelope::make(48000.0f, controls(0, 0, 0, 0, 0.4f, 0));
  e.gate_on(false);
  e.step();
  EXPECT_EQ(e.stage(), ContourStage::Sustain);
  EXPECT_EQ(e.level(), static_cast<double>(0.4f));
  // Release 0 ms: the gate off and the same sample's step end it.
  e.gate_off();
  EXPECT_EQ(e.stage(), ContourStage::Release);
  EXPECT_EQ(e.length(), 0u);
  e.step();
  EXPECT_EQ(e.stage(), ContourStage::Idle);
  EXPECT_EQ(e.level(), 0.0);
  // A gate off at level exactly 0 (during the delay after a reset) is Idle at once.
  ContourEnvelope d = ContourEnvelope::make(48000.0f, controls(10, 5, 0, 150, 0.7f, 250));
  d.gate_on(true);
  d.step();
  d.gate_off();
  EXPECT_EQ(d.stage(), ContourStage::Idle);
}

TEST(ContourEnvelope, StagesInTheirLengthsAndExactLanding) {
  // 1 ms at 48 kHz = 48 samples per stage.
  for (const float curvature : {0.0f, 3.0f, -8.0f}) {
    ContourEnvelope e = ContourEnvelope::make(48000.0f, controls(1, 1, 1, 1, 0.5f, 1, curvature, curvature, curvature));
    e.gate_on(false);
    std::vector<ContourStage> stages;
    double previous = 0.0;
    for (int i = 0; i < 4 * 48; ++i) {
      e.step();
      stages.push_back(e.stage());
      if (i >= 48 && i < 95) {
        EXPECT_GE(e.level(), previous) << curvature << " " << i;  // the attack rises
      }
      if (i == 95) {
        EXPECT_EQ(e.level(), 1.0) << curvature;  // the attack lands exactly on 1
      }
      previous = e.level();
    }
    EXPECT_EQ(stages[46], ContourStage::Delay);
    EXPECT_EQ(stages[47], ContourStage::Attack);
    EXPECT_EQ(stages[95], ContourStage::Hold);
    EXPECT_EQ(stages[143], ContourStage::Decay);
    EXPECT_EQ(stages[191], ContourStage::Sustain);
    EXPECT_EQ(e.level(), static_cast<double>(0.5f));
  }
  // Curvature 0 rises linearly: step k of 48 stands at k/48.
  ContourEnvelope lin = ContourEnvelope::make(48000.0f, controls(0, 1, 0, 1, 0.5f, 1));
  lin.gate_on(true);
  for (int k = 1; k <= 24; ++k) lin.step();
  EXPECT_NEAR(lin.level(), 0.5, 1e-15);
}

TEST(ContourEnvelope, StageLengthIsTheCeiling) {
  ContourEnvelope e = ContourEnvelope::make(44100.0f, {});
  EXPECT_EQ(e.stage_length(10.0f), 441u);
  EXPECT_EQ(e.stage_length(0.01f), 1u);  // 0.441 samples
  EXPECT_EQ(e.stage_length(0.0f), 0u);
  EXPECT_EQ(ContourEnvelope::make(kNaNf, {}).stage_length(1.0f), 48u);
  const ContourControls s = ContourControls::sanitized(std::vector<float>{kNaNf, -1, 1e9f, kNaNf, 2, 1e9f, 9, -9, kNaNf});
  EXPECT_EQ(s, controls(0, 0, 20000, 150, 1, 30000, 8, -8, 0));
}

TEST(ContourEnvelope, ControlChangesByStage) {
  // Attack 2 ms changed to 4 ms half way: elapsed kept, the rest ramps from
  // the current level to 1 over the new length.
  ContourEnvelope e = ContourEnvelope::make(48000.0f, controls(0, 2, 0, 100, 0.5f, 100));
  e.gate_on(true);
  e.step();  // the zero delay passes
  for (int i = 1; i < 48; ++i) e.step();
  EXPECT_EQ(e.stage(), ContourStage::Attack);
  EXPECT_EQ(e.elapsed(), 48u);
  const double half = e.level();
  e.apply_controls(std::vector<float>{0, 4, 0, 100, 0.5f, 100, 0, 0, 0});
  EXPECT_EQ(e.elapsed(), 48u);
  EXPECT_EQ(e.length(), 192u);
  e.step();
  EXPECT_NEAR(e.level(), half + (1.0 - half) / 144.0, 1e-12);
  // Sustain change in Sustain: a decay from the level to the new sustain.
  ContourEnvelope s = ContourEnvelope::make(48000.0f, controls(0, 0, 0, 0, 0.5f, 100));
  s.gate_on(false);
  s.step();
  ASSERT_EQ(s.stage(), ContourStage::Sustain);
  s.apply_controls(std::vector<float>{0, 0, 0, 1, 0.8f, 100, 0, 0, 0});
  EXPECT_EQ(s.stage(), ContourStage::Decay);
  for (int i = 0; i < 48; ++i) s.step();
  EXPECT_EQ(s.stage(), ContourStage::Sustain);
  EXPECT_EQ(s.level(), static_cast<double>(0.8f));
  // Unchanged controls do nothing; a release change rearms in release.
  s.gate_off();
  const std::uint64_t len = s.length();
  s.apply_controls(std::vector<float>{0, 0, 0, 1, 0.8f, 100, 0, 0, 0});
  EXPECT_EQ(s.length(), len);
  s.apply_controls(std::vector<float>{0, 0, 0, 1, 0.8f, 50, 0, 0, 0});
  EXPECT_EQ(s.length(), 2400u);
}

TEST(ContourEnvelope, CoefficientCacheSlotsAndSharedPartials) {
  struct Case {
    std::uint64_t steps;
    float curvature;
  };
  for (const Case& c : {Case{48, 0.0f}, Case{48, 2.5f}, Case{0x100000007ull, -1.0f}, Case{1, 8.0f}}) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(c.curvature);
    const std::size_t expected =
        (bits ^ static_cast<std::uint32_t>(c.steps) ^ static_cast<std::uint32_t>(c.steps >> 32)) & 7u;
    EXPECT_EQ(StageCoefficientCache::slot_index(c.steps, bits), expected);
    StageCoefficientCache cache;
    double m, q, m2, q2;
    cache.lookup(c.steps, c.curvature, m, q);
    SegmentRamp::coefficients(c.steps, c.curvature, m2, q2);
    EXPECT_EQ(m, m2);
    EXPECT_EQ(q, q2);
    EXPECT_TRUE(cache.slots[expected].filled);
    EXPECT_EQ(cache.slots[expected].steps, c.steps);
  }
  // Partial envelopes through the cache step exactly as a direct one.
  PartialEnvelopes partials;
  std::vector<ContourEnvelope> envs(4, ContourEnvelope::make(48000.0f, {}));
  ContourEnvelope direct = ContourEnvelope::make(48000.0f, {});
  const std::vector<float> raw = {0.5f, 3, 1, 20, 0.3f, 10, 2, -3, 1};
  direct.apply_controls(raw);
  direct.gate_on(false);
  for (ContourEnvelope& e : envs) {
    partials.apply_contour(e, raw);
    e.gate_on(false);
  }
  testing::AudioPathCounter counter;
  for (int i = 0; i < 2000; ++i) {
    direct.step();
    for (ContourEnvelope& e : envs) {
      e.step();
      ASSERT_EQ(e.level(), direct.level()) << i;
    }
  }
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

TEST(ContourEnvelope, PatchScanFindsContourSemantics) {
  const std::uint8_t plain[16] = {12, 0, 0, 0, 0, 0, 0, 0, 173, 0, 0, 0, 0, 0, 0, 0};
  const std::uint8_t wide[32] = {12, 0, 0, 0, 0, 0, 0, 0, 174, 0, 0, 0, 0, 0, 0, 0,  // 174 inside an entry: not a key
                                 185, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    std::vector<ContourScanRecord> records;
    bool found;
  };
  const std::uint8_t k174[8] = {174}, k184[8] = {184}, k185[8] = {185};
  const Case cases[] = {
      {{{1, false, plain}, {33, false, {}}}, true},
      {{{1, false, plain}, {32, false, {}}}, false},
      {{{1, false, k174}}, true},
      {{{1, false, k184}}, true},
      {{{1, false, k185}}, false},
      {{{1, true, wide}}, false},   // 16-wide entries: key codes 12 and 185 only
      {{{1, false, wide}}, true},   // read 8 wide, 174 is a key code
      {{}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(patch_contains_contour_semantics(cases[i].records), cases[i].found) << i;
  }
}

}  // namespace
}  // namespace corvina::synth
