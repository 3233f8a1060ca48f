// A voice's note start on the control, event and sample nodes: resets by
// their reset-on-note controls, the function generator's unclocked
// retrigger and the sample nodes' pending start, each by cabling.
#include <gtest/gtest.h>

#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "sample_read_fixture.hpp"
#include "synth/modular/nodes/note_start.hpp"

namespace corvina::synth {
namespace {

using namespace sample_fixture;

// Hand-built rows get one jumping smoother per control, resting on it, as
// the row builder would seat them.
NodeStorageRow& seat_smoothers(NodeStorageRow& row) {
  // The limits of ±1e9 are far wider than the controls the tests set, so the range in the spec
  // leaves the values it is paired with below unaltered.
  const ParameterSpec plain{"", -1e9f, 1e9f, 0.0f, 0.0f, {}, ParameterUnit::kPlain, kScaleLinear};
  const std::vector<ParameterSpec> specs(row.controls32.size(), plain);
  std::vector<ParameterValue> values;
  for (const float v : row.controls32) values.push_back(ParameterValue::f32(v));
  row.smoothers = SmootherStorage::make(specs, values, SmootherLayout::Binary32, 48000.0f);
  // The row keeps the count beside the storage, so the two have to be replaced together.
  row.smoother_count = row.smoothers.count();
  return row;
}

// Four rows are put by hand into a state that a reset would change, then given one note start,
// first with the reset control at 0 and then at 1. At 0 the altered state has to survive, which
// shows that the control, and not the note by itself, causes the reset.
TEST(ModularNoteStart, ResetOnNoteControls) {
  for (const float reset_on_note : {0.0f, 1.0f}) {
    const bool resets = reset_on_note == 1.0f;
    // Slew: from the reset value.
    NodeStorageRow slew{{24, 36, 0.25f, reset_on_note, 1, 0}, {},
                        NodeRuntime::of<NodeVariant::Slew>(SlewNode::make(GlideKind::Linear, {24, 36, 0.25f}, 48000)),
                        false};
    // 5.0 lies well away from the reset value 0.25, so a kept glide and a reset one cannot be
    // confused.
    std::get<GlideState>(slew.node.state).value = 5.0;
    // Sample-hold bank: the next frame reloads every reset value.
    std::vector<float> bank_controls(3 + 6 * 2, 0.0f);
    bank_controls[0] = reset_on_note;
    std::array<bool, 9> cabled{};
    cabled.fill(true);
    NodeStorageRow bank{bank_controls, {}, NodeRuntime::of<NodeVariant::SampleHoldBank>(SampleHoldBankNode::make(2, cabled)),
                        false};
    // No frame has been rendered yet, so the flag is raised by hand; a resetting note start has to
    // lower it again.
    std::get<SampleHoldBankNode>(bank.node.state).bank.initialised = true;
    // Control sequencer: back to its (changed) reset step.
    std::vector<float> seq(14 + 6 * 4, 0.0f);
    seq[1] = 4;
    seq[6] = reset_on_note;
    std::array<bool, 39> seq_ports{};
    NodeStorageRow sequencer{seq, {},
                             NodeRuntime::of<NodeVariant::ControlSequencer>(
                                 ControlSequencerNode::make(4, seq, seq_ports, 48000.0f)),
                             false};
    // The reset step changes after make has read the controls, where it was 0. The index therefore
    // stands at 0, and it reaches 3 only if the note start reads the row's present control instead
    // of a value kept from construction.
    sequencer.controls32[2] = 3;
    // Trigger delay: a pending lane is dropped.
    std::vector<float> delay_controls = {1, reset_on_note, 5, 10, 0.5f, 0, 1, 1};
    std::array<bool, 5> delay_ports{};
    delay_ports.fill(true);
    NodeStorageRow delay{delay_controls, {},
                         NodeRuntime::of<NodeVariant::TriggerDelay>(TriggerDelayNode::make(1, delay_ports, 48000.0f)),
                         false};
    {
      // One frame with a high trigger leaves lane 0 waiting. The assertion matters because with
      // nothing pending the reset case would pass without testing a thing.
      auto& node = std::get<TriggerDelayNode>(delay.node.state);
      std::array<float, 5> in{0, 1, 1, 0, 0};
      std::array<float, 5> out{};
      node.render(in, delay.controls32, out);
      ASSERT_TRUE(node.lane(0).pending);
    }

    // Smoothers copy the control values they find, so they are seated after the last edit above.
    // Doing it before the counter starts also keeps their allocations out of the count.
    for (NodeStorageRow* row : {&slew, &bank, &sequencer, &delay}) seat_smoothers(*row);
    corvina::testing::AudioPathCounter counter;
    for (NodeStorageRow* row : {&slew, &bank, &sequencer, &delay}) note_start_node(*row, {});
    EXPECT_TRUE(counter.clean()) << counter.describe();
    EXPECT_EQ(std::get<GlideState>(slew.node.state).value, resets ? 0.25 : 5.0);
    EXPECT_EQ(std::get<SampleHoldBankNode>(bank.node.state).bank.initialised, !resets);
    EXPECT_EQ(std::get<ControlSequencerNode>(sequencer.node.state).index(), resets ? 3 : 0);
    EXPECT_EQ(std::get<TriggerDelayNode>(delay.node.state).lane(0).pending, !resets);
  }
}

// A cable on port 0 or port 1 keeps the generator idle at a note start, while no cable at all, or
// one on port 2, lets it run. Both widths get the same controls and flags, so they have to agree
// in each case.
TEST(ModularNoteStart, FunctionGeneratorsRetriggerOnlyWhenUnclocked) {
  const std::vector<float> c = {0, 1, 0, 0, 0, 0, 1, 1, 1, 0, 1, 0.5f, 0};
  const std::vector<double> c64(c.begin(), c.end());
  const struct {
    std::vector<bool> connected;
    bool starts;
  } cases[] = {{{}, true}, {{false, false, true}, true}, {{true}, false}, {{false, true}, false}};
  for (const auto& k : cases) {
    NodeStorageRow narrow{c, {}, NodeRuntime::of<NodeVariant::FunctionGenerator>(FunctionGeneratorNode::make(false, 1, c, 8000.0f)),
                          false};
    NodeStorageRow wide{c, c64,
                        NodeRuntime::of<NodeVariant::WideFunctionGenerator>(WideFunctionNode::make(false, 1, c64, 8000.0f)),
                        false};
    std::array<bool, 5> flags{};
    // The case lists may be shorter than the five ports; ports left out stay false. They are
    // copied one by one because std::vector<bool> packs its bits and cannot be viewed as an array
    // of bool.
    for (std::size_t i = 0; i < k.connected.size(); ++i) flags[i] = k.connected[i];
    seat_smoothers(narrow);
    seat_smoothers(wide);
    note_start_node(narrow, flags);
    note_start_node(wide, flags);
    const MsegState expected = k.starts ? MsegState::Running : MsegState::Idle;
    EXPECT_EQ(std::get<FunctionGeneratorNode>(narrow.node.state).state(), expected);
    EXPECT_EQ(std::get<WideFunctionNode>(wide.node.state).state(), expected);
  }
}

TEST(ModularNoteStart, SampleNodesStartWhenTheirGateIsUnconnected) {
  // The log is declared outside the loop so that it outlives the nodes whose sample levels are
  // given its address.
  ReadLog log;
  for (const bool gate_cabled : {false, true}) {
    std::array<bool, 12> flags{};
    flags[5] = gate_cabled;  // the player's gate port
    NodeStorageRow player{std::vector<float>(15, 0.0f), {},
                          NodeRuntime::of<NodeVariant::SamplePlayer>(
                              SamplePlayerNode::make(ramp_levels(10, 48000, SampleEdge::Clamp, &log), 440.0, 48000.0f)),
                          false};
    note_start_node(seat_smoothers(player), flags);
    EXPECT_EQ(std::get<SamplePlayerNode>(player.node.state).playback.note_pending, !gate_cabled);

    // The player's flag is lowered again so that port 7 alone decides for the granular node. Were
    // it left up, a node that wrongly read port 5 would still pass.
    flags[5] = false;
    flags[7] = gate_cabled;  // the granular node's gate port
    NodeStorageRow granular{std::vector<float>(27, 0.0f), {},
                            NodeRuntime::of<NodeVariant::Granular>(GranularNode::make(
                                ramp_levels(10, 48000, SampleEdge::Clamp, &log), GrainPlan::for_capacity(2), 1,
                                std::nullopt, 48000.0f, 440.0)),
                            false};
    note_start_node(seat_smoothers(granular), flags);
    EXPECT_EQ(std::get<GranularNode>(granular.node.state).cloud.note_pending, !gate_cabled);
  }
}

}  // namespace
}  // namespace corvina::synth
