// Control laws, the binary64 and binary32 ADSR laws and the envelope settings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "synth/envelope/envelope_law.hpp"
#include "synth/envelope/model_envelope.hpp"
#include "synth/modular/laws/control_law.hpp"

namespace corvina::synth {
namespace {

using Quad = __float128;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Two node rows: an oscillator (slot 0 ratio 0..64, slot 3 level 0..4) and a
// filter (slot 0 cutoff 20..20000 Hz).
const NodeKind kRows[] = {NodeKind::oscillator(OscillatorWaveform::Sine), NodeKind::with_mode(NodeKindTag::Filter, 0)};

// Keeps the routes, entries and macros of one test together. The routes must be filled in before
// program() is called, since that call builds the entries from them. The macros are handed to the
// law separately and do not depend on that order.
struct LawFixture {
  std::vector<CompiledMacroRoute> routes0, routes1;
  std::vector<CompiledMacroEntry> entries;
  MacroValues macros{};
  ControlLawProgram program(GraphPrecision mapping) {
    entries = {{0, routes0}, {1, routes1}};
    return {mapping, kRows, entries};
  }
};

// The reference result with one rounding. The product of two doubles needs at most 106 bits and
// fits in the 113 of __float128, so precision is given up when the sum becomes a double at the
// end.
double exact_sum(double authored, std::initializer_list<std::pair<double, double>> terms) {
  Quad sum = authored;
  for (auto [macro, depth] : terms) sum += static_cast<Quad>(macro) * static_cast<Quad>(depth);
  return static_cast<double>(sum);
}

TEST(ModularControlLaw, PreciseLawRoundsOnce) {
  struct Case {
    double authored, macro, depth;
  };
  const Case cases[] = {{0.1, 0.7, 0.3}, {0.1, 0.1, 0.1}, {1.0, 1.0 / 3.0, 3.0}, {0.5, 0.0, 0.3}};
  for (const Case& c : cases) {
    LawFixture f;
    // A route is written as depth, row, slot. Row 0, slot 3 is the level with its range of 0 to 4,
    // so none of these sums, such as 0.1 + 0.7 × 0.3 = 0.31, is changed by the limits.
    f.routes0 = {{ParameterValue::f64(c.depth), 0, 3}};
    f.macros.values[0] = ParameterValue::f64(c.macro);
    const auto got = ControlLaw::effective_value(f.program(GraphPrecision::Binary64), ParameterValue::f64(c.authored),
                                                 f.macros, 0, 3, 48000.0f);
    ASSERT_TRUE(got.is_binary64());
    EXPECT_EQ(got.binary64, exact_sum(c.authored, {{c.macro, c.depth}})) << c.authored << " " << c.macro;
  }
  // The fixture that separates one rounding from two.
  ASSERT_NE(0.1 + 0.1 * 0.1, exact_sum(0.1, {{0.1, 0.1}}));
  // A zero macro contributes exactly nothing.
  LawFixture f;
  f.routes0 = {{ParameterValue::f64(0.3), 0, 3}};
  f.macros.values[0] = ParameterValue::f64(0.0);
  EXPECT_EQ(ControlLaw::effective_value(f.program(GraphPrecision::Binary64), ParameterValue::f64(0.1), f.macros, 0, 3,
                                        48000.0f)
                .binary64,
            0.1);
}

TEST(ModularControlLaw, LegacyLawUsesBinary32Factors) {
  LawFixture f;
  // With an authored value of 0 and a macro of 1 the result is the depth alone, so the way the law
  // handles the depth is directly visible: 0.1 narrowed to binary32 and widened again is not the
  // double 0.1.
  f.routes0 = {{ParameterValue::f64(0.1), 0, 3}};
  f.macros.values[0] = ParameterValue::f64(1.0);
  const auto legacy = ControlLaw::effective_value(f.program(GraphPrecision::LegacyF32), ParameterValue::f64(0.0),
                                                  f.macros, 0, 3, 48000.0f);
  EXPECT_EQ(legacy.binary64, static_cast<double>(0.1f));
  const auto precise = ControlLaw::effective_value(f.program(GraphPrecision::Binary64), ParameterValue::f64(0.0),
                                                   f.macros, 0, 3, 48000.0f);
  EXPECT_EQ(precise.binary64, 0.1);
  // A binary32 authored value gives a binary32 result.
  const auto narrow = ControlLaw::effective_value(f.program(GraphPrecision::LegacyF32), ParameterValue::f32(0.2f),
                                                  f.macros, 0, 3, 48000.0f);
  EXPECT_FALSE(narrow.is_binary64());
  // The binary32 factors are added as doubles and only the sum is narrowed.
  EXPECT_EQ(narrow.binary32, static_cast<float>(static_cast<double>(0.2f) + static_cast<double>(0.1f)));
}

TEST(ModularControlLaw, RoutesMatchByRowAndSlot) {
  for (GraphPrecision mapping : {GraphPrecision::LegacyF32, GraphPrecision::Binary64}) {
    LawFixture f;
    // Sorted by (row, slot); two routes of macro 0 and one of macro 1 reach (0, 3).
    f.routes0 = {{ParameterValue::f64(8.0), 0, 0}, {ParameterValue::f64(0.25), 0, 3}, {ParameterValue::f64(0.5), 0, 3},
                 {ParameterValue::f64(9000.0), 1, 0}};
    f.routes1 = {{ParameterValue::f64(0.125), 0, 3}, {ParameterValue::f64(7.0), 1, 1}};
    f.macros.values[0] = ParameterValue::f64(1.0);
    f.macros.values[1] = ParameterValue::f64(2.0);
    const auto program = f.program(mapping);
    // 1.0 + 1 × (0.25 + 0.5) + 2 × 0.125 = 2.0. The depths 8.0, 9000.0 and 7.0 aim at other places
    // and would push the sum far off. All terms are exact in binary32, so both mappings agree.
    EXPECT_EQ(ControlLaw::effective_value(program, ParameterValue::f64(1.0), f.macros, 0, 3, 48000.0f).binary64, 2.0)
        << int(mapping);
    // No route: the authored value clamped.
    EXPECT_EQ(ControlLaw::effective_value(program, ParameterValue::f64(100.0), f.macros, 0, 1, 48000.0f).binary64, 96.0);
    // Above a hertz parameter's ceiling: 0.45 × rate.
    EXPECT_EQ(ControlLaw::effective_value(program, ParameterValue::f32(1000.0f), f.macros, 1, 0, 8000.0f).binary32,
              3600.0f);
  }
}

TEST(ModularControlLawDeathTest, OutsideTheProgramIsFatal) {
  LawFixture f;
  f.routes0 = {};
  const auto program = f.program(GraphPrecision::Binary64);
  // There are two rows, 0 and 1, so row 2 is the first outside. On the next line the row exists
  // but the filter has no slot 3.
  EXPECT_DEATH(ControlLaw::effective_value(program, ParameterValue::f64(0.0), f.macros, 2, 0, 48000.0f), "node row");
  EXPECT_DEATH(ControlLaw::effective_value(program, ParameterValue::f64(0.0), f.macros, 1, 3, 48000.0f), "parameter slot");
  // A macro slot of 8 is fatal even though its entry has no routes that could use it.
  std::vector<CompiledMacroEntry> bad = {{8, {}}};
  const ControlLawProgram wide_slot{GraphPrecision::LegacyF32, kRows, bad};
  EXPECT_DEATH(ControlLaw::effective_value(wide_slot, ParameterValue::f64(0.0), f.macros, 0, 0, 48000.0f), "macro slot");
}

TEST(ModularEnvelopeLaw, BinaryCoefficients) {
  EnvelopeLaw law;
  law.sample_rate = 48000.0;
  law.prepare_adsr({5.0f, 150.0f, 0.7f, 250.0f});
  // The divisors are the stage times in frames at 48 frames per ms: 5 ms are 240, 150 ms are 7200
  // and 250 ms are 12000.
  EXPECT_EQ(law.attack, -std::expm1(-1.4663370687934272 / 240.0));
  EXPECT_EQ(law.decay, -std::expm1(-std::log((1.0 - static_cast<double>(0.7f) + 0.001) / 0.001) / 7200.0));
  EXPECT_EQ(law.decay_to_60db, -std::expm1(-6.907755278982137 / 7200.0));
  EXPECT_EQ(law.release, -std::expm1(-9.210440366976517 / 12000.0));
  EXPECT_NEAR(1.4663370687934272, std::log(13.0 / 3.0), 1e-15);

  law.prepare_adsr({kNaN, 150.0f, 1.0f, 250.0f});
  EXPECT_EQ(law.settings.attack_ms, 5.0f);
  EXPECT_EQ(law.attack, -std::expm1(-1.4663370687934272 / 240.0));
  EXPECT_GT(law.decay, 0.0);
  // At sustain 1 the logarithm would be that of 1, which is 0, and the decay would stand still;
  // 2^-52 takes its place. expm1 keeps so small a step, where 1 - exp would round to 0.
  EXPECT_EQ(law.decay, -std::expm1(-0x1p-52 / 7200.0));
}

TEST(ModularEnvelopeSettings, LanesSanitise) {
  // NaN takes the lane's default, here 5 ms, while a finite value goes to the nearest limit: a
  // decay of 0 becomes 1 and a release of 1e9 becomes 30000.
  EXPECT_EQ((AdsrSettings{kNaN, 0.0f, 2.0f, 1e9f}.sanitized()), (AdsrSettings{5.0f, 1.0f, 1.0f, 30000.0f}));
  const EnvelopeSettings wild{-1.0f, 1e9f, -0.5f, kNaN, kNaN, 9.0f};
  EXPECT_EQ(wild.sanitized(), (EnvelopeSettings{0.5f, 20000.0f, 0.0f, 250.0f, 1.0f, 4.0f}));
  EXPECT_EQ((EnvelopeSettings{5, 150, 0.7f, 250, -2.0f, kNaN}.sanitized()), (EnvelopeSettings{5, 150, 0.7f, 250, 0.0f, 0.5f}));
}

TEST(ModularAdsrEnvelope32, RateAndCoefficients) {
  AdsrSettings settings{0.5f, 150.0f, 1.0f, 250.0f};
  const AdsrEnvelope32 slow = AdsrEnvelope32::make(settings, 1000.0f);
  // A rate below 8000 is raised; at 8000 Hz 0.5 ms is 4 frames.
  EXPECT_EQ(slow.state.rate, 8000.0f);
  EXPECT_EQ(slow.state.attack_coefficient, 1.0f - std::exp(-1.466337f / 4.0f));
  struct RateCase {
    float in, out;
  };
  for (RateCase c : {RateCase{1e6f, 1e6f}, RateCase{100.0f, 8000.0f}, RateCase{kNaN, 48000.0f}, RateCase{44100.0f, 44100.0f}}) {
    // make writes the sanitised settings back into its argument, so each case needs a variable of
    // its own.
    AdsrSettings s{};
    EXPECT_EQ(AdsrEnvelope32::make(s, c.in).state.rate, c.out) << c.in;
  }
  // One frame when T × m is below 1: the law itself at n = 1.
  const Adsr32Coefficients one = adsr32_coefficients(1.0f, 1.0f, 0.7f, 1.0f);
  EXPECT_NEAR(one.attack, 0.7692f, 1e-4f);
  // Sustain 1 still decays, from 2^-23.
  EXPECT_EQ(slow.state.decay_coefficient, 1.0f - std::exp(-0x1p-23f / 1200.0f));
  const Adsr32Coefficients held = adsr32_coefficients(1.0f, 1.0f, 1.0f, 1.0f);
  // With one frame, 2^-23 still shows beside 1 in binary32. Spread over 1200 frames it would be
  // near 1e-10, exp would round to 1 and the difference would be 0.
  EXPECT_EQ(held.decay, 1.0f - std::exp(-0x1p-23f));
  EXPECT_GT(held.decay, 0.0f);

  AdsrSettings wild{kNaN, 0.0f, 2.0f, 1e9f};
  AdsrEnvelope32 envelope = AdsrEnvelope32::make(wild, 48000.0f);
  EXPECT_EQ(wild, (AdsrSettings{5.0f, 1.0f, 1.0f, 30000.0f}));  // replaced by the sanitised form
  envelope.state.trigger();
  // One step into the attack gives a level that a restart would lose. Retuning may change only the
  // coefficients: the new 10 ms are 480 frames.
  envelope.state.next_level();
  const float level = envelope.state.level;
  AdsrSettings retuned{10.0f, 100.0f, 0.5f, 300.0f};
  envelope.retune(retuned);
  EXPECT_EQ(envelope.state.level, level);
  EXPECT_EQ(envelope.state.stage, EnvelopeStage::Attack);
  EXPECT_EQ(envelope.state.attack_coefficient, 1.0f - std::exp(-1.466337f / 480.0f));
  EXPECT_EQ(envelope.settings(), retuned);
}

// The envelope node and the models step the same envelope; at a rate where
// both frame counts agree their coefficients and levels agree bit for bit.
TEST(ModularAdsrEnvelope32, SharesTheModelsLaw) {
  AdsrSettings settings{5.0f, 150.0f, 0.6f, 250.0f};
  AdsrEnvelope32 node = AdsrEnvelope32::make(settings, 48000.0f);
  ModelEnvelope model;
  model.configure(48000.0f, 5.0f, 150.0f, 0.6f, 250.0f);
  EXPECT_EQ(node.state.attack_coefficient, model.attack_coefficient);
  EXPECT_EQ(node.state.decay_coefficient, model.decay_coefficient);
  EXPECT_EQ(node.state.release_coefficient, model.release_coefficient);
  node.state.trigger();
  model.trigger();
  for (int frame = 0; frame < 30000; ++frame) {
    // By now attack and decay, 240 and 7200 frames long, are over, so the release starts from the
    // sustain. The 18000 frames left are more than its 12000, enough to reach idle.
    if (frame == 12000) {
      node.state.release();
      model.release();
    }
    // The assertion ends the test at the first frame that differs; each later level is computed
    // from the one before, so thousands of further failures would say nothing new.
    ASSERT_EQ(node.state.next_level(), model.next_level()) << frame;
  }
  EXPECT_TRUE(node.state.idle());
}

}  // namespace
}  // namespace corvina::synth
