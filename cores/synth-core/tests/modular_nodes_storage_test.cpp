// Node storage rows: smoother storage and its dirty set, the control state,
// the row build with its law checks, and the checkpoint copy of rows.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/modular/nodes/persist.hpp"
#include "dsp/sample_sinc/kernel_table.hpp"
#include "synth/phase_reconstruction/kernels/kernels.hpp"
#include "wavetable_bank_fixture.hpp"

namespace corvina::synth {
namespace {

constexpr float kInff = std::numeric_limits<float>::infinity();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// The catalogue defaults are binary32. With wide set they are widened, so a wide row starts from
// exactly the same numbers as a narrow one.
std::vector<ParameterValue> defaults(const NodeKind& kind, bool wide) {
  std::vector<ParameterValue> v;
  for (const ParameterSpec& spec : kind.parameter_catalog())
    v.push_back(wide ? ParameterValue::f64(spec.default_value) : ParameterValue::f32(spec.default_value));
  return v;
}

// One smoother for each time given. The range of +-1e9 is far wider than the finite targets used
// here, so only the smoothing time matters to these tests.
std::vector<ParameterSpec> catalog_of(std::initializer_list<float> smoothing_ms) {
  std::vector<ParameterSpec> c;
  for (const float ms : smoothing_ms) c.push_back(ParameterSpec{"x", -1e9f, 1e9f, 0.0f, ms});
  return c;
}

// Owns the storage behind a DirtySet. Bits 0 to 63 of the smoothers live in first, later ones in
// words, and each bit of summary marks a word that still has dirty bits. An advance clears bits
// through the set, so the tests read the result back from these fields, and the object must
// outlive the call.
struct Dirty {
  std::uint64_t first = ~0ull, summary = 0;
  std::vector<std::uint64_t> words;
  DirtySet set() { return {first, words, summary}; }
};

TEST(SmootherStorage, Binary32JumpLandsThenSettles) {
  const auto catalog = catalog_of({0.0f});
  const ParameterValue start[] = {ParameterValue::f32(0.1f)};
  SmootherStorage s = SmootherStorage::make(catalog, start, SmootherLayout::Binary32, 48000.0f);
  EXPECT_EQ(s.binary32(0).coefficient, 1.0f);
  // From 0.1 to 1e-3 a jump lands one rounding away: (t - c) * 1 + c != t.
  const float target = 1e-3f;
  // set_target takes no dirty set, so the caller has to mark the smoother itself. Here d.first = 1
  // does that; without the mark the advance would pass over smoother 0.
  s.set_target(0, ParameterValue::f32(target));
  Dirty d;
  d.first = 1;
  float out[1] = {};
  s.advance_f32(out, d.set());
  // The expected value repeats the smoother step (t - c) * k + c in binary32 with k = 1, so it
  // includes the same rounding error.
  EXPECT_EQ(out[0], (target - 0.1f) * 1.0f + 0.1f);
  EXPECT_NE(out[0], target);
  // The bit stays set as long as a step changes the value. The second advance closes the rounding
  // gap and still counts as a change; only the third finds nothing to move and clears the bit.
  EXPECT_EQ(d.first, 1u);
  s.advance_f32(out, d.set());
  EXPECT_EQ(out[0], target);
  EXPECT_EQ(d.first, 1u);
  s.advance_f32(out, d.set());
  EXPECT_EQ(d.first, 0u);
}

TEST(SmootherStorage, Binary64JumpSettlesOnTheNextStep) {
  const auto catalog = catalog_of({0.0f, 10.0f});
  const ParameterValue start[] = {ParameterValue::f64(0.25), ParameterValue::f64(0.0)};
  SmootherStorage s = SmootherStorage::make(catalog, start, SmootherLayout::Binary64, 48000.0f);
  EXPECT_EQ(s.binary64(0).coefficient, 1.0);
  // The coefficient is 1 - exp(-1 / n), with n the smoothing time in frames: 48000 x 0.01 = 480
  // gives about 0.00208. Using expm1 keeps the digits that subtracting from 1 would lose for a
  // small exponent.
  EXPECT_EQ(s.binary64(1).coefficient, -std::expm1(-1.0 / (48000.0 * (10.0f * 0.001))));
  s.set_target(0, ParameterValue::f64(0.75));
  Dirty d;
  // Only smoother 0 is marked, so the second one, already at its target, takes no part in the
  // advances.
  d.first = 1;
  double out[2] = {};
  s.advance_f64(out, d.set());
  // 0.25 and 0.75 are exact in binary, so the jump lands at once: (0.75 - 0.25) * 1 + 0.25. The
  // next step changes nothing and clears the bit, one step earlier than in the binary32 test
  // above.
  EXPECT_EQ(out[0], 0.75);
  EXPECT_EQ(d.first, 1u);
  s.advance_f64(out, d.set());
  EXPECT_EQ(d.first, 0u);
}

// A NaN or infinite target must not enter the recurrence, where it would spoil every later value.
// The call still hands back a non-finite number, but the stored target keeps its last finite
// value.
TEST(SmootherStorage, NonFiniteTargetsAreIgnored) {
  const auto catalog = catalog_of({5.0f});
  for (const SmootherLayout layout : {SmootherLayout::Binary32, SmootherLayout::Binary64}) {
    const ParameterValue start[] = {layout == SmootherLayout::Binary32 ? ParameterValue::f32(0.5f)
                                                                       : ParameterValue::f64(0.5)};
    SmootherStorage s = SmootherStorage::make(catalog, start, layout, 48000.0f);
    for (const float bad : {kInff, -kInff, kNaNf}) {
      const ParameterValue v =
          layout == SmootherLayout::Binary32 ? ParameterValue::f32(bad) : ParameterValue::f64(bad);
      // For an infinity the first test is false, so set_target runs twice; as the target is
      // ignored both times, that does not change the outcome.
      EXPECT_TRUE(std::isnan(s.set_target(0, v)) || std::isinf(s.set_target(0, v)));
    }
    double out[1] = {};
    // Snapping writes the current target as binary64 in either layout, which shows that the target
    // is still 0.5 after the three bad values.
    s.snap_f64(out);
    EXPECT_EQ(out[0], 0.5) << static_cast<int>(layout);
  }
}

TEST(SmootherStorage, SixtyFiveSmoothersUseOneFurtherWord) {
  std::vector<ParameterSpec> catalog(65, ParameterSpec{"x", -1.0f, 1.0f, 0.0f, 0.0f});
  const std::vector<ParameterValue> values(65, ParameterValue::f32(0.0f));
  SmootherStorage s = SmootherStorage::make(catalog, values, SmootherLayout::Binary32, 48000.0f);
  // The first 64 smoothers need no further word because they live in the first field of the dirty
  // set. For 195 smoothers, 131 are left over: two full words and one with the low 3 bits set,
  // which is 7.
  EXPECT_EQ(modular_storage::bitset_words(64).size(), 0u);
  const std::vector<std::uint64_t> words = modular_storage::bitset_words(65);
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0], 1u);
  EXPECT_EQ(modular_storage::bitset_words(128 + 64 + 3), (std::vector<std::uint64_t>{~0ull, ~0ull, 7u}));
  s.set_target(64, ParameterValue::f32(0.5f));
  Dirty d;
  // Smoother 64 is bit 0 of words[0], and bit 0 of summary says that words[0] has work. Both must
  // be set, since summary tells the advance which words to visit.
  d.first = 0;
  d.words = {1};
  d.summary = 1;
  std::vector<float> out(65, 0.0f);
  s.advance_f32(out, d.set());
  EXPECT_EQ(out[64], 0.5f);
  EXPECT_EQ(d.summary, 1u);
  s.advance_f32(out, d.set());
  // When the last bit of a word clears, its summary bit must clear with it, or the settled word
  // would be visited again on each advance.
  EXPECT_EQ(d.words[0], 0u);
  EXPECT_EQ(d.summary, 0u);
}

TEST(SmootherStorageDeathTest, BrokenInvariants) {
  const auto one = catalog_of({1.0f});
  const ParameterValue v32[] = {ParameterValue::f32(0.0f)};
  const ParameterValue two[] = {ParameterValue::f32(0.0f), ParameterValue::f32(0.0f)};
  EXPECT_DEATH((void)SmootherStorage::make(one, two, SmootherLayout::Binary32, 48000.0f), "complete smoother catalog");
  SmootherStorage s32 = SmootherStorage::make(one, v32, SmootherLayout::Binary32, 48000.0f);
  // EXPECT_DEATH matches its text as a regular expression, which is why the parentheses of the
  // message are escaped.
  EXPECT_DEATH((void)s32.set_target(0, ParameterValue::f64(1.0)),
               "assertion failed: matches!\\(value, ParameterValue::Binary32\\(_\\)\\)");
  // Start values may have the other precision: binary32 values build a Binary64 storage here. Only
  // set_target insists that the value matches the layout.
  SmootherStorage s64 = SmootherStorage::make(one, v32, SmootherLayout::Binary64, 48000.0f);
  EXPECT_DEATH(SmootherStorage::copy_checkpoint(s32, s64),
               "internal error: entered unreachable code: checkpoint construction precision");
  const auto pair = catalog_of({1.0f, 1.0f});
  SmootherStorage s2 = SmootherStorage::make(pair, two, SmootherLayout::Binary32, 48000.0f);
  EXPECT_DEATH(SmootherStorage::copy_checkpoint(s2, s32), "checkpoint smoother count");
}

// ---- rows -----------------------------------------------------------------

NodeStorageLaws laws_of(const NodeKind& kind, bool wide_parameters = false) {
  return NodeStorageLaws{kind, PhaseSourceLaw::LegacyPoint, 0, 0, static_cast<std::uint8_t>(wide_parameters)};
}

struct Built {
  NodeKind kind;
  NodePlanRecord plan;
  CombLayout comb{};
};

// Makes a record that agrees with itself: parameter count, smoother layout and parameter law all
// follow from kind and wide. What s1, s2 and size mean depends on the variant, for instance the
// waveform and law of an oscillator or the voice count of a unison. Tests that need a broken
// record change single fields afterwards.
NodePlanRecord plan_of(const NodeKind& kind, NodeVariant variant, std::uint8_t s1 = 0, std::uint8_t s2 = 0,
                       std::uint64_t size = 0, bool wide = false) {
  NodePlanRecord p;
  p.laws = laws_of(kind, wide);
  p.binary64_parameters = wide;
  p.parameter_count = static_cast<std::uint32_t>(kind.parameter_catalog().size());
  p.smoother_layout = wide ? SmootherLayout::Binary64 : SmootherLayout::Binary32;
  // One binary32 control for each parameter. A binary64 row keeps these as rounded copies of its
  // wide values; setting the count to 0 leaves controls32 empty.
  p.mirror_count = p.parameter_count;
  p.runtime_kind = variant;
  p.setting1 = s1;
  p.setting2 = s2;
  p.size = size;
  return p;
}

// Passes the plan's own laws as those of the node, so the law checks cannot fail through this
// helper. Death tests that need a disagreement call persist::build_node_storage directly.
NodeStorageRow build(const NodePlanRecord& plan, const std::vector<ParameterValue>& values,
                     const CombLayout* comb = nullptr, std::uint32_t seed = 0x1234567u) {
  return persist::build_node_storage(CompiledNodeView{plan.laws, 0, false}, seed, values, NodeBuildResources{comb},
                                     plan, 48000.0f);
}

TEST(NodeStorageRowBuild, OscillatorControlState) {
  const NodeKind kind = NodeKind::oscillator(OscillatorWaveform::Saw);
  const NodePlanRecord plan = plan_of(kind, NodeVariant::Oscillator, 1, 1);
  const NodeStorageRow row = build(plan, defaults(kind, false));
  ASSERT_EQ(row.node.variant(), NodeVariant::Oscillator);
  // The second setting chooses the oscillator law; 1 stands for Accurate here and 3 for Binary64
  // in the next test.
  EXPECT_EQ(std::get<0>(row.node.state).law(), OscillatorLaw::Accurate);
  EXPECT_EQ(row.controls32, (std::vector<float>{1.0f, 0.0f, 0.0f, 1.0f, 0.5f, 0.0f, 0.0f}));
  EXPECT_FALSE(row.has_controls64());
  EXPECT_EQ(row.smoother_count, 7u);
  // A new row has each of its smoothers marked, 7 bits for 7 parameters. The first advance
  // therefore visits them all, and a target set right after the build needs no mark of its own.
  EXPECT_EQ(row.dirty_first, 0x7fu);
  EXPECT_TRUE(row.dirty_words.empty());
  EXPECT_EQ(row.dirty_summary, 0u);
}

TEST(NodeStorageRowBuild, Binary64OscillatorKeepsItsStartPhaseAndNoMirror) {
  const NodeKind kind = NodeKind::oscillator(OscillatorWaveform::Sine);
  NodePlanRecord plan = plan_of(kind, NodeVariant::Oscillator, 0, 3, 0, true);
  plan.mirror_count = 0;
  std::vector<ParameterValue> values = defaults(kind, true);
  // Control 5 is the start phase. 0.1 has no exact binary32 form, so any detour through float on
  // the way to the node would change the phase and show up below.
  values[5] = ParameterValue::f64(0.1);  // not a binary32 value
  const NodeStorageRow row = build(plan, values);
  EXPECT_TRUE(row.controls32.empty());
  ASSERT_EQ(row.controls64.size(), 7u);
  EXPECT_EQ(row.controls64[5], 0.1);
  const OscillatorNode& osc = std::get<0>(row.node.state);
  EXPECT_EQ(osc.law(), OscillatorLaw::Binary64);
  const OscillatorNode reference = OscillatorNode::make_wide(OscillatorWaveform::Sine, 48000.0f, 0.1);
  // Compared as bits, so that the row build and a direct make_wide call must agree on the exact
  // start phase and not merely closely.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(osc.accurate().record().hi),
            std::bit_cast<std::uint64_t>(reference.accurate().record().hi));
  EXPECT_NE(osc.accurate().normalised_phase(), static_cast<double>(0.1f));
}

TEST(NodeStorageRowBuild, SeedAndSizes) {
  const NodeKind noise = NodeKind::plain(NodeKindTag::Noise);
  const NodeStorageRow white = build(plan_of(noise, NodeVariant::WhiteNoise), defaults(noise, false), nullptr, 77);
  // The seed becomes the noise state unchanged. The literal index picks the alternative by its
  // position in the node state, so it has to follow if the order of the alternatives changes.
  EXPECT_EQ(std::get<17>(white.node.state).state, 77u);
  const NodeKind unison = NodeKind::unison(OscillatorWaveform::Saw, 5);
  const NodeStorageRow u = build(plan_of(unison, NodeVariant::Unison, 1, 0, 5), defaults(unison, false));
  EXPECT_EQ(std::get<36>(u.node.state).count(), 5u);
  // A unison node has 11 smoothers of its own and 6 for each voice: 11 + 6 x 5 = 41, which still
  // fits in the first word.
  EXPECT_EQ(u.smoother_count, 11u + 6u * 5u);
  EXPECT_EQ(u.dirty_first, (1ull << 41) - 1);
  EXPECT_TRUE(u.dirty_words.empty());
  const NodeKind wide = NodeKind::unison(OscillatorWaveform::Saw, 16);  // 107 smoothers
  const NodeStorageRow w = build(plan_of(wide, NodeVariant::Unison, 1, 0, 16), defaults(wide, false));
  EXPECT_EQ(w.dirty_first, ~0ull);
  // With 16 voices there are 11 + 96 = 107 smoothers. 64 of them fill dirty_first and the other 43
  // go into one further word, announced by summary bit 0.
  EXPECT_EQ(w.dirty_words, (std::vector<std::uint64_t>{(1ull << 43) - 1}));
  EXPECT_EQ(w.dirty_summary, 1u);
}

TEST(NodeStorageRowBuildDeathTest, LawDisagreementsAndUnbuiltKinds) {
  const NodeKind kind = NodeKind::oscillator(OscillatorWaveform::Saw);
  const NodePlanRecord plan = plan_of(kind, NodeVariant::Oscillator);
  const std::vector<ParameterValue> values = defaults(kind, false);
  struct Case {
    NodeStorageLaws node;
    const char* text;
  };
  // Each copy differs from the plan in a single field, so the message that appears proves which
  // comparison stopped the build.
  NodeStorageLaws other_kind = plan.laws, source = plan.laws, fm = plan.laws, signal = plan.laws, param = plan.laws;
  other_kind.kind = NodeKind::oscillator(OscillatorWaveform::Pulse);
  source.source_law = PhaseSourceLaw::Reconstructed20;
  fm.fm_arithmetic_law = 1;
  signal.signal_law = 1;
  param.parameter_law = 1;
  for (const Case& c : {Case{other_kind, "node storage kind"}, Case{source, "node storage source law"},
                        Case{fm, "node storage FM arithmetic law"}, Case{signal, "node storage signal law"},
                        Case{param, "node storage parameter law"}}) {
    EXPECT_DEATH((void)persist::build_node_storage(CompiledNodeView{c.node, 0, false}, 1, values, {}, plan, 48000.0f),
                 c.text);
  }
  std::vector<ParameterValue> short_values = values;
  short_values.pop_back();
  EXPECT_DEATH((void)build(plan, short_values), "complete control catalog");
  const NodeKind player = NodeKind::sample_player(0);
  // The resources hold no prepared samples, so the lookup for sample 0 has to stop and not read
  // past the end. The granular node fails in the same way.
  EXPECT_DEATH((void)build(plan_of(player, NodeVariant::SamplePlayer), defaults(player, false)),
               "index out of bounds: prepared sample entry");
  const NodeKind granular = NodeKind::granular(0, 4);
  EXPECT_DEATH((void)build(plan_of(granular, NodeVariant::Granular, 0, 0, 4), defaults(granular, false)),
               "index out of bounds: prepared sample entry");
  const NodeKind function = NodeKind::function_generator(2, FunctionGeneratorMode::Gated);
  // The wide function generator needs binary64 values, and this row is given binary32 defaults.
  EXPECT_DEATH((void)build(plan_of(function, NodeVariant::WideFunctionGenerator, 0, 0, 2), defaults(function, false)),
               "compiled native function values");
  const NodeKind fm_kind = NodeKind::plain(NodeKindTag::FmOperator);
  NodePlanRecord fm_plan = plan_of(fm_kind, NodeVariant::FmOperatorSource);
  // The source law is changed in the plan, and the same laws are passed for the node, so the law
  // check passes. The build then stops because no kernel tables were supplied for a reconstructed
  // source.
  fm_plan.laws.source_law = PhaseSourceLaw::Reconstructed20;
  EXPECT_DEATH((void)persist::build_node_storage(CompiledNodeView{fm_plan.laws, 0, false}, 1, defaults(fm_kind, false), {},
                                                 fm_plan, 48000.0f),
               "prepared reconstructed phase source plan");
  const NodeKind sw = NodeKind::counted(NodeKindTag::SequentialSwitch, 2);
  const std::uint32_t far_port[] = {128};
  EXPECT_DEATH((void)persist::build_node_storage(CompiledNodeView{laws_of(sw), 0, false, far_port}, 1,
                                                 defaults(sw, false), {}, plan_of(sw, NodeVariant::SequentialSwitch, 2),
                                                 48000.0f),
               "node input port index");
  const NodeKind comb = NodeKind::comb_resonator(20, CombResonatorMode::Feedback);
  const NodePlanRecord comb_plan = plan_of(comb, NodeVariant::CombResonator);
  EXPECT_DEATH((void)build(comb_plan, defaults(comb, false), nullptr), "prepared comb layout");
  // A layout made for 44100 Hz offered to a build at 48000 Hz. A comb row needs a layout that
  // agrees with its plan; a null pointer and a foreign layout are refused with the same message.
  const CombLayout other{44100.0, 2209, 20};
  EXPECT_DEATH((void)build(comb_plan, defaults(comb, false), &other), "prepared comb layout");
}

TEST(NodeStorageRowControls, SettledNodeStopsChanging) {
  const NodeKind kind = NodeKind::oscillator(OscillatorWaveform::Saw);
  NodeStorageRow row = build(plan_of(kind, NodeVariant::Oscillator, 1, 1), defaults(kind, false));
  // No dirty mark is set by hand: the row is fresh from the build, so smoother 3 is still marked
  // from there.
  row.smoothers.set_target(3, ParameterValue::f32(0.25f));  // level, 10 ms
  // advance_frame returns true while a control still changes. The loop is capped, so a smoother
  // that never settles fails the check below and does not hang the test.
  int frames = 0;
  while (ControlRecurrence::advance_frame(row) && frames < 100000) ++frames;
  EXPECT_FALSE(ControlRecurrence::advance_frame(row));
  EXPECT_LT(frames, 100000);
  EXPECT_GT(frames, 100);  // a 10 ms smoother moves for many frames
  // Binary32 settles where rounding stops moving it, next to the target.
  EXPECT_NEAR(row.controls32[3], 0.25f, 1e-4f);
  const float settled = row.controls32[3];
  // Refresh reads the settled values back and marks every smoother dirty.
  row.controls32[3] = 9.0f;
  ControlRecurrence::refresh(row);
  EXPECT_EQ(row.controls32[3], settled);
  EXPECT_EQ(row.dirty_first, 0x7fu);
}

TEST(NodeStorageRowControls, WideAdvanceMirrorsIntoBinary32) {
  const NodeKind kind = NodeKind::oscillator(OscillatorWaveform::Saw);
  NodeStorageRow row = build(plan_of(kind, NodeVariant::Oscillator, 1, 2, 0, true), defaults(kind, true));
  row.smoothers.set_target(0, ParameterValue::f64(0.1));
  // Created after the row is built and the target set, so that only the 20000 advances are
  // counted.
  testing::AudioPathCounter counter;
  for (int i = 0; i < 20000; ++i) ControlRecurrence::advance_wide(row);
  EXPECT_TRUE(counter.clean()) << counter.describe();
  EXPECT_NEAR(row.controls64[0], 0.1, 1e-12);
  // The binary32 control is the rounded wide value, not the result of a second smoother running in
  // binary32, so the two cannot drift apart.
  EXPECT_EQ(row.controls32[0], static_cast<float>(row.controls64[0]));
  EXPECT_EQ(row.dirty_first, 0u);
  // Nothing dirty: the values stay as they are.
  row.controls32[0] = 7.0f;
  ControlRecurrence::advance_wide(row);
  EXPECT_EQ(row.controls32[0], 7.0f);
}

TEST(NodeStorageRowControlsDeathTest, WideAdvanceNeedsWideValues) {
  const NodeKind kind = NodeKind::oscillator(OscillatorWaveform::Saw);
  NodeStorageRow row = build(plan_of(kind, NodeVariant::Oscillator, 1, 1), defaults(kind, false));
  EXPECT_DEATH(ControlRecurrence::advance_wide(row), "compiled wide parameters");
}

// ---- checkpoint copy --------------------------------------------------------

// What input 0 carries: a rising pitch, a clock, or a small signal (with a
// 220 Hz base on input 1, the comb's tuning).
enum class Drive { Pitch, Clock, Signal };

// One node configuration with all that is needed to build and render it. The entries in fixtures()
// fill it by position, so a new field belongs at the end, or those initialisers would shift.
// outputs and inputs give the lengths of the frame buffers; connected lists the input ports that
// count as cabled.
struct Fixture {
  NodePlanRecord plan;
  std::vector<ParameterValue> values;
  std::size_t outputs;
  CombLayout comb{};
  std::size_t inputs = 12;
  std::vector<std::uint32_t> connected{};
  bool stateful = true;  // a fresh twin renders differently from a copied one
  Drive drive = Drive::Pitch;
  std::optional<PinnedGrainWindow> pinned{};  // granular nodes
};

// A stereo sample of 6000 frames at 44.1 kHz: a 441 Hz sine on the left,
// a slower one on the right, with its reduced levels.
const SharedSampleLevels& sample_levels() {
  // Built once, on first use, and kept for the whole process, so the many fixture rows share one
  // set of levels and never outlive it.
  static const SharedSampleLevels levels = [] {
    std::vector<float> left(6000), right(6000);
    for (std::size_t i = 0; i < left.size(); ++i) {
      // 0.01 cycles per frame at 44100 frames per second is 441 Hz, the root frequency that
      // build_fixture passes on. The right channel has 0.003 cycles, 132.3 Hz, at half the level,
      // so swapped channels would not go unnoticed.
      left[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * 0.01 * static_cast<double>(i)));
      right[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 0.003 * static_cast<double>(i)));
    }
    return sample_reduction::prepare(*PreparedSample::from_stereo(std::move(left), std::move(right), 44100),
                                     SampleEdge::Clamp, SampleReduction::OrderedF64, dsp::windowed_sinc_kernels());
  }();
  return levels;
}

// Turns a fixture into a row; two calls with different seeds give twins that differ only in what
// the seed starts. The resources point into f, and the static kernel tables and wavetable bank are
// shared by all rows.
NodeStorageRow build_fixture(const Fixture& f, std::uint32_t seed) {
  static const KernelTablesHandle kernels = plain_kernel_tables(kernel_paths(dsp::cpu_features()));
  static const WavetableBankHandle bank = test::sine_and_square();
  // Only a comb node is given a layout; the default one in the other fixtures is not passed on.
  const CombLayout* comb = f.plan.runtime_kind == NodeVariant::CombResonator ? &f.comb : nullptr;
  NodeBuildResources resources{comb, &kernels, &bank};
  resources.sample_levels = &sample_levels();
  resources.root_frequency = 441.0;
  resources.grain_window = f.pinned ? &*f.pinned : nullptr;
  return persist::build_node_storage(CompiledNodeView{f.plan.laws, 0, false, f.connected}, seed, f.values, resources,
                                     f.plan, 48000.0f);
}

// The order of the first six entries is part of the contract: the tests below fetch 0 to 2 as the
// binary32 pulse oscillators with laws 0, 1 and 2, 3 as the binary64 one, and 4 and 5 as the LFO
// with laws 0 and 1. Add new fixtures after these.
std::vector<Fixture> fixtures() {
  std::vector<Fixture> f;
  const NodeKind osc = NodeKind::oscillator(OscillatorWaveform::Pulse);
  for (const std::uint8_t law : {0, 1, 2}) f.push_back({plan_of(osc, NodeVariant::Oscillator, 2, law), defaults(osc, false), 1});
  f.push_back({plan_of(osc, NodeVariant::Oscillator, 2, 3, 0, true), defaults(osc, true), 1});
  const NodeKind lfo = NodeKind::with_mode(NodeKindTag::Lfo, 1);
  for (const std::uint8_t law : {0, 1}) f.push_back({plan_of(lfo, NodeVariant::Lfo, 1, law), defaults(lfo, false), 1});
  const NodeKind noise = NodeKind::plain(NodeKindTag::Noise);
  f.push_back({plan_of(noise, NodeVariant::WhiteNoise), defaults(noise, false), 1});
  const NodeKind colored = NodeKind::counted(NodeKindTag::ColoredNoise, 6);
  f.push_back({plan_of(colored, NodeVariant::ShapedNoise, 6, 0), defaults(colored, false), 3});
  const NodeKind folder = NodeKind::plain(NodeKindTag::Wavefolder);
  f.push_back({plan_of(folder, NodeVariant::Wavefolder), defaults(folder, false), 4});
  const NodeKind comb = NodeKind::comb_resonator(20, CombResonatorMode::Feedback);
  Fixture c{plan_of(comb, NodeVariant::CombResonator), defaults(comb, false), 10, CombLayout{48000.0, 2404, 20}};
  // The plan and the build resources must name the same comb layout, or the build stops with the
  // message tested above. 2404 is 48000 / 20 + 4.
  c.plan.comb = c.comb;
  c.drive = Drive::Signal;
  f.push_back(c);
  const NodeKind unison = NodeKind::unison(OscillatorWaveform::Saw, 3);
  f.push_back({plan_of(unison, NodeVariant::Unison, 1, 0, 3), defaults(unison, false), 5});
  const NodeKind delay = NodeKind::plain(NodeKindTag::UnitDelay);
  // The closing false means that this node is not required to render differently from a fresh twin
  // after the copy; the copied twin must still match bit for bit.
  f.push_back({plan_of(delay, NodeVariant::UnitDelay), defaults(delay, false), 1, {}, 12, {}, false});
  // Sync and multi-wave oscillators under both filter laws, the external
  // trigger (input 8) cabled.
  const NodeKind sync = NodeKind::sync_oscillator(OscillatorWaveform::Saw);
  const NodeKind multi = NodeKind::plain(NodeKindTag::MultiWaveOscillator);
  for (const std::uint8_t law : {0, 1}) {
    f.push_back({plan_of(sync, NodeVariant::SyncOscillator, law), defaults(sync, false), 9, {}, 12, {8}});
    f.push_back({plan_of(multi, NodeVariant::MultiWaveOscillator, law), defaults(multi, false), 11, {}, 12, {8}});
  }
  // FM operators: both source laws, binary32 and native binary64.
  const NodeKind fm = NodeKind::plain(NodeKindTag::FmOperator);
  for (const PhaseSourceLaw law : {PhaseSourceLaw::LegacyPoint, PhaseSourceLaw::Reconstructed20}) {
    Fixture narrow{plan_of(fm, NodeVariant::FmOperatorSource), defaults(fm, false), 1, {}, 4};
    Fixture native{plan_of(fm, NodeVariant::NativeFm64, 0, 0, 0, true), defaults(fm, true), 1, {}, 4};
    // The source law is written twice, into the laws and into setting1, so that the builder and
    // the node agree on it. The kernel tables that Reconstructed20 needs come from build_fixture.
    for (Fixture* x : {&narrow, &native}) {
      x->plan.laws.source_law = law;
      x->plan.setting1 = static_cast<std::uint8_t>(law);
    }
    // The native binary64 operator is the one variant here that carries FM arithmetic law 1; the
    // binary32 operator keeps 0.
    native.plan.laws.fm_arithmetic_law = 1;
    f.push_back(narrow);
    f.push_back(native);
  }
  const NodeKind table = NodeKind::wavetable(0);
  Fixture wavetable{plan_of(table, NodeVariant::WavetableSource), defaults(table, false), 1, {}, 5};
  wavetable.values[4] = ParameterValue::f32(0.4f);  // between the two frames
  f.push_back(wavetable);
  // Filters in both precisions.
  const NodeKind filter = NodeKind::with_mode(NodeKindTag::Filter, 1);
  f.push_back({plan_of(filter, NodeVariant::Filter, 1), defaults(filter, false), 1, {}, 3});
  const NodeKind svf = NodeKind::plain(NodeKindTag::StateVariableFilter);
  f.push_back({plan_of(svf, NodeVariant::StateVariableFilter), defaults(svf, false), 7, {}, 4});
  // State-variable and ladder filters have a variant of their own for binary64, while the slew
  // further down uses the same variant for both precisions and differs only in its parameters.
  f.push_back({plan_of(svf, NodeVariant::WideStateVariableFilter, 0, 0, 0, true), defaults(svf, true), 7, {}, 4});
  const NodeKind ladder = NodeKind::with_mode(NodeKindTag::LadderFilter, 1);
  f.push_back({plan_of(ladder, NodeVariant::LadderFilter, 1), defaults(ladder, false), 8, {}, 4});
  f.push_back({plan_of(ladder, NodeVariant::WideLadderFilter, 1, 0, 0, true), defaults(ladder, true), 8, {}, 4});
  const NodeKind bank = NodeKind::plain(NodeKindTag::FilterBank);
  f.push_back({plan_of(bank, NodeVariant::FilterBank), defaults(bank, false), 15, {}, 18});
  // Value, routing and utility nodes; the gates ride on inputs 1, 5 and 8.
  const NodeKind hold = NodeKind::plain(NodeKindTag::SampleHold);
  f.push_back({plan_of(hold, NodeVariant::SampleHold), defaults(hold, false), 1, {}, 2});
  const NodeKind holds = NodeKind::counted(NodeKindTag::SampleHoldBank, 2);
  f.push_back({plan_of(holds, NodeVariant::SampleHoldBank, 2), defaults(holds, false), 10, {}, 9, {5, 8}, true,
               Drive::Clock});
  const NodeKind slew = NodeKind::with_mode(NodeKindTag::Slew, 0);
  f.push_back({plan_of(slew, NodeVariant::Slew), defaults(slew, false), 5, {}, 6});
  const NodeKind exp_slew = NodeKind::with_mode(NodeKindTag::Slew, 1);
  f.push_back({plan_of(exp_slew, NodeVariant::Slew, 1, 0, 0, true), defaults(exp_slew, true), 5, {}, 6});
  const NodeKind steps = NodeKind::plain(NodeKindTag::StepSequencer);
  Fixture step{plan_of(steps, NodeVariant::StepSequencer), defaults(steps, false), 2, {}, 2, {}, true, Drive::Clock};
  step.values[0] = ParameterValue::f32(200.0f);  // a step every 240 frames
  step.values[1] = ParameterValue::f32(4.0f);
  // The four steps hold 0, 1, 2 and 3, all different, so a twin that stands on another step gives
  // another output.
  for (int i = 0; i < 4; ++i) step.values[3 + i] = ParameterValue::f32(static_cast<float>(i));
  f.push_back(step);
  const NodeKind sw = NodeKind::counted(NodeKindTag::SequentialSwitch, 4);
  f.push_back({plan_of(sw, NodeVariant::SequentialSwitch, 4), defaults(sw, false), 8, {}, 8, {0, 5}, true, Drive::Clock});
  const NodeKind seq = NodeKind::counted(NodeKindTag::ControlSequencer, 4);
  f.push_back({plan_of(seq, NodeVariant::ControlSequencer, 4), defaults(seq, false), 14, {}, 11, {0, 8}});
  const NodeKind trig = NodeKind::counted(NodeKindTag::TriggerDelay, 2);
  f.push_back({plan_of(trig, NodeVariant::TriggerDelay, 2), defaults(trig, false), 8, {}, 8, {5, 8}});
  const NodeKind function = NodeKind::function_generator(3, FunctionGeneratorMode::Gated);
  f.push_back({plan_of(function, NodeVariant::FunctionGenerator, 1, 0, 3), defaults(function, false), 9, {}, 5});
  Fixture wide_function{plan_of(function, NodeVariant::WideFunctionGenerator, 1, 0, 3, true), defaults(function, true),
                        9, {}, 5};
  // The wide function generator works with signal law 1, and so do the WideValue nodes below;
  // plan_of leaves the law at 0, so it is set by hand.
  wide_function.plan.laws.signal_law = 1;
  f.push_back(wide_function);
  // Sample nodes: the player retriggered by the gate on input 5 (a forward
  // loop, so it never rests at its end); grains born on the trigger of
  // input 8, with the window computed, cached or read from a pinned table.
  const NodeKind player = NodeKind::sample_player(0);
  Fixture play{plan_of(player, NodeVariant::SamplePlayer), defaults(player, false), 4, {}, 12, {5}};
  play.values[8] = ParameterValue::f32(1.0f);
  f.push_back(play);
  for (const std::uint8_t grains : {2, 8}) {
    const NodeKind granular = NodeKind::granular(0, grains);
    Fixture cloud{plan_of(granular, NodeVariant::Granular, 0, 0, grains), defaults(granular, false), 5, {}, 12, {8}};
    cloud.values[9] = ParameterValue::f32(20.0f);  // 960-frame grains
    // At full spread the grains differ in length, so no single window fits them all and none can
    // be pinned.
    cloud.values[15] = ParameterValue::f32(1.0f);  // spread durations keep the window off the pinned table
    cloud.values[17] = ParameterValue::f32(0.5f);  // reverse half of them
    f.push_back(cloud);
  }
  {
    const NodeKind granular = NodeKind::granular(0, 4);
    Fixture cloud{plan_of(granular, NodeVariant::Granular, 0, 0, 4), defaults(granular, false), 5, {}, 12, {8}};
    // Duration is the only edit. The spreads and the window shape keep their defaults, so all
    // grains share one window and plan_window has a key to give.
    cloud.values[9] = ParameterValue::f32(20.0f);
    std::vector<float> controls;
    for (const ParameterValue& v : cloud.values) controls.push_back(v.binary32);
    // The result is dereferenced without a check, which relies on capacity 4 not fitting the
    // cache: at the default 40 grains/s a full cloud needs 4 x 1200 = 4800 values against 512.
    // Raising the density or adding a spread here could leave it empty.
    const GrainWindowKey key = *GranularNode::plan_window(4, controls, 48000.0f);
    // Length and value count are the same, 960 for 20 ms, so the table holds one value for each
    // frame. Shape, peak and width must repeat the default controls from which the key was made.
    std::vector<double> values = GrainWindow::values(key.length, key.length, GrainWindowKind::Hann, 0.5f, 0.5f,
                                                     std::exp(-2.0));
    cloud.pinned = PinnedGrainWindow{
        key, dsp::GrainWindowBacking::new_grain_windows(std::nullopt, dsp::GrainWindowValues{std::move(values), {}})};
    f.push_back(cloud);
  }
  for (const bool wide : {false, true}) {
    // Four node kinds share the WideValue variant, each in both parameter precisions. Those
    // without a count use setting 0. The hold comes first and in binary32, and the shape test
    // relies on this when it looks up the first WideValue fixture with setting 0.
    for (const NodeKind& k : {hold, holds, sw, delay}) {
      const std::uint8_t count = k.tag == NodeKindTag::SampleHold || k.tag == NodeKindTag::UnitDelay ? 0 : k.count;
      Fixture x{plan_of(k, NodeVariant::WideValue, count, 0, 0, wide), defaults(k, wide), 10, {}, 9, {0, 5, 8}, true,
                Drive::Clock};
      x.plan.laws.signal_law = 1;
      x.stateful = k.tag != NodeKindTag::UnitDelay;
      // The hold samples input 0. A pitch that rises on each frame makes the held value tell which
      // frame was caught, which a clock of zeros and ones could not.
      if (k.tag == NodeKindTag::SampleHold) x.drive = Drive::Pitch;
      f.push_back(x);
    }
  }
  const NodeKind vca = NodeKind::plain(NodeKindTag::Vca);
  Fixture v{plan_of(vca, NodeVariant::Utility), defaults(vca, false), 1, {}, 3};
  v.plan.setting_word = static_cast<std::uint32_t>(NodeKindTag::Vca);
  v.stateful = false;
  v.values[2] = ParameterValue::f32(3.0f);
  f.push_back(v);
  const NodeKind math = NodeKind::with_mode(NodeKindTag::Math, 4);
  Fixture m{plan_of(math, NodeVariant::Utility, 0, 0, 0, true), defaults(math, true), 1, {}, 2};
  // The low byte carries the node kind and the next one the mode, here 4. The shape test builds
  // the same word to find this fixture, so both must change together.
  m.plan.setting_word = static_cast<std::uint32_t>(NodeKindTag::Math) | 4u << 8;
  m.stateful = false;
  f.push_back(m);
  return f;
}

// A drive that exercises every input: input 0 as the fixture says, a slow
// signal on 1, run and enable high on 2, a value on 3, gates on 5 and 8
// (none on 8 under a signal: the comb clears its resonance there).
void frame_inputs(int i, Drive drive, std::vector<double>& in) {
  // The buffer is reused from frame to frame, so inputs that the drive leaves alone must be
  // cleared first.
  for (std::size_t k = 0; k < in.size(); ++k) in[k] = 0.0;
  in[0] = drive == Drive::Pitch ? 110.0 + 0.5 * i : drive == Drive::Clock ? ((i % 41) < 4 ? 1.0 : 0.0)
                                                                         : 0.25 * std::sin(0.07 * i);
  if (in.size() > 1) in[1] = drive == Drive::Signal ? 220.0 : std::sin(0.01 * i);
  if (in.size() > 2 && drive != Drive::Pitch) in[2] = 1.0;
  if (in.size() > 3 && drive != Drive::Pitch) in[3] = 0.5 * std::sin(0.003 * i);
  if (in.size() > 5) in[5] = (i % 97) < 3 ? 1.0 : 0.0;
  if (in.size() > 8 && drive != Drive::Signal) in[8] = (i % 97) < 3 ? 1.0 : 0.0;
}

// Checks that a copied row carries everything that shapes later output. Row a runs 500 frames, its
// state is copied into b, and both then render 1000 equal frames that must match bit for bit. The
// third row, built like b but never copied into, shows that the state did matter: if it matched as
// well, the test would prove nothing about the copy.
TEST(NodeRowCheckpoint, TwinsRenderIdenticallyAfterTheCopy) {
  for (const Fixture& f : fixtures()) {
    const std::string name = std::to_string(static_cast<int>(f.plan.runtime_kind)) + " setting " +
                             std::to_string(f.plan.setting1) + " law " + std::to_string(f.plan.setting2) +
                             (f.plan.binary64_parameters ? " binary64" : "");
    NodeStorageRow a = build_fixture(f, 11);
    // The other seed makes the twins differ from the start, so state that the copy leaves out,
    // such as a noise generator, shows up in the output.
    NodeStorageRow b = build_fixture(f, 99);
    NodeStorageRow fresh = build_fixture(f, 99);  // built as b, never copied into
    std::vector<double> in(f.inputs), out_a(f.outputs), out_b(f.outputs), out_fresh(f.outputs);
    std::vector<float> s_in(18), s_out(16);
    const FrameContext context{};
    // Moves one control, so that the rows differ in smoother state as well as in node state. Nodes
    // without smoothers have no control 0 to set.
    if (a.smoother_count > 0)
      a.smoothers.set_target(0, f.plan.binary64_parameters ? ParameterValue::f64(0.5) : ParameterValue::f32(0.5f));
    for (int i = 0; i < 500; ++i) {
      frame_inputs(i, f.drive, in);
      if (a.has_controls64()) ControlRecurrence::advance_wide(a);
      else ParameterSmoothers::advance(a);
      ASSERT_TRUE(render_frame(a, in, false, context, 48000.0f, false, out_a, s_in, s_out, nullptr, false)) << name;
    }
    // Created after the warm-up and the buffers, so it covers just the copy and the frames
    // rendered after it.
    testing::AudioPathCounter counter;
    // The destination is the first argument and the source the second.
    state_copy::copy_node_row(b, a);
    bool identical = true, copy_mattered = false;
    for (int i = 500; i < 1500; ++i) {
      frame_inputs(i, f.drive, in);
      // The returned flags are compared too, since they show whether both rows still have controls
      // in motion. The fresh row advances as well, so it differs by its state and not by standing
      // still.
      EXPECT_EQ(ControlRecurrence::advance_frame(a), ControlRecurrence::advance_frame(b));
      ControlRecurrence::advance_frame(fresh);
      ASSERT_TRUE(render_frame(a, in, false, context, 48000.0f, false, out_a, s_in, s_out, nullptr, false));
      ASSERT_TRUE(render_frame(b, in, false, context, 48000.0f, false, out_b, s_in, s_out, nullptr, false));
      ASSERT_TRUE(render_frame(fresh, in, false, context, 48000.0f, false, out_fresh, s_in, s_out, nullptr, false));
      for (std::size_t k = 0; k < f.outputs; ++k) {
        // Comparing bits is stricter than ==: it tells 0.0 from -0.0 and lets equal NaNs count as
        // equal.
        identical &= std::bit_cast<std::uint64_t>(out_a[k]) == std::bit_cast<std::uint64_t>(out_b[k]);
        copy_mattered |= std::bit_cast<std::uint64_t>(out_a[k]) != std::bit_cast<std::uint64_t>(out_fresh[k]);
      }
    }
    EXPECT_TRUE(counter.clean()) << name << ": " << counter.describe();
    EXPECT_TRUE(identical) << name;
    if (f.stateful) {
      EXPECT_TRUE(copy_mattered) << name;
    }
    EXPECT_EQ(a.controls32, b.controls32) << name;
    EXPECT_EQ(a.controls64, b.controls64) << name;
    EXPECT_EQ(a.dirty_first, b.dirty_first) << name;
  }
}

TEST(NodeRowCheckpoint, VcaCopyCarriesItsCurve) {
  const NodeKind vca = NodeKind::plain(NodeKindTag::Vca);
  NodePlanRecord plan = plan_of(vca, NodeVariant::Utility);
  plan.setting_word = static_cast<std::uint32_t>(NodeKindTag::Vca);
  std::vector<ParameterValue> steep = defaults(vca, false), flat = defaults(vca, false);
  steep[2] = ParameterValue::f32(4.0f);
  flat[2] = ParameterValue::f32(0.0f);
  const NodeStorageRow source = build(plan, steep);
  NodeStorageRow destination = build(plan, flat);
  state_copy::copy_node_row(destination, source);
  const UtilityNode& node = std::get<static_cast<std::size_t>(NodeVariant::Utility)>(destination.node.state);
  EXPECT_EQ(node.vca_curve, 4.0f);
  // The node keeps expm1 of the curve beside the curve itself. Both must travel with the copy, or
  // the destination would pair curve 4 with the value for curve 0.
  EXPECT_EQ(node.vca_curve_expm1, std::expm1(4.0));
}

TEST(NodeRowCheckpoint, CommonRowsOnly) {
  const std::vector<Fixture> f = fixtures();
  // The lists have different lengths on purpose, three source rows against two. The copy covers
  // the rows that both have and must not touch a third destination row.
  std::vector<NodeStorageRow> source, destination;
  for (int i = 0; i < 3; ++i) source.push_back(build(f[1].plan, f[1].values));
  for (int i = 0; i < 2; ++i) destination.push_back(build(f[1].plan, f[1].values));
  source[0].smoothers.set_target(3, ParameterValue::f32(2.0f));
  // One step moves the level off its start value of 1.0. Without it the rows would be equal before
  // the copy and the comparison would prove nothing.
  ParameterSmoothers::advance(source[0]);
  state_copy::copy_node_rows(destination, source);
  EXPECT_EQ(destination[0].controls32, source[0].controls32);
  EXPECT_NE(destination[0].controls32[3], 1.0f);
}

TEST(NodeRowCheckpointDeathTest, ShapeMismatches) {
  const std::vector<Fixture> f = fixtures();
  // Builds fixture i with the default seed. Only the comb needs its layout; the indices used below
  // rely on the order in fixtures().
  auto row = [&](std::size_t i) {
    const CombLayout* comb = f[i].plan.runtime_kind == NodeVariant::CombResonator ? &f[i].comb : nullptr;
    return build(f[i].plan, f[i].values, comb);
  };
  {
    NodeStorageRow legacy = row(0), accurate = row(1);
    EXPECT_DEATH(state_copy::copy_node_row(legacy, accurate),
                 "internal error: entered unreachable code: checkpoint oscillator numerics");
  }
  {
    // Binary64 smoothers on both sides, binary64 values on one only.
    NodePlanRecord precise = f[2].plan;
    precise.smoother_layout = SmootherLayout::Binary64;
    NodeStorageRow wide = row(3), narrow = build(precise, f[2].values);
    // The wide row takes over a node with the same oscillator law as the narrow one, which leaves
    // the precision of the parameter values as the difference to be caught.
    wide.node = build(precise, f[2].values).node;
    EXPECT_DEATH(state_copy::copy_node_row(narrow, wide),
                 "internal error: entered unreachable code: checkpoint parameter domain");
    // This row has binary32 smoothers, unlike the one above, so the copy already stops at the
    // smoother layout.
    NodeStorageRow legacy = row(2);
    EXPECT_DEATH(state_copy::copy_node_row(legacy, wide),
                 "internal error: entered unreachable code: checkpoint construction precision");
  }
  {
    NodeStorageRow legacy = row(4), accurate = row(5);
    EXPECT_DEATH(state_copy::copy_node_row(legacy, accurate),
                 "internal error: entered unreachable code: checkpoint LFO phase law");
  }
  {
    NodeStorageRow a = row(1), b = row(1);
    b.modulation = true;
    EXPECT_DEATH(state_copy::copy_node_row(a, b),
                 "internal error: entered unreachable code: checkpoint construction shape");
  }
  {
    // Same control shape, different node kinds.
    NodeStorageRow a = row(1), b = row(1);
    // The source node is replaced while its controls and smoothers stay as they were, so the shape
    // checks pass and the node comparison decides. Each variant set below belongs to another
    // family and has to give the message of that family.
    b.node = NodeRuntime::of<NodeVariant::UnitDelay>();
    EXPECT_DEATH(state_copy::copy_node_row(a, b), "internal error: entered unreachable code: checkpoint node kind");
    b.node = NodeRuntime::of<NodeVariant::WideValue>();
    EXPECT_DEATH(state_copy::copy_node_row(a, b),
                 "internal error: entered unreachable code: checkpoint signal precision");
    b.node = NodeRuntime::of<NodeVariant::NativeFm64>(Fm64Node::make(PhaseSourceLaw::LegacyPoint, nullptr, 48000.0f, 0.0));
    EXPECT_DEATH(state_copy::copy_node_row(a, b), "internal error: entered unreachable code: checkpoint native FM law");
    b.node = NodeRuntime::of<NodeVariant::WideLadderFilter>(LadderFilterNode::make(LadderMode::Lowpass, 48000.0f));
    EXPECT_DEATH(state_copy::copy_node_row(a, b), "internal error: entered unreachable code: checkpoint filter law");
    b.node = NodeRuntime::of<NodeVariant::WideFunctionGenerator>();
    EXPECT_DEATH(state_copy::copy_node_row(a, b),
                 "internal error: entered unreachable code: checkpoint function law");
  }
  {
    // Variant copies with a law, family member or kind of their own: the
    // destination row holds the other one's node state.
    const auto find = [&](NodeVariant v, std::uint8_t setting, std::uint32_t word = 0) {
      for (const Fixture& x : f)
        if (x.plan.runtime_kind == v && x.plan.setting1 == setting && x.plan.setting_word == word)
          return build_fixture(x, 1);
      ADD_FAILURE() << "no fixture";
      return build_fixture(f[0], 1);
    };
    const std::uint32_t vca = static_cast<std::uint32_t>(NodeKindTag::Vca);
    const std::uint32_t math = static_cast<std::uint32_t>(NodeKindTag::Math) | 4u << 8;
    struct Case {
      NodeVariant variant;
      std::uint8_t a, b;
      std::uint32_t word_a, word_b;
      const char* text;
    };
    // In the WideValue case settings 0 and 2 pick the single hold and the bank of two. In the
    // Utility case both settings are 0, so only the setting word tells Vca from Math.
    for (const Case& c :
         {Case{NodeVariant::MultiWaveOscillator, 0, 1, 0, 0,
               "internal error: entered unreachable code: checkpoint construction law"},
          Case{NodeVariant::SyncOscillator, 0, 1, 0, 0, "checkpoint construction law"},
          Case{NodeVariant::WideValue, 0, 2, 0, 0,
               "internal error: entered unreachable code: checkpoint wide value family"},
          Case{NodeVariant::Utility, 0, 0, vca, math, "internal error: entered unreachable code: checkpoint utility kind"}}) {
      const NodeStorageRow source = find(c.variant, c.a, c.word_a);
      // The destination starts as an equal of the source and then gets only the other fixture's
      // node. Shape and variant therefore match, and the check inside the copy of that variant is
      // reached.
      NodeStorageRow destination = find(c.variant, c.a, c.word_a);
      destination.node = std::move(find(c.variant, c.b, c.word_b).node);
      EXPECT_DEATH(state_copy::copy_node_row(destination, source), c.text);
    }
  }
  {
    NodeStorageRow a = row(1), b = row(1);
    // One surplus binary32 control in the source: the lengths have to agree exactly, so the copy
    // stops and does not cut the list short.
    b.controls32.push_back(0.0f);
    EXPECT_DEATH(state_copy::copy_node_row(a, b), "checkpoint control length");
  }
}

TEST(NodeIdText, DebugForms) {
  EXPECT_EQ(node_id_debug(12), "NodeId(12)");
  // The second argument switches the number to hexadecimal, so 12 prints as c, without a prefix.
  EXPECT_EQ(node_id_debug(12, true), "NodeId(c)");
  EXPECT_EQ(node_id_debug(0), "NodeId(0)");
}

// The older setting has two spellings: NumericsLaw writes original, while the tuning law and the
// graph precision write legacy_f32. The binary64 text is the same for all three.
TEST(NodeStorageLawTexts, DocumentValues) {
  EXPECT_EQ(document_text(NumericsLaw::Original), "original");
  EXPECT_EQ(document_text(NumericsLaw::Binary64), "binary64");
  EXPECT_EQ(document_text(OscillatorTuningLaw::LegacyF32), "legacy_f32");
  EXPECT_EQ(document_text(OscillatorTuningLaw::Binary64), "binary64");
  EXPECT_EQ(document_text(GraphPrecision::LegacyF32), "legacy_f32");
  EXPECT_EQ(document_text(GraphPrecision::Binary64), "binary64");
}

TEST(SegmentValue, ReadsBothPrecisions) {
  std::vector<ParameterValue> v32(16, ParameterValue::f32(0.0f));
  // Segment k takes three values in a row from index 10 + 3k on: time, level and curve. Segment 1
  // therefore reads 13, 14 and 15.
  v32[13] = ParameterValue::f32(0.1f);
  v32[14] = ParameterValue::f32(-2.0f);
  v32[15] = ParameterValue::f32(3.0f);
  const auto s = patch_parameters::segment_value(v32, 1);
  // A binary32 value is widened as it is, so the expected time is 0.1f as a double and not the
  // binary64 number 0.1.
  EXPECT_EQ(s.time, static_cast<double>(0.1f));
  EXPECT_EQ(s.level, -2.0);
  EXPECT_EQ(s.curve, 3.0);
  // 13 values are just enough for segment 0, which ends at index 12. Asking for segment 1 would
  // read index 13, so the call has to stop.
  std::vector<ParameterValue> v64(13, ParameterValue::f64(0.0));
  v64[10] = ParameterValue::f64(0.1);
  EXPECT_EQ(patch_parameters::segment_value(v64, 0).time, 0.1);
  EXPECT_DEATH((void)patch_parameters::segment_value(v64, 1), "segment parameter index");
}

}  // namespace
}  // namespace corvina::synth
