// The port layout of every node kind: input and output counts, and the
// ports that read something other than 0 while unconnected.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "synth/modular/compiler/port_layouts.hpp"

namespace corvina::synth {
namespace {

using Default = std::pair<std::size_t, InputDefault>;

// One expected layout. `defaults` lists just the inputs whose fallback is not Zero, as pairs of
// port index and fallback, so a row with an empty list claims that all its inputs read Zero.
struct Case {
  NodeKind kind;
  std::size_t inputs;
  std::uint64_t outputs;
  std::vector<Default> defaults;  // every other input reads Zero
};

constexpr auto F = InputDefault::Frequency;
constexpr auto G = InputDefault::Gate;
constexpr auto O = InputDefault::One;

NodeKind plain(NodeKindTag tag) { return NodeKind::plain(tag); }
NodeKind counted(NodeKindTag tag, std::uint8_t n) { return NodeKind::counted(tag, n); }

TEST(ModularCompilerPortLayouts, EveryKindHasItsPorts) {
  using T = NodeKindTag;
  // For counted kinds a row mixes fixed ports with ports per member. SampleHoldBank with 3 members
  // has 12 inputs and 14 outputs: 3 per member plus 3 fixed, and 4 per member plus 2 fixed. The
  // growth rates are checked apart from this table, in the test below.
  const std::vector<Case> cases = {
      {plain(T::Performance), 0, 8, {}},
      {NodeKind::oscillator(OscillatorWaveform::Saw), 4, 1, {{0, F}}},
      {NodeKind::sync_oscillator(OscillatorWaveform::Pulse), 12, 9, {{0, F}}},
      {plain(T::MultiWaveOscillator), 12, 11, {{0, F}}},
      {plain(T::Wavefolder), 6, 4, {}},
      {NodeKind::comb_resonator(40, CombResonatorMode::DecayPositive), 9, 10, {{1, F}}},
      {NodeKind::unison(OscillatorWaveform::Sine, 5), 6, 7, {{0, F}}},
      {plain(T::FmOperator), 4, 1, {{0, F}}},
      {counted(T::Additive, 3), 5, 1, {{0, F}, {4, G}}},
      {NodeKind::wavetable(2), 5, 1, {{0, F}}},
      {NodeKind::with_mode(T::Lfo, 1), 0, 1, {}},
      {plain(T::Envelope), 1, 1, {{0, G}}},
      {NodeKind::with_mode(T::Filter, 2), 3, 1, {}},
      {plain(T::StateVariableFilter), 4, 7, {}},
      {NodeKind::with_mode(T::LadderFilter, 1), 4, 8, {}},
      {plain(T::FilterBank), 18, 15, {}},
      {plain(T::Mixer), 4, 1, {}},
      {plain(T::Vca), 2, 1, {{1, O}}},
      {NodeKind::with_mode(T::Math, 6), 2, 1, {}},
      {plain(T::Noise), 0, 1, {}},
      {counted(T::ColoredNoise, 8), 6, 3, {{5, O}}},
      {counted(T::PhysicalNoise, 4), 6, 3, {{5, O}}},
      {plain(T::SampleHold), 2, 1, {{1, G}}},
      {counted(T::SampleHoldBank, 3), 12, 14, {{2, O}}},
      {counted(T::TriggerDelay, 2), 8, 8, {{1, O}}},
      {NodeKind::with_mode(T::Slew, 1), 6, 5, {}},
      {plain(T::StepSequencer), 2, 2, {{1, O}}},
      {plain(T::MusicalClock), 0, 6, {}},
      {counted(T::SequentialSwitch, 4), 8, 8, {{2, O}}},
      {counted(T::ControlSequencer, 5), 12, 15, {{2, O}}},
      {plain(T::UnitDelay), 1, 1, {}},
      {plain(T::Constant), 0, 1, {}},
      {plain(T::Output), 2, 2, {{1, InputDefault::CopyInput}}},
      {plain(T::ContourEnvelope), 1, 1, {{0, G}}},
      {NodeKind::function_generator(3, FunctionGeneratorMode::Gated), 5, 9, {{0, G}}},
      {NodeKind::spectral_morph(4, 1, SpectralInterpolation::Cartesian), 6, 1, {{0, F}, {4, G}}},
      {NodeKind::sample_player(7), 10, 4, {{0, F}, {5, G}, {8, O}}},
      {NodeKind::granular(7, 16), 12, 5, {{0, F}, {7, G}, {11, O}}},
  };
  // A set, so two rows of the same kind would count once. Comparing its size with kNodeKindCount
  // at the end makes a kind without a row fail.
  std::set<NodeKindTag> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind.type_name()));
    seen.insert(c.kind.tag);
    PatchNode node;
    node.kind = c.kind;
    const PortLayout layout = port_layout(node);
    EXPECT_EQ(layout.outputs, c.outputs);
    // This has to stop the test on a mismatch, because the loop below indexes layout.inputs up to
    // the expected count.
    ASSERT_EQ(layout.inputs.size(), c.inputs);
    for (std::size_t i = 0; i < c.inputs; ++i) {
      // The expectation starts at Zero and is replaced if the row lists this port. For Vca, input
      // 0 stays Zero and input 1 becomes One.
      InputDefault want = InputDefault::Zero;
      for (const auto& [port, fallback] : c.defaults)
        if (port == i) want = fallback;
      EXPECT_EQ(layout.inputs[i].fallback, want) << "input " << i;
      // The copy index is 0 on inputs that copy nothing as well. For Output, whose input 1 has the
      // CopyInput fallback, it means that input 1 repeats input 0.
      EXPECT_EQ(layout.inputs[i].copy_index, 0u) << "input " << i;
    }
  }
  EXPECT_EQ(seen.size(), kNodeKindCount);
}

// Compares each kind at 1 and at 32 members, so the fixed ports cancel out and the difference is
// 31 members' worth of ports. For SampleHoldBank that is 31 * 3 = 93 inputs and 31 * 4 = 124
// outputs.
TEST(ModularCompilerPortLayouts, CountedKindsGrowWithTheirCount) {
  struct Grow {
    NodeKindTag tag;
    std::size_t inputs_per_member;
    std::uint64_t outputs_per_member;
  };
  for (const Grow g : {Grow{NodeKindTag::Unison, 0, 1}, Grow{NodeKindTag::SampleHoldBank, 3, 4},
                       Grow{NodeKindTag::TriggerDelay, 3, 3}, Grow{NodeKindTag::SequentialSwitch, 1, 1},
                       Grow{NodeKindTag::ControlSequencer, 1, 1}}) {
    SCOPED_TRACE(std::string(node_type_name(g.tag)));
    PatchNode one, many;
    one.kind = NodeKind::counted(g.tag, 1);
    many.kind = NodeKind::counted(g.tag, 32);
    const PortLayout a = port_layout(one), b = port_layout(many);
    // The subtraction is unsigned: a layout that shrank would wrap to a huge number and still fail
    // the comparison.
    EXPECT_EQ(b.inputs.size() - a.inputs.size(), 31 * g.inputs_per_member);
    EXPECT_EQ(b.outputs - a.outputs, 31 * g.outputs_per_member);
  }
}

}  // namespace
}  // namespace corvina::synth
