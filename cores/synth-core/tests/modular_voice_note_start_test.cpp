// A voice's note start, reset and parameter targets on node rows built by
// the row builder: restart controls at their threshold, gate-driven nodes by
// cabling, reset back to the state at construction, smoothers settled with
// every dirty bit set, and the envelope retuned by its targets.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "dsp/sample_sinc/kernel_table.hpp"
#include "modular_node_row_fixture.hpp"
#include "synth/modular/nodes/control_state.hpp"
#include "synth/modular/nodes/note_start.hpp"

namespace corvina::synth {
namespace {

using row_fixture::RowSpec;

// Sizes the input array and the cable flags, and is the number of outputs read per frame unless a
// case gives its own.
constexpr std::size_t kPorts = 16;

// The same inputs every frame: a pitch, a gate high on ports 0 and 4.
std::array<double, kPorts> inputs() {
  // Ports not set here stay at 0, so a node that reads them sees a constant zero.
  std::array<double, kPorts> in{};
  in[0] = 330.0;
  in[4] = 1.0;
  return in;
}

// Steps the row one frame at a time and appends its outputs, so the result holds frames × outputs
// values in frame order. The row keeps its state between calls: a second run continues where the
// first stopped, which the tests rely on to move a node away from its start.
std::vector<double> run(NodeStorageRow& row, int frames, std::size_t outputs = kPorts) {
  const std::array<double, kPorts> in = inputs();
  std::vector<double> out;
  for (int n = 0; n < frames; ++n) {
    // Cleared for each frame, so an output the node leaves unwritten reads as 0 rather than as the
    // previous frame's value.
    double o[kPorts] = {};
    row_fixture::frame_into(row, in, std::span<double>(o, outputs));
    out.insert(out.end(), o, o + outputs);
  }
  return out;
}

// One node whose restart parameter has index `control` in its row. `outputs` narrows the frame's
// output span for nodes that are not run with all 16.
struct Restart {
  const char* name;
  RowSpec spec;
  std::size_t control;
  std::size_t outputs = kPorts;
};

std::vector<Restart> restarts() {
  return {
      {"oscillator", {NodeKind::oscillator(OscillatorWaveform::Saw), NodeVariant::Oscillator, 1, 0, {{5, 0.25f}}}, 6},
      {"lfo", {NodeKind::with_mode(NodeKindTag::Lfo, 0), NodeVariant::Lfo, 0, 0, {{0, 5.0f}}}, 3},
      {"sync oscillator",
       {NodeKind::sync_oscillator(OscillatorWaveform::Saw), NodeVariant::SyncOscillator, 0, 0, {{5, 0.1f}}},
       6},
      {"unison", {NodeKind::unison(OscillatorWaveform::Saw, 2), NodeVariant::Unison, 0, 2, {}}, 6, 4},
      {"additive", {NodeKind::counted(NodeKindTag::Additive, 2), NodeVariant::Additive, 0, 2, {{5, 0.3f}}}, 6},
  };
}

TEST(ModularVoiceNoteStart, RestartControlsTurnOnAtOneHalf) {
  for (const Restart& r : restarts()) {
    for (const float control : {0.49f, 0.5f}) {
      // Both rows come from the same spec, but only `row` is played and sent a note start; `fresh`
      // stays as built until the comparison.
      NodeStorageRow row = row_fixture::build(r.spec), fresh = row_fixture::build(r.spec);
      // Moves the state off its start. Without these frames a continuing node would also match the
      // fresh one, and the 0.49 case could not tell the two apart.
      run(row, 37, r.outputs);
      // No frame runs between this call and the note start, so the new target has to count at
      // once, without waiting for a smoother to glide there.
      set_parameter_target(row, r.control, ParameterValue::f32(control));
      {
        // The inner scope keeps the counter to the note start alone; building rows and growing the
        // output vectors stay outside it.
        corvina::testing::AudioPathCounter counter;
        note_start_node(row, {});
        EXPECT_TRUE(counter.clean()) << r.name << counter.describe();
      }
      // A restarted node plays on as a freshly built one; a continuing one
      // does not.
      const bool restarted = run(row, 8, r.outputs) == run(fresh, 8, r.outputs);
      // The threshold is inclusive: 0.49 must continue the running state and 0.5 must restart it.
      // The comparison is exact over all 8 frames.
      EXPECT_EQ(restarted, control == 0.5f) << r.name << " " << control;
    }
  }
}

// A cable is described twice, in the row's connected ports and in the flags given to the note
// start, and the two must agree. The envelope and contour take their gate on port 0, the additive
// and spectral nodes on port 4.
TEST(ModularVoiceNoteStart, GateDrivenNodesStartOnlyWithoutACable) {
  const SpectralBankHandle bank(std::make_shared<const SpectralBank>(
      SpectralBank{{{SpectralEntry{1, 0, 1, 1, 0}}}}));
  for (const bool cabled : {false, true}) {
    const std::vector<std::uint32_t> zero = cabled ? std::vector<std::uint32_t>{0} : std::vector<std::uint32_t>{};
    const std::vector<std::uint32_t> four = cabled ? std::vector<std::uint32_t>{4} : std::vector<std::uint32_t>{};
    std::array<bool, kPorts> zero_flags{}, four_flags{};
    zero_flags[0] = cabled;
    four_flags[4] = cabled;
    NodeStorageRow envelope = row_fixture::build({NodeKind::plain(NodeKindTag::Envelope), NodeVariant::Envelope, 0, 0, {}, zero});
    NodeStorageRow contour =
        row_fixture::build({NodeKind::plain(NodeKindTag::ContourEnvelope), NodeVariant::ContourEnvelope, 0, 0, {}, zero});
    NodeStorageRow additive =
        row_fixture::build({NodeKind::counted(NodeKindTag::Additive, 1), NodeVariant::Additive, 0, 1, {}, four});
    RowSpec morph_spec{NodeKind::spectral_morph(1, 0, SpectralInterpolation::Polar), NodeVariant::SpectralMorph, 0, 1,
                       {}, four};
    // The spec holds the bank's address, so the handle is declared outside the loop and outlives
    // every row built from it.
    morph_spec.resources.spectral_bank = &bank;
    NodeStorageRow morph = row_fixture::build(morph_spec);
    corvina::testing::AudioPathCounter counter;
    note_start_node(envelope, zero_flags);
    note_start_node(contour, zero_flags);
    note_start_node(additive, four_flags);
    note_start_node(morph, four_flags);
    EXPECT_TRUE(counter.clean()) << counter.describe();
    // The stages are read before any frame runs, so they show what the note start did by itself
    // and not a reaction to the gate input.
    EXPECT_EQ(std::get<EnvelopeNode>(envelope.node.state).envelope.stage(),
              cabled ? EnvelopeStage::Idle : EnvelopeStage::Attack);
    EXPECT_EQ(std::get<ContourEnvelope>(contour.node.state).stage(), cabled ? ContourStage::Idle : ContourStage::Delay);
    // The node was built with one partial, so index 0 covers them all.
    EXPECT_EQ(std::get<PartialAdapter>(additive.node.state).partials()[0].envelope.stage(),
              cabled ? ContourStage::Idle : ContourStage::Delay);
    EXPECT_EQ(std::get<SpectralMorphNode>(morph.node.state).adapter.partials()[0].envelope.stage(),
              cabled ? ContourStage::Idle : ContourStage::Delay);
  }
}

TEST(ModularVoiceNoteStart, SpectralRestartIsPendingAtTheTargetPhase) {
  const SpectralBankHandle bank(std::make_shared<const SpectralBank>(
      SpectralBank{{{SpectralEntry{1, 0, 1, 1, 0}}}}));
  RowSpec spec{NodeKind::spectral_morph(1, 0, SpectralInterpolation::Polar), NodeVariant::SpectralMorph, 0, 1, {}};
  spec.resources.spectral_bank = &bank;
  NodeStorageRow row = row_fixture::build(spec);
  // After three frames nothing is pending, so a pending phase seen later can only come from a note
  // start.
  run(row, 3);
  auto& morph = std::get<SpectralMorphNode>(row.node.state);
  EXPECT_EQ(morph.phase_pending, 0u);
  set_parameter_target(row, 5, ParameterValue::f32(0.75f));
  note_start_node(row, {});
  EXPECT_EQ(morph.phase_pending, 0u);  // restart off
  set_parameter_target(row, 6, ParameterValue::f32(1.0f));
  // Only the restart control has changed since the previous note start. The phase taken is the
  // full 0.75 target set earlier, although no frame has run to glide towards it.
  note_start_node(row, {});
  EXPECT_EQ(morph.phase_pending, 1u);
  EXPECT_EQ(morph.start_phase, 0.75f);
}

// Specs that need no sample or spectral resources and have no cables. The two envelopes differ
// only in the number after the variant.
std::vector<std::pair<const char*, RowSpec>> resettable() {
  return {
      {"oscillator", {NodeKind::oscillator(OscillatorWaveform::Pulse), NodeVariant::Oscillator, 2, 0, {{5, 0.6f}}}},
      {"lfo", {NodeKind::with_mode(NodeKindTag::Lfo, 1), NodeVariant::Lfo, 1, 0, {{0, 7.0f}}}},
      {"envelope", {NodeKind::plain(NodeKindTag::Envelope), NodeVariant::Envelope, 0, 0, {}}},
      {"accurate envelope", {NodeKind::plain(NodeKindTag::Envelope), NodeVariant::Envelope, 1, 0, {}}},
      {"contour", {NodeKind::plain(NodeKindTag::ContourEnvelope), NodeVariant::ContourEnvelope, 0, 0, {}}},
      {"additive", {NodeKind::counted(NodeKindTag::Additive, 5), NodeVariant::Additive, 0, 5, {{5, 0.2f}}}},
      {"filter", {NodeKind::with_mode(NodeKindTag::Filter, 0), NodeVariant::Filter, 0, 0, {}}},
      {"state variable filter",
       {NodeKind::plain(NodeKindTag::StateVariableFilter), NodeVariant::StateVariableFilter, 0, 0, {}}},
      {"ladder", {NodeKind::with_mode(NodeKindTag::LadderFilter, 0), NodeVariant::LadderFilter, 0, 0, {}}},
      {"white noise", {NodeKind::plain(NodeKindTag::Noise), NodeVariant::WhiteNoise, 0, 0, {}}},
      {"step sequencer", {NodeKind::plain(NodeKindTag::StepSequencer), NodeVariant::StepSequencer, 0, 0, {}}},
      {"sync oscillator", {NodeKind::sync_oscillator(OscillatorWaveform::Saw), NodeVariant::SyncOscillator, 0, 0, {}}},
      {"function generator",
       {NodeKind::function_generator(2, FunctionGeneratorMode::Gated), NodeVariant::FunctionGenerator, 1, 2, {}}},
  };
}

TEST(ModularVoiceReset, EveryKindReturnsToItsBuiltState) {
  for (const auto& [name, spec] : resettable()) {
    NodeStorageRow row = row_fixture::build(spec), fresh = row_fixture::build(spec);
    // The reference is the first 64 frames of a row that has just been built, with no note start.
    const std::vector<double> first = run(fresh, 64);
    fresh = row_fixture::build(spec);
    // Runs well past the 64 compared frames, so that the reset has changed state to undo.
    run(row, 200);
    {
      corvina::testing::AudioPathCounter counter;
      reset_node(row);
      EXPECT_TRUE(counter.clean()) << name << counter.describe();
    }
    // Exact equality: any state the reset missed that reaches an output within 64 frames shows up
    // here.
    EXPECT_EQ(run(row, 64), first) << name;
  }
  // The slew restarts at its reset value, not at the 0 it was built with.
  NodeStorageRow slew =
      row_fixture::build({NodeKind::with_mode(NodeKindTag::Slew, 0), NodeVariant::Slew, 0, 0, {{2, 0.5f}}});
  run(slew, 10);
  reset_node(slew);
  EXPECT_EQ(std::get<GlideState>(slew.node.state).value, 0.5);
}

// 4000 frames of a stereo 0.01 cycles/frame sine with its levels.
const SharedSampleLevels& sample_levels() {
  // Prepared once, on first use, and kept for the whole program, so the address the specs take of
  // it stays valid.
  static const SharedSampleLevels levels = [] {
    std::vector<float> left(4000), right(4000);
    // Both channels carry the same sine. A step of 0.0628 radians is about 100 frames a cycle, so
    // the 4000 frames hold about 40 cycles.
    for (std::size_t i = 0; i < left.size(); ++i) left[i] = right[i] = static_cast<float>(std::sin(0.0628 * i));
    return sample_reduction::prepare(*PreparedSample::from_stereo(std::move(left), std::move(right), 48000),
                                     SampleEdge::Clamp, SampleReduction::OrderedF64, dsp::windowed_sinc_kernels());
  }();
  return levels;
}

TEST(ModularVoiceReset, SampleNodesAndTheWideFunctionGeneratorStartAgainAsBuilt) {
  struct Case {
    const char* name;
    RowSpec spec;
    std::size_t gate_port;  // a cable here keeps the note start away
    std::size_t outputs;
  };
  std::vector<Case> cases = {
      {"sample player", {NodeKind::sample_player(0), NodeVariant::SamplePlayer, 0, 0, {{8, 1.0f}}}, 5, 4},
      {"granular, two grains", {NodeKind::granular(0, 2), NodeVariant::Granular, 0, 2, {{9, 5.0f}}}, 7, 5},
      {"granular, cached windows", {NodeKind::granular(0, 8), NodeVariant::Granular, 0, 8, {{9, 5.0f}, {8, 900.0f}}}, 7, 5},
      {"binary64 function generator",
       {NodeKind::function_generator(2, FunctionGeneratorMode::Gated), NodeVariant::WideFunctionGenerator, 1, 2, {}},
       0, 9},
  };
  // Relies on the function generator being the last case; a case added after it would receive the
  // flag in its place.
  cases.back().spec.binary64 = true;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spec.resources.sample_levels = &sample_levels();
    NodeStorageRow fresh = row_fixture::build(c.spec);
    // The reference here starts from a note start, not from the bare build, so the replayed row
    // below must get one after its reset as well.
    note_start_node(fresh, {});
    const std::vector<double> first = run(fresh, 300, c.outputs);
    double peak = 0.0;
    // Guards the comparison below: a node that stayed silent would match itself whatever the reset
    // did.
    for (const double v : first) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.0);

    NodeStorageRow row = row_fixture::build(c.spec);
    note_start_node(row, {});
    run(row, 500, c.outputs);
    {
      corvina::testing::AudioPathCounter counter;
      // Reset comes first and the note start second, the same order as build and note start in the
      // reference. One counter spans both calls.
      reset_node(row);
      note_start_node(row, {});
      EXPECT_TRUE(counter.clean()) << counter.describe();
    }
    EXPECT_EQ(run(row, 300, c.outputs), first);

    // With its gate cabled the note start leaves the node alone.
    RowSpec cabled = c.spec;
    // The row's wiring and the flags name the same port, for example port 5 for the sample player.
    cabled.connected = {static_cast<std::uint32_t>(c.gate_port)};
    std::array<bool, kPorts> flags{};
    flags[c.gate_port] = true;
    NodeStorageRow idle = row_fixture::build(cabled), untouched = row_fixture::build(cabled);
    note_start_node(idle, flags);
    // Only `idle` received the note start, so equal output means that the call had no effect on
    // the sound.
    EXPECT_EQ(run(idle, 50, c.outputs), run(untouched, 50, c.outputs));
  }
}

TEST(ModularVoiceReset, SmoothersSettleOnTheirTargetsWithEveryDirtyBit) {
  // Five partials: 77 parameters, so one second-level dirty word.
  NodeStorageRow row =
      row_fixture::build({NodeKind::counted(NodeKindTag::Additive, 5), NodeVariant::Additive, 0, 5, {}});
  ASSERT_EQ(row.smoother_count, 77u);
  ControlRecurrence::advance_frame(row);  // the build marks every smoother; this clears them
  ASSERT_EQ(row.dirty_words[0], 0u);
  set_parameter_target(row, 3, ParameterValue::f32(2.5f));    // "Level", smoothed
  set_parameter_target(row, 70, ParameterValue::f32(0.25f));  // a partial's level
  EXPECT_NE(row.dirty_first & (1u << 3), 0u);
  // The first 64 smoothers have their bits in `dirty_first` and the rest in `dirty_words`, so
  // index 70 is bit 70 − 64 = 6 of word 0.
  EXPECT_EQ(row.dirty_words[0], std::uint64_t{1} << 6);
  // Bit 0 of the summary says that word 0 has bits set.
  EXPECT_EQ(row.dirty_summary, 1u);
  ControlRecurrence::advance_frame(row);
  ASSERT_NE(row.controls32[3], 2.5f);  // still gliding
  // One frame was not enough to reach 2.5, so the equality that follows comes from the reset
  // jumping to the target and not from the glide finishing.
  reset_node(row);
  EXPECT_EQ(row.controls32[3], 2.5f);
  EXPECT_EQ(row.controls32[70], 0.25f);
  for (std::size_t k = 0; k < 77; ++k) EXPECT_EQ(row.smoothers.binary32(k).current, row.smoothers.binary32(k).target);
  EXPECT_EQ(row.dirty_first, ~std::uint64_t{0});
  // 77 − 64 = 13 smoothers fall in this word, so its low 13 bits are set (8191); the bits above
  // belong to no smoother and stay clear.
  EXPECT_EQ(row.dirty_words[0], (std::uint64_t{1} << 13) - 1);
  EXPECT_EQ(row.dirty_summary, 1u);
  // The next advance confirms the values and clears the bits.
  ControlRecurrence::advance_frame(row);
  EXPECT_EQ(row.controls32[3], 2.5f);
  EXPECT_EQ(row.dirty_first, 0u);
  EXPECT_EQ(row.dirty_words[0], 0u);
}

TEST(ModularVoiceParameterTargets, EnvelopeRetunesWhenItsTargetsChange) {
  NodeStorageRow row = row_fixture::build({NodeKind::plain(NodeKindTag::Envelope), NodeVariant::Envelope, 1, 0, {}});
  // Looks the law up again on each call, because a target change alters it in place. `std::get`
  // throws unless the row holds the wide form, which this spec's variant number 1 selects.
  const auto attack = [&] {
    return std::get<VoiceEnvelope::Wide>(std::get<EnvelopeNode>(row.node.state).envelope.form()).law.attack;
  };
  const double before = attack();
  set_parameter_target(row, 4, ParameterValue::f32(0.5f));  // the level is not an envelope time
  EXPECT_EQ(attack(), before);
  set_parameter_target(row, 0, ParameterValue::f32(5.0f));  // the same value
  EXPECT_EQ(attack(), before);
  // Created after the two calls that change nothing, so it watches only the call that retunes.
  corvina::testing::AudioPathCounter counter;
  set_parameter_target(row, 0, ParameterValue::f32(50.0f));
  EXPECT_TRUE(counter.clean()) << counter.describe();
  // The law's attack value falls as the attack target rises, here from 5 to 50, and it has changed
  // before any frame runs.
  EXPECT_LT(attack(), before);
  // The node keeps the target it was last tuned from.
  EXPECT_EQ(std::get<EnvelopeNode>(row.node.state).cached[0], 50.0f);
}

TEST(ModularVoiceParameterTargetsDeathTest, RowBounds) {
  NodeStorageRow row = row_fixture::build({NodeKind::plain(NodeKindTag::Envelope), NodeVariant::Envelope, 0, 0, {}});
  // The preceding test sets index 4 on the same kind of node; index 5 must abort with a message
  // containing this text. The statement runs in a child process, so the test itself goes on.
  EXPECT_DEATH(set_parameter_target(row, 5, ParameterValue::f32(1.0f)), "smoother target");
}

}  // namespace
}  // namespace corvina::synth
