// A checked graph step whose first node reports: binary64 epochs and
// binary32 steps, each without and with a history ring. The step ends at the
// report with that node's id, so no later node runs, every unit delay keeps
// what it holds, and neither the transport nor the history position moves;
// once the node can render again the voice goes on exactly as a twin copied
// before the report.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "modular_voice_fixture.hpp"

namespace corvina::synth {
namespace {

using test::nodes_of;
using test::wire;

constexpr NodeKind kConstant = NodeKind::plain(NodeKindTag::Constant);
constexpr NodeKind kMixer = NodeKind::plain(NodeKindTag::Mixer);

// "moment20" wavetable 1 (a sine frame), the first node in graph order;
// constant 2 and unit delay 4 count up in mixer 3; musical clock 5 reads the
// transport; oscillator 6 reaches mixer 7 over cable 6, which the timed
// programs delay by two graph steps; mixer 7 → output 9.
PatchDocument reporting_patch(GraphPrecision precision) {
  std::vector<float> sine(64);
  for (std::size_t n = 0; n < sine.size(); ++n)
    sine[n] = static_cast<float>(std::sin(2.0 * std::numbers::pi * static_cast<double>(n) / 64.0));
  PatchDocument document = nodes_of({{1, NodeKind::wavetable(5)},
                                     {2, kConstant},
                                     {3, kMixer},
                                     {4, NodeKind::plain(NodeKindTag::UnitDelay)},
                                     {5, NodeKind::plain(NodeKindTag::MusicalClock)},
                                     {6, NodeKind::oscillator(OscillatorWaveform::Sine)},
                                     {7, kMixer},
                                     {9, NodeKind::plain(NodeKindTag::Output)}},
                                    9);
  document.nodes[0].phase_source_law = PhaseSourceLaw::Moment20;
  document.nodes[1].parameters.binary32 = {{*parameter_id_from_name("value"), 0.25f}};
  document.cables = {wire(2, 0, 3, 0), wire(4, 0, 3, 1), wire(3, 0, 4, 0), wire(1, 0, 7, 0),
                     wire(3, 0, 7, 1, 1e-3f), wire(5, 0, 7, 2), wire(6, 0, 7, 3), wire(7, 0, 9, 0), wire(7, 0, 9, 1)};
  document.wavetables = {WavetableAsset{5, {sine}}};
  document.signal_precision = precision;
  return document;
}

double signal(ModularVoice& voice, std::uint64_t slot) {
  if (WideCarrier* carrier = voice.wide()) return carrier->signals()[slot];
  return voice.graph().signals[slot];
}

// The held sample of the unit delay at node index `index`, in its form.
double held(ModularVoice& voice, std::uint64_t index) {
  NodeRuntimeState& state = voice.graph().nodes[index].node.state;
  if (auto* wide = std::get_if<WideValueNode>(&state)) return wide->unit_delay()->value;
  return std::get<UnitDelayNode>(state).held;
}

std::uint64_t history_position(const ModularVoice& voice, ModularVoice& mutable_voice) {
  if (WideCarrier* carrier = mutable_voice.wide()) return carrier->has_transport() ? carrier->transport().cursor : 0;
  return voice.timed_loop() ? voice.timed_loop()->position : 0;
}

std::uint32_t& panel_budget(ModularVoice& voice) {
  return std::get<WavetableNode>(voice.graph().nodes[0].node.state).moment()->budget.candidate_panel_budget;
}

constexpr std::uint32_t kBudgetExceeded = static_cast<std::uint32_t>(PhaseMixtureFailure::WorkBudgetExceeded);

TEST(ModularVoiceCheckedStep, TheFirstNodeReportingLeavesDelaysTransportAndLaterNodesAlone) {
  struct Case {
    const char* name;
    GraphPrecision precision;
    bool timed;
  };
  const Case cases[] = {
      {"binary64 epoch", GraphPrecision::Binary64, false},
      {"binary64 epoch with history", GraphPrecision::Binary64, true},
      {"binary32 step", GraphPrecision::LegacyF32, false},
      {"binary32 timed step", GraphPrecision::LegacyF32, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TimedLoopRequest request = c.timed ? TimedLoopRequest{{{6, 2}}, {}} : TimedLoopRequest{};
    const auto built = test::build_voices(reporting_patch(c.precision), request);
    ASSERT_TRUE(built);
    const ModularProgram& program = *built->program;
    ASSERT_EQ(program.graph_order.front(), 0u);  // the wavetable runs first
    ASSERT_EQ(program.unit_delays.size(), 1u);
    ModularVoice voice = built->voice(0), twin = built->voice(1);
    ASSERT_EQ(voice.wide() != nullptr, c.precision == GraphPrecision::Binary64);
    ASSERT_EQ(voice.timed_loop() != nullptr || (voice.wide() && voice.wide()->has_transport()), c.timed);

    auto scratch = std::make_unique<CheckedResources>();
    StagedFrameResult result;
    float left = 0.0f, right = 0.0f;
    voice.start(69, 0.0f, 1.0f);
    for (int frame = 0; frame < 64; ++frame) {
      voice.render_staged_frame(result, left, right, *scratch);
      ASSERT_EQ(result.status, kStagedFrameRendered) << frame << ": node " << result.node << " reason " << result.report;
    }
    const std::uint64_t delay = program.unit_delays[0];
    const double held_before = held(voice, delay);
    const ModularTransport transport_before = voice.graph().transport;
    const std::uint64_t position_before = history_position(voice, voice);
    const std::uint64_t slots = voice.wide() ? voice.wide()->signals().size() : voice.graph().signals.size();
    std::vector<double> signals_before;
    for (std::uint64_t s = 0; s < slots; ++s) signals_before.push_back(signal(voice, s));
    ASSERT_NE(held_before, 0.0);
    ASSERT_GT(transport_before.frames, 0u);
    ASSERT_NE(signals_before[program.nodes[0].first_output_slot], 0.0);

    ASSERT_FALSE(ModularVoice::copy_state_from(twin, voice));
    const std::uint32_t budget = panel_budget(voice);
    panel_budget(voice) = 0;  // the wavetable's next sample exceeds its work budget
    left = right = 5.0f;
    {
      testing::AudioPathCounter counter;
      voice.render_staged_frame(result, left, right, *scratch);
      EXPECT_TRUE(counter.clean()) << counter.describe();
    }
    EXPECT_EQ(result.status, kStagedNodeReported);
    EXPECT_FALSE(result.produced);
    EXPECT_EQ(result.node, 1u);
    EXPECT_EQ(result.report, kBudgetExceeded);
    EXPECT_EQ(result.sub_step, 0u);
    EXPECT_EQ(left, 5.0f);
    EXPECT_EQ(right, 5.0f);
    if (voice.wide()) {
      const WideEpochResult epoch = voice.wide_epoch(true, scratch.get());
      EXPECT_EQ(epoch.kind, WideEpochResult::Kind::CheckedReport);
      EXPECT_EQ(epoch.node, 1u);
      EXPECT_EQ(epoch.report.reason, kBudgetExceeded);
    }

    EXPECT_EQ(held(voice, delay), held_before);
    EXPECT_TRUE(voice.graph().transport == transport_before);
    EXPECT_EQ(history_position(voice, voice), position_before);
    // The binary64 dispatch clears the reporting node's outputs before it
    // runs; every later node's outputs are as the last whole step left them.
    if (voice.wide()) {
      EXPECT_EQ(signal(voice, program.nodes[0].first_output_slot), 0.0);
    }
    for (std::size_t k = 1; k < program.graph_order.size(); ++k) {
      const CompiledNode& node = program.nodes[program.graph_order[k]];
      for (std::uint64_t s = node.first_output_slot; s < node.first_output_slot + node.output_count; ++s)
        EXPECT_EQ(signal(voice, s), signals_before[s]) << "node " << node.id << " slot " << s;
    }

    // Rendering again, the voice goes on as its twin that never failed.
    panel_budget(voice) = budget;
    for (int frame = 0; frame < 64; ++frame) {
      float a_left = 0.0f, a_right = 0.0f, b_left = 0.0f, b_right = 0.0f;
      StagedFrameResult a, b;
      voice.render_staged_frame(a, a_left, a_right, *scratch);
      twin.render_staged_frame(b, b_left, b_right, *scratch);
      ASSERT_EQ(a.status, kStagedFrameRendered) << frame;
      ASSERT_EQ(b.status, kStagedFrameRendered) << frame;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(a_left), std::bit_cast<std::uint32_t>(b_left)) << frame;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(a_right), std::bit_cast<std::uint32_t>(b_right)) << frame;
    }
    EXPECT_EQ(held(voice, delay), held(twin, delay));
    EXPECT_TRUE(voice.graph().transport == twin.graph().transport);
  }
}

}  // namespace
}  // namespace corvina::synth
