// The function generator: zero-length segments and stalls, loops, hold,
// release jump, freeze, reset against a rise, live rearming and the exact
// landing of each segment on its target.
#include <gtest/gtest.h>

#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/modular/nodes/node_runtime.hpp"

namespace corvina::synth {
namespace {

struct Seg {
  float ms, target, curvature;
};

// Header: initial, multiplier, loop mode, loop start, loop end, hold,
// release segment, restart at initial, gain, offset; then the segments.
std::vector<float> fg_controls(std::vector<Seg> segs, float loop = 0, float loop_start = 0, float loop_end = 0,
                               float hold = 0, float release = -1, float restart_initial = 1) {
  std::vector<float> c = {0, 1, loop, loop_start, loop_end, hold,
                          release < 0 ? static_cast<float>(segs.size()) - 1 : release, restart_initial, 1, 0};
  for (const Seg& s : segs) c.insert(c.end(), {s.ms, s.target, s.curvature});
  return c;
}

enum { Gate = 0, Trigger = 1, ResetIn = 2, Freeze = 3, TimeMod = 4 };

struct Gen {
  FunctionGeneratorNode node;
  std::vector<float> c;
  std::array<float, 5> in{};
  std::array<float, 9> out{};
  Gen(std::vector<float> controls, bool release_jump = false, float rate = 1000.0f * 8)
      : c(std::move(controls)) {
    node = FunctionGeneratorNode::make(release_jump, (c.size() - 10) / 3, c, rate);
  }
  void step() { node.render(in, c, out); }
};

TEST(ModularFunctionGenerator, ZeroLengthSegmentsAndStalls) {
  // A zero-duration segment completes in the sample it becomes current.
  Gen g(fg_controls({{0, 0.75f, 0}, {1, 0.25f, 0}}));
  g.in[Gate] = 1;
  g.step();
  EXPECT_EQ(g.out[5], 1.0f);
  EXPECT_EQ(g.out[3], 2.0f);  // now on segment 1
  // Segments 0..2 of duration 0 looped always over 0..2: visits them, loops
  // to 0 and stalls.
  Gen s(fg_controls({{0, 1, 0}, {0, 2, 0}, {0, 3, 0}}, 2, 0, 2));
  s.in[Gate] = 1;
  s.step();
  EXPECT_EQ(s.out[8], 1.0f);
  EXPECT_EQ(s.out[3], 1.0f);
  EXPECT_EQ(s.out[6], 1.0f);
  EXPECT_EQ(s.out[1], 3.0f);
  // A gate fall does not move a stall while the loop is always on.
  s.in[Gate] = 0;
  s.step();
  EXPECT_EQ(s.node.state(), MsegState::Stalled);
  // A control change restarts it: segment 1 now takes time.
  s.c[10 + 3] = 1;
  s.step();
  EXPECT_EQ(s.node.state(), MsegState::Running);
}

TEST(ModularFunctionGenerator, LinearSegmentEndsExactlyOnTarget) {
  // 1 ms at 8 kHz = 8 samples, from 0 to 0.3: exact line, exact end.
  Gen g(fg_controls({{1, 0.3f, 0}, {1, -0.7f, 5}}));
  g.in[Gate] = 1;
  for (int i = 1; i <= 8; ++i) {
    g.step();
    if (i < 8) {
      EXPECT_NEAR(g.out[1], 0.3f * i / 8.0f, 1e-7f) << i;
      EXPECT_FLOAT_EQ(g.out[2], i / 8.0f);
    }
  }
  EXPECT_EQ(g.node.level(), static_cast<double>(0.3f));
  EXPECT_EQ(g.out[5], 1.0f);
  for (int i = 0; i < 8; ++i) g.step();
  EXPECT_EQ(g.node.level(), static_cast<double>(-0.7f));  // the curved one lands too
  EXPECT_EQ(g.out[7], 1.0f);
}

TEST(ModularFunctionGenerator, HoldLoopAndRelease) {
  // Hold after segment 2: the output rests at segment 1's target while held.
  Gen h(fg_controls({{1, 0.5f, 0}, {1, 0.8f, 0}, {1, 0.1f, 0}}, 0, 0, 0, 2));
  h.in[Gate] = 1;
  for (int i = 0; i < 40; ++i) h.step();
  EXPECT_EQ(h.node.state(), MsegState::Holding);
  EXPECT_EQ(h.out[3], 2.0f);
  EXPECT_EQ(h.out[2], 1.0f);
  EXPECT_EQ(h.out[1], 0.8f);
  h.in[Gate] = 0;
  h.step();
  EXPECT_EQ(h.out[3], 3.0f);  // continues at segment 2
  // Release jump to N ends the function at once, the level where it was.
  Gen r(fg_controls({{1, 1, 0}, {1, 0, 0}}, 0, 0, 0, 0, 2), true);
  r.in[Gate] = 1;
  for (int i = 0; i < 4; ++i) r.step();
  const float level = r.out[1];
  r.in[Gate] = 0;
  r.step();
  EXPECT_EQ(r.out[7], 1.0f);
  EXPECT_EQ(r.out[1], level);
  // Without the jump a gate fall lets the running segment finish.
  Gen n(fg_controls({{1, 1, 0}, {1, 0, 0}}));
  n.in[Gate] = 1;
  for (int i = 0; i < 4; ++i) n.step();
  n.in[Gate] = 0;
  n.step();
  EXPECT_EQ(n.out[3], 1.0f);
  EXPECT_EQ(n.node.elapsed(), 5u);
  // While-gate loop over segment 0..1 loops only while the gate is held.
  Gen w(fg_controls({{1, 1, 0}, {1, 0, 0}, {1, 0.5f, 0}}, 1, 0, 1));
  w.in[Gate] = 1;
  int loops = 0;
  for (int i = 0; i < 48; ++i) {
    w.step();
    loops += w.out[6] == 1.0f;
  }
  EXPECT_EQ(loops, 3);
  w.in[Gate] = 0;
  for (int i = 0; i < 40; ++i) w.step();
  EXPECT_EQ(w.node.state(), MsegState::Finished);
}

TEST(ModularFunctionGenerator, FreezeResetTriggerAndRearm) {
  // Freeze holds output and counters; a gate fall during it still jumps.
  Gen f(fg_controls({{1, 1, 0}, {1, 0, 0}, {1, 0.5f, 0}}, 0, 0, 0, 0, 2), true);
  f.in[Gate] = 1;
  f.step();
  f.step();
  f.in[Freeze] = 1;
  const float frozen = f.out[1];
  for (int i = 0; i < 10; ++i) f.step();
  EXPECT_EQ(f.out[1], frozen);
  EXPECT_EQ(f.node.elapsed(), 2u);
  f.in[Gate] = 0;
  f.step();
  EXPECT_EQ(f.node.index(), 2);
  // A reset edge in the same sample as a rise: Idle; the gate counts as
  // held, so only a later fall and rise start it.
  Gen r(fg_controls({{1, 1, 0}}));
  r.in[Gate] = 1;
  r.in[ResetIn] = 1;
  r.step();
  EXPECT_EQ(r.node.state(), MsegState::Idle);
  r.in[ResetIn] = 0;
  r.step();
  EXPECT_EQ(r.node.state(), MsegState::Idle);
  r.in[Gate] = 0;
  r.step();
  r.in[Gate] = 1;
  r.step();
  EXPECT_EQ(r.node.state(), MsegState::Running);
  // A trigger restarts at segment 0 from the initial value or the level.
  for (const float initial : {1.0f, 0.0f}) {
    Gen t(fg_controls({{1, 1, 0}, {1, 0.5f, 0}}, 0, 0, 0, 0, -1, initial));
    t.c[0] = -0.25f;  // initial value
    t.in[Trigger] = 1;
    t.step();
    t.in[Trigger] = 0;
    for (int i = 0; i < 10; ++i) t.step();
    t.in[Trigger] = 1;
    t.step();
    EXPECT_EQ(t.out[3], 1.0f);
    const double from = initial == 1.0f ? -0.25 : t.node.level();
    EXPECT_LT(std::abs(t.node.level() - from), 0.2) << initial;
  }
  // Rearm at 500 of 1000 samples: the multiplier doubles, elapsed keeps
  // counting and the remaining 1500 samples end on the target.
  Gen m(fg_controls({{125, 1, 0}}));
  m.in[Gate] = 1;
  for (int i = 0; i < 500; ++i) m.step();
  EXPECT_EQ(m.node.length(), 1000u);
  EXPECT_NEAR(m.node.level(), 0.5, 1e-12);
  m.c[1] = 2;
  m.step();
  EXPECT_EQ(m.node.length(), 2000u);
  EXPECT_EQ(m.node.elapsed(), 501u);
  EXPECT_NEAR(m.node.level(), 0.5 + 0.5 / 1500.0, 1e-12);
  testing::AudioPathCounter counter;
  for (int i = 0; i < 1498; ++i) m.step();
  EXPECT_TRUE(counter.clean()) << counter.describe();
  EXPECT_EQ(m.node.state(), MsegState::Running);
  m.step();
  EXPECT_EQ(m.node.state(), MsegState::Finished);
  EXPECT_EQ(m.node.level(), 1.0);
}

}  // namespace
}  // namespace corvina::synth
