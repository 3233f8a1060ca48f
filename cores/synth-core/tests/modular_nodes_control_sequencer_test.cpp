// The control sequencer: directions, skip and stop steps, once traversal,
// the position input, the clock detector's hysteresis, the internal clock
// and the dispatcher frame.
#include <gtest/gtest.h>

#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/modular/nodes/node_runtime.hpp"

namespace corvina::synth {
namespace {

// Header then per step rows (step i has row 1 = 10 + i), multiplier,
// fraction, mode.
std::vector<float> sequencer_controls(int steps, float direction = 0, float loop = 1,
                                      std::vector<float> modes = {}) {
  std::vector<float> c = {4, static_cast<float>(steps), 0, direction, 0.5f, 0, 1, loop, 1, 1, 1, 0, 0, 0};
  for (int i = 0; i < steps; ++i) {
    const float mode = i < static_cast<int>(modes.size()) ? modes[i] : 0.0f;
    c.insert(c.end(), {10.0f + i, 0, 0, 1, 0.5f, mode});
  }
  return c;
}

enum Port { Clock = 0, Reset = 1, RunIn = 2, Position = 3, RateIn = 4, Start = 5, Stop = 6, Select = 7 };

struct Sequencer {
  ControlSequencerNode node;
  std::vector<float> controls;
  std::vector<float> in;
  std::vector<float> out;
  Sequencer(int steps, std::vector<float> c, std::vector<int> connected_ports, float rate = 48000.0f)
      : controls(std::move(c)), in(7 + steps), out(10 + steps) {
    bool connected[39] = {};
    for (const int p : connected_ports) connected[p] = true;
    node = ControlSequencerNode::make(steps, controls, std::span<const bool>(connected, 7 + steps), rate);
    in[RunIn] = 1;
  }
  void step() {
    std::fill(out.begin(), out.end(), 0.0f);
    node.render(in, controls, out);
  }
  // One clock pulse (high sample, low sample); returns the index while high.
  int pulse(Port port = Clock) {
    in[port] = 1;
    step();
    const int index = static_cast<int>(out[3]);
    in[port] = 0;
    step();
    return index;
  }
};

TEST(ModularControlSequencer, DirectionsSkipsAndEnds) {
  struct Case {
    const char* name;
    int steps;
    float direction, loop;
    std::vector<float> modes;
    std::vector<int> indices;  // index in each clock pulse
    std::vector<int> wrapped;  // pulses with a wrapped event
  };
  const Case cases[] = {
      {"ping-pong", 4, 2, 1, {}, {0, 1, 2, 3, 2, 1, 0, 1}, {}},
      {"forward loop", 4, 0, 1, {}, {0, 1, 2, 3, 0, 1}, {4}},
      {"reverse loop", 3, 1, 1, {}, {0, 2, 1, 0, 2}, {1, 4}},
      {"skips", 4, 0, 1, {0, 1, 1, 0}, {0, 3, 0, 3, 0}, {2, 4}},
      {"once", 4, 0, 0, {}, {0, 1, 2, 3, 3, 3}, {}},
  };
  for (const Case& c : cases) {
    Sequencer s(c.steps, sequencer_controls(c.steps, c.direction, c.loop, c.modes), {Clock});
    std::vector<int> indices, wrapped;
    for (std::size_t k = 0; k < c.indices.size(); ++k) {
      indices.push_back(s.pulse());
      s.in[Clock] = 1;
    }
    // Replay to read the wrapped events in the high samples.
    Sequencer again(c.steps, sequencer_controls(c.steps, c.direction, c.loop, c.modes), {Clock});
    for (std::size_t k = 0; k < c.indices.size(); ++k) {
      again.in[Clock] = 1;
      again.step();
      if (again.out[6] == 1.0f) wrapped.push_back(static_cast<int>(k));
      EXPECT_EQ(again.out[10 + static_cast<int>(again.out[3])], 1.0f);
      again.in[Clock] = 0;
      again.step();
    }
    EXPECT_EQ(indices, c.indices) << c.name;
    EXPECT_EQ(wrapped, c.wrapped) << c.name;
    if (c.loop == 0) {
      EXPECT_EQ(s.node.run_state(), SequencerRunState::Finished);
      EXPECT_EQ(s.out[7], 1.0f);  // stopped
    }
  }
}

TEST(ModularControlSequencer, AllSkippedStopAndStart) {
  Sequencer none(3, sequencer_controls(3, 0, 1, {1, 1, 1}), {Clock});
  none.pulse();
  EXPECT_EQ(none.node.run_state(), SequencerRunState::NoPlayableStep);
  EXPECT_FALSE(none.node.running());
  // A stop step halts with the gate low; a start edge moves on and runs.
  Sequencer s(4, sequencer_controls(4, 0, 1, {0, 2, 0, 0}), {Clock, Start});
  EXPECT_EQ(s.pulse(), 0);
  s.in[Clock] = 1;
  s.step();
  EXPECT_EQ(s.out[3], 1.0f);
  EXPECT_EQ(s.out[4], 0.0f);  // gate low on the stop step
  EXPECT_EQ(s.node.run_state(), SequencerRunState::Halted);
  s.in[Clock] = 0;
  s.step();
  EXPECT_EQ(s.pulse(), 1);  // clock edges do not move a halted run
  EXPECT_EQ(s.pulse(Start), 2);
  EXPECT_EQ(s.node.run_state(), SequencerRunState::Running);
  EXPECT_EQ(s.pulse(), 3);
  // Finished runs restart at the reset step on start.
  Sequencer once(2, sequencer_controls(2, 0, 0), {Clock, Start});
  once.pulse();
  once.pulse();
  once.pulse();
  EXPECT_EQ(once.node.run_state(), SequencerRunState::Finished);
  EXPECT_EQ(once.pulse(Start), 0);
  EXPECT_TRUE(once.node.running());
}

TEST(ModularControlSequencer, PositionSelectsAndReset) {
  Sequencer s(4, sequencer_controls(4), {Clock, Position, Reset, Select + 1});
  for (const auto& [position, index] : {std::pair{2.5f, 3}, {-0.4f, 0}, {1.49f, 1}, {99.0f, 3}}) {
    s.in[Position] = position;
    s.step();
    EXPECT_EQ(s.out[3], index) << position;
    EXPECT_EQ(s.out[0], 10.0f + index);
  }
  // Step select and reset act over the position; the next sample's position
  // takes over again.
  Sequencer t(4, sequencer_controls(4), {Clock, Reset, Select + 2});
  EXPECT_EQ(t.pulse(), 0);
  EXPECT_EQ(t.pulse(static_cast<Port>(Select + 2)), 2);
  EXPECT_EQ(t.pulse(), 3);
  EXPECT_EQ(t.pulse(Reset), 0);
  // Reducing the active steps below the index wraps it by the new count.
  t.pulse();
  t.pulse();
  t.pulse();
  t.controls[1] = 2;
  t.step();
  EXPECT_EQ(t.out[3], 1.0f);  // 3 mod 2
  EXPECT_EQ(t.out[5], 1.0f);
}

TEST(ModularControlSequencer, ClockHysteresis) {
  std::vector<float> c = sequencer_controls(4);
  c[5] = 0.4f;  // high at 0.7, low below 0.3
  Sequencer s(4, c, {Clock});
  int changes = 0;
  for (int i = 0; i < 20; ++i) {
    s.in[Clock] = i % 2 == 0 ? 0.35f : 0.95f;
    s.step();
    changes += s.out[5] == 1.0f;
  }
  EXPECT_EQ(changes, 1);  // the first entry only
  c[5] = 1.0f;
  Sequencer wide(4, c, {Clock});
  int edges = 0;
  for (int i = 0; i < 20; ++i) {
    wide.in[Clock] = static_cast<float>(i % 2);
    wide.step();
    edges += wide.out[5] == 1.0f;
  }
  EXPECT_EQ(edges, 1);
}

TEST(ModularControlSequencer, InternalClockThroughTheDispatcher) {
  // Rate 4, multiplier 1, fraction 0.5 at 48 kHz: 12000 samples a step,
  // gate high for the first 6000.
  std::vector<float> c = sequencer_controls(4);
  bool connected[11] = {};
  NodeStorageRow row{c, {}, NodeRuntime::of<NodeVariant::ControlSequencer>(
                                ControlSequencerNode::make(4, c, connected, 48000.0f)), false};
  std::vector<float> in32(11), out32(14);
  std::vector<double> in(11), out(14);
  in[RunIn] = 1;
  std::vector<int> changes;
  changes.reserve(16);
  int gate = 0;
  testing::AudioPathCounter counter;
  for (int i = 0; i < 36000; ++i) {
    ASSERT_TRUE(render_frame(row, in, false, FrameContext{}, 48000.0f, false, out, in32, out32, nullptr, false));
    if (out[5] == 1.0) changes.push_back(i);
    if (i < 12000) gate += out[4] == 1.0;
  }
  EXPECT_TRUE(counter.clean()) << counter.describe();
  EXPECT_EQ(changes, (std::vector<int>{0, 12000, 24000}));
  EXPECT_EQ(gate, 6000);
  // Rate 0 (control 4 − 4 by modulation): the phase and the step hold.
  in[RateIn] = -4;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(render_frame(row, in, false, FrameContext{}, 48000.0f, false, out, in32, out32, nullptr, false));
  }
  EXPECT_EQ(out[4], 0.0);
  EXPECT_EQ(out[3], 3.0);
  const double held = out[8];
  ASSERT_TRUE(render_frame(row, in, false, FrameContext{}, 48000.0f, false, out, in32, out32, nullptr, false));
  EXPECT_EQ(out[8], held);
}

}  // namespace
}  // namespace corvina::synth
