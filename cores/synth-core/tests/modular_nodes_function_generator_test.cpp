// The function generator: zero-length segments and stalls, loops, hold,
// release jump, freeze, reset against a rise, live rearming and the exact
// landing of each segment on its target.
#include <gtest/gtest.h>

#include <type_traits>
#include <utility>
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

// The binary32 node and its binary64 twin (fed the same controls widened)
// share every row below.
template <class Node>
struct GenOf {
  using F = typename Node::value_type;
  Node node;
  std::vector<F> c;
  std::array<F, 5> in{};
  std::array<F, 9> out{};
  GenOf(const std::vector<float>& controls, bool release_jump = false, float rate = 1000.0f * 8) {
    c.assign(controls.begin(), controls.end());
    node = Node::make(release_jump, (c.size() - 10) / 3, c, rate);
  }
  void step() { node.render(in, c, out); }
};

template <class Node>
class ModularFunctionGenerator : public ::testing::Test {};
using FunctionNodes = ::testing::Types<FunctionGeneratorNode, WideFunctionNode>;
TYPED_TEST_SUITE(ModularFunctionGenerator, FunctionNodes);

TYPED_TEST(ModularFunctionGenerator, ZeroLengthSegmentsAndStalls) {
  // A zero-duration segment completes in the sample it becomes current.
  GenOf<TypeParam> g(fg_controls({{0, 0.75f, 0}, {1, 0.25f, 0}}));
  g.in[Gate] = 1;
  g.step();
  EXPECT_EQ(g.out[5], 1.0f);
  EXPECT_EQ(g.out[3], 2.0f);  // now on segment 1
  // Segments 0..2 of duration 0 looped always over 0..2: visits them, loops
  // to 0 and stalls.
  GenOf<TypeParam> s(fg_controls({{0, 1, 0}, {0, 2, 0}, {0, 3, 0}}, 2, 0, 2));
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

TYPED_TEST(ModularFunctionGenerator, LinearSegmentEndsExactlyOnTarget) {
  // 1 ms at 8 kHz = 8 samples, from 0 to 0.3: exact line, exact end.
  GenOf<TypeParam> g(fg_controls({{1, 0.3f, 0}, {1, -0.7f, 5}}));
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

TYPED_TEST(ModularFunctionGenerator, HoldLoopAndRelease) {
  // Hold after segment 2: the output rests at segment 1's target while held.
  GenOf<TypeParam> h(fg_controls({{1, 0.5f, 0}, {1, 0.8f, 0}, {1, 0.1f, 0}}, 0, 0, 0, 2));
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
  GenOf<TypeParam> r(fg_controls({{1, 1, 0}, {1, 0, 0}}, 0, 0, 0, 0, 2), true);
  r.in[Gate] = 1;
  for (int i = 0; i < 4; ++i) r.step();
  const auto level = r.out[1];
  r.in[Gate] = 0;
  r.step();
  EXPECT_EQ(r.out[7], 1.0f);
  EXPECT_EQ(r.out[1], level);
  // Without the jump a gate fall lets the running segment finish.
  GenOf<TypeParam> n(fg_controls({{1, 1, 0}, {1, 0, 0}}));
  n.in[Gate] = 1;
  for (int i = 0; i < 4; ++i) n.step();
  n.in[Gate] = 0;
  n.step();
  EXPECT_EQ(n.out[3], 1.0f);
  EXPECT_EQ(n.node.elapsed(), 5u);
  // While-gate loop over segment 0..1 loops only while the gate is held.
  GenOf<TypeParam> w(fg_controls({{1, 1, 0}, {1, 0, 0}, {1, 0.5f, 0}}, 1, 0, 1));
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

TYPED_TEST(ModularFunctionGenerator, FreezeResetTriggerAndRearm) {
  // Freeze holds output and counters; a gate fall during it still jumps.
  GenOf<TypeParam> f(fg_controls({{1, 1, 0}, {1, 0, 0}, {1, 0.5f, 0}}, 0, 0, 0, 0, 2), true);
  f.in[Gate] = 1;
  f.step();
  f.step();
  f.in[Freeze] = 1;
  const auto frozen = f.out[1];
  for (int i = 0; i < 10; ++i) f.step();
  EXPECT_EQ(f.out[1], frozen);
  EXPECT_EQ(f.node.elapsed(), 2u);
  f.in[Gate] = 0;
  f.step();
  EXPECT_EQ(f.node.index(), 2);
  // A reset edge in the same sample as a rise: Idle; the gate counts as
  // held, so only a later fall and rise start it.
  GenOf<TypeParam> r(fg_controls({{1, 1, 0}}));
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
    GenOf<TypeParam> t(fg_controls({{1, 1, 0}, {1, 0.5f, 0}}, 0, 0, 0, 0, -1, initial));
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
  GenOf<TypeParam> m(fg_controls({{125, 1, 0}}));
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

TEST(ModularWideFunctionGenerator, LengthsBoundsDispatchAndCopies) {
  // Binary64 lengths: a duration of exactly 0 is 0 samples, any other at
  // least 1; the multiplier's floor is the binary32 0.001 widened.
  const struct {
    double ms, multiplier;
    std::uint64_t length;
  } cases[] = {{0.0, 1.0, 0}, {1e-9, 1.0, 1}, {1.0, 1.0, 8}, {1.0, 0.0, 1}, {1000.0, 1e-9, 9}, {0.1, 3.0, 3}};
  for (const auto& c : cases) {
    std::vector<double> ctl = {0, c.multiplier, 0, 0, 0, 0, 1, 1, 1, 0, c.ms, 1, 0};
    WideFunctionNode node = WideFunctionNode::make(false, 1, ctl, 8000.0f);
    std::array<double, 5> in{1, 0, 0, 0, 0};
    std::array<double, 9> out{};
    node.render(in, ctl, out);
    if (c.length == 0) EXPECT_EQ(out[7], 1.0) << "finished in its first sample";
    else EXPECT_EQ(node.length(), c.length) << c.ms << " x " << c.multiplier;
  }
  EXPECT_EQ(FunctionHeaderOf<double>::from_controls(std::vector<double>{0, 0, 0, 0, 0, 0, 0, 0}, 0.0, 1).multiplier,
            0.0010000000474974513);

  // Through the binary64 entry of the dispatcher, a binary64 target lands exactly.
  const std::vector<double> c64 = {0, 1, 0, 0, 0, 0, 1, 1, 2, 0.5, 1, 0.1, 3};
  const std::vector<float> c32(c64.begin(), c64.end());
  NodeStorageRow row{c32, c64,
                     NodeRuntime::of<NodeVariant::WideFunctionGenerator>(WideFunctionNode::make(false, 1, c64, 8000.0f)),
                     false};
  const std::vector<double> in = {1, 0, 0, 0, 0};
  std::vector<double> out(9);
  std::vector<float> in32(5), out32(9);
  const FrameContext context;
  testing::AudioPathCounter counter;
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(render_frame(row, in, false, context, 8000.0f, false, out, in32, out32, nullptr, false));
  EXPECT_TRUE(counter.clean()) << counter.describe();
  EXPECT_EQ(out[1], 0.1);  // the binary64 target, not its binary32 neighbour
  EXPECT_EQ(out[0], 2 * 0.1 + 0.5);
  EXPECT_EQ(out[7], 1.0);

  WideFunctionNode copy = WideFunctionNode::make(false, 1, c64, 8000.0f);
  copy.copy_from(std::get<WideFunctionNode>(row.node.state));
  EXPECT_EQ(copy.state(), MsegState::Finished);
  EXPECT_EQ(copy.level(), 0.1);
  std::vector<double> two = {0, 1, 0, 0, 0, 0, 1, 1, 1, 0, 1, 1, 0, 1, 0, 0};
  WideFunctionNode other = WideFunctionNode::make(false, 2, two, 8000.0f);
  EXPECT_DEATH(other.copy_from(copy), "function generator copy between different segment counts");
}

}  // namespace
}  // namespace corvina::synth
