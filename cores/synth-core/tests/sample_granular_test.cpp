/*
 * Runs a cloud of grains frame by frame and checks when grains are born, where they read, how they
 * are shaped and panned, and how their sum reaches the node's outputs. GrainCloud::step does the
 * work for one frame: it takes the controls, a gate, a trigger and a read step, may launch a grain
 * into a free slot, sums the active slots and advances them. Tests look into slots and stats
 * between steps, so they depend on the number and order of those calls. The last tests cover the
 * choice of a pinned window at plan time and the node run through render_frame.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "sample_read_fixture.hpp"
#include "synth/modular/nodes/granular_node.hpp"
#include "synth/modular/nodes/node_runtime.hpp"

namespace corvina::synth {
namespace {

using namespace sample_fixture;

// Density is in grains per second and duration in milliseconds, so the defaults give a 48-frame
// grain every 1200 frames at 48 kHz.
GrainControls quiet(float density = 40.0f, float duration = 1.0f) {
  GrainControls c;
  c.g[4] = density;
  c.g[6] = duration;
  return c;
}

// The sample levels keep a pointer to log, so a cloud must not outlive the fixture. Clouds are
// locals of the test bodies, which end first.
class GrainClouds : public ::testing::Test {
 protected:
  GrainCloud cloud(std::uint64_t capacity, float rate = 48000.0f, std::uint32_t identity = 3,
                   std::size_t frames = 1000) {
    return GrainCloud::make(ramp_levels(frames, static_cast<std::uint32_t>(rate), SampleEdge::Clamp, &log),
                            GrainPlan::for_capacity(capacity), identity, std::nullopt, rate);
  }
  // The frames at which births happened, over `frames` frames of a held gate.
  static std::vector<int> birth_frames(GrainCloud& cl, const GrainControls& c, int frames) {
    std::vector<int> at;
    for (int i = 0; i < frames; ++i) {
      // Dropped launches are counted along with births, so the list shows the launch clock even
      // when the slots are full.
      const std::uint64_t before = cl.stats.births + cl.stats.dropped;
      GrainCloud::step(cl, c, true, false, 1.0);
      if (cl.stats.births + cl.stats.dropped != before) at.push_back(i);
    }
    return at;
  }
  ReadLog log;
};

TEST_F(GrainClouds, BirthsFollowTheDensityWithoutDrift) {
  // 44100 / 40 is 1102.5 frames. Launches fall due at 0, 1102.5, 2205 and 3307.5 and happen on the
  // next whole frame: 0, 1103, 2205, 3308. The gaps alternate because the half frame is carried
  // over; rounding each interval by itself would drift.
  const struct {
    float rate;
    std::vector<int> gaps;
  } cases[] = {
      {48000.0f, {1200, 1200, 1200, 1200, 1200, 1200, 1200}},
      {44100.0f, {1103, 1102, 1103, 1102, 1103, 1102, 1103}},
  };
  for (const auto& c : cases) {
    GrainCloud cl = cloud(4, c.rate);
    const std::vector<int> at = birth_frames(cl, quiet(), 9000);
    ASSERT_GE(at.size(), c.gaps.size() + 1) << c.rate;
    EXPECT_EQ(at[0], 0) << c.rate;
    for (std::size_t i = 0; i < c.gaps.size(); ++i) EXPECT_EQ(at[i + 1] - at[i], c.gaps[i]) << c.rate << " " << i;
  }
}

TEST_F(GrainClouds, DensityZeroBirthsOnlyOnTriggers) {
  GrainCloud cl = cloud(4);
  const GrainControls c = quiet(0.0f);
  // These frames also leave the trigger low, so the next step sees a rising edge.
  EXPECT_TRUE(birth_frames(cl, c, 5000).empty());
  GrainCloud::step(cl, c, true, true, 1.0);
  GrainCloud::step(cl, c, true, true, 1.0);  // held: no new edge
  EXPECT_EQ(cl.stats.births, 1u);
}

// Grains of 2000 ms last 96000 frames, far beyond the loop, so both slots stay taken and the third
// launch has nowhere to go.
TEST_F(GrainClouds, FullSlotsDropAndStillRenewTheInterval) {
  GrainCloud cl = cloud(2);
  GrainControls c = quiet(40.0f, 2000.0f);
  c.g[5] = 1.0f;  // launch spread: intervals vary with the draws
  std::vector<float> dropped_flags;
  double interval_before = 0.0;
  for (int i = 0; i < 4000 && cl.stats.dropped == 0; ++i) {
    // Saved ahead of each step, so when the loop stops on the drop this is the interval that led
    // up to it.
    interval_before = cl.launch_interval;
    const GrainFrame f = GrainCloud::step(cl, c, true, false, 1.0);
    if (f.dropped) dropped_flags.push_back(1.0f);
  }
  EXPECT_EQ(cl.stats.births, 2u);
  EXPECT_EQ(cl.stats.dropped, 1u);
  EXPECT_EQ(dropped_flags.size(), 1u);
  EXPECT_NE(cl.launch_interval, interval_before);
  EXPECT_EQ(cl.stats.active, 2u);
}

TEST_F(GrainClouds, SeedsRestartsAndScan) {
  GrainCloud cl = cloud(4, 48000.0f, 7);
  GrainControls c = quiet();
  c.seed = 7;
  // The seed takes effect on a plain step, with gate and trigger both low.
  GrainCloud::step(cl, c, false, false, 1.0);
  EXPECT_EQ(cl.rng, 1u);  // 7 XOR 7 is 0, which the generator never holds

  // A restart cuts the sounding grains and counts them.
  GrainCloud r = cloud(4);
  const GrainControls held = quiet(1000.0f, 500.0f);
  // Density 1000 launches every 48 frames, so 200 frames bring five launches at 0, 48, 96, 144 and
  // 192. Four fill the slots and the fifth is dropped.
  birth_frames(r, held, 200);
  const std::uint64_t active = r.stats.active;
  ASSERT_GE(active, 3u);
  // The gate has to go low for a frame first, since a restart needs its rising edge.
  GrainCloud::step(r, held, false, false, 1.0);
  GrainCloud::step(r, held, true, false, 1.0);
  EXPECT_EQ(r.stats.cancelled, active);
  EXPECT_EQ(r.stats.active, 1u);  // the restart's own birth

  // Scan position 1 with no phase stays 1; a moving scan wraps.
  GrainCloud s = cloud(4);
  GrainControls scan = quiet(0.0f);
  scan.g[2] = 1.0f;
  EXPECT_EQ(GrainCloud::step(s, scan, false, false, 1.0).scan_base, 1.0);
  scan.g[3] = 4.0f;
  GrainCloud::step(s, scan, false, false, 1.0);
  // The base is taken before the phase advances. The previous step still used phase 0, so this one
  // sees a single advance of 4 / 48000, and 1 + 4 / 48000 wraps to that.
  EXPECT_NEAR(GrainCloud::step(s, scan, false, false, 1.0).scan_base, 4.0 / 48000.0, 1e-12);
  // Freeze holds the base and the phase.
  scan.freeze = true;
  const double held_base = GrainCloud::step(s, scan, false, false, 1.0).scan_base;
  EXPECT_EQ(GrainCloud::step(s, scan, false, false, 1.0).scan_base, held_base);
}

TEST_F(GrainClouds, BoundariesMoveGrainsAsTheyShould) {
  // The region is frames 100 to 199, and position is start plus offset, so each row sets both in
  // agreement. Wrap takes 200.5 to 100.5. Reflect turns at the last frame: offset 100 becomes 2 *
  // 99 - 100 = 98, position 198. Clamp holds a reversed grain at 100.
  const struct {
    const char* name;
    GrainBoundary boundary;
    double position, offset, ratio;
    std::vector<double> positions;
  } cases[] = {
      {"wrap", GrainBoundary::Wrap, 199.5, 99.5, 1.0, {100.5, 101.5}},
      {"reflect", GrainBoundary::Reflect, 198.0, 98.0, 1.0, {199.0, 198.0, 197.0}},
      {"clamp reversed", GrainBoundary::Clamp, 101.0, 1.0, -1.0, {100.0, 100.0, 100.0}},
  };
  for (const auto& c : cases) {
    GrainCloud cl = cloud(4);
    GrainControls g = quiet(0.0f, 100.0f);
    g.g[0] = 0.1f;
    g.g[1] = 0.2f;
    g.boundary = c.boundary;
    // A read step of 0 launches the grain without moving it. The trigger then stays high in the
    // loop, so no second grain is born.
    GrainCloud::step(cl, g, false, true, 0.0);
    GrainSlot& s = cl.slots[0];
    ASSERT_TRUE(s.active);
    EXPECT_EQ(s.start, 100.0);
    s.position = c.position;
    s.offset = c.offset;
    s.ratio = c.ratio;
    for (double expected : c.positions) {
      GrainCloud::step(cl, g, false, true, 1.0);
      EXPECT_EQ(s.position, expected) << c.name;
    }
  }
}

TEST_F(GrainClouds, WindowLengthsAndPans) {
  // Durations below 1 ms, negative ones included, become 1 ms: 48 frames at 48 kHz and 8 at 8 kHz.
  // The squares of the two pans add up to 2 in each row, so power stays constant as the balance
  // moves.
  const struct {
    float rate, duration, balance;
    std::uint64_t length;
    double pan_left, pan_right;
  } cases[] = {
      {48000.0f, 100.0f, 0.0f, 4800, 1.0, 1.0},
      {48000.0f, -50.0f, -1.0f, 48, std::sqrt(2.0), 0.0},
      {8000.0f, 0.2f, 1.0f, 8, 0.0, std::sqrt(2.0)},
  };
  for (const auto& c : cases) {
    GrainCloud cl = cloud(4, c.rate);
    GrainControls g = quiet(0.0f, c.duration);
    g.g[11] = c.balance;
    GrainCloud::step(cl, g, false, true, 1.0);
    EXPECT_EQ(cl.slots[0].window.length, c.length) << c.duration;
    EXPECT_EQ(cl.slots[0].pan_left, c.pan_left);
    EXPECT_EQ(cl.slots[0].pan_right, c.pan_right);
  }
}

TEST_F(GrainClouds, BatchedReadsEqualPerGrainReads) {
  GrainCloud cl = cloud(16);
  GrainControls g = quiet(0.0f, 50.0f);
  g.g[8] = 1.0f;   // positions spread over the region
  g.g[9] = 700.0f; // pitches spread
  g.g[10] = 0.3f;  // some reversed
  g.g[12] = 0.8f;
  // The trigger alternates, so 26 steps give 13 rising edges, and 50 ms grains all outlast them.
  for (int i = 0; i < 26; ++i) GrainCloud::step(cl, g, false, i % 2 == 0, 1.3);  // 13 births
  ASSERT_EQ(cl.stats.active, 13u);
  cl.slots[5].active = false;  // the first group of eight is no longer whole
  // The count is kept equal to the number of active slots, since the slot was switched off by
  // hand.
  cl.stats.active = 12;
  double left = 0.0, right = 0.0;
  for (const GrainSlot& s : cl.slots) {
    if (!s.active) continue;
    // This repeats the sum that step makes: read at the position before it advances, in slot
    // order, with the same grouping of products in double, rounded to float at the end. Another
    // order could change the last bit and fail the exact comparison.
    const dsp::SincStereo r = SampleLevels::read(*cl.levels, s.position, 1.3 * s.ratio);
    const double a = GrainWindow::value(s.window, s.age) * s.gain;
    left += s.pan_left * (static_cast<double>(r.left) * a);
    right += s.pan_right * (static_cast<double>(r.right) * a);
  }
  // Clears the reads made by the loop above, so that only those of step are counted.
  log = {};
  corvina::testing::AudioPathCounter counter;
  const GrainFrame f = GrainCloud::step(cl, g, false, false, 1.3);
  EXPECT_TRUE(counter.clean()) << counter.describe();
  EXPECT_EQ(f.left, static_cast<float>(left));
  EXPECT_EQ(f.right, static_cast<float>(right));
  // Slots 0-3 and 8-11 as batches of four, 4, 6, 7 and 12 one by one.
  EXPECT_EQ(log.batches, 2);
}

// A window is pinned when one fixed window serves all grains but the value table is too small for
// the cloud. Here the gap is 1200 and 1200 * 4 = 4800 exceeds 512 entries; at density 1000, 48 * 4
// = 192 fits and nothing is pinned. A duration spread leaves no single length, and triangles use
// no table. Slot numbers are those of the node's control row, not of GrainControls::g: density is
// 8 here and g[4] there.
TEST(GranularNodePlan, PinnedWindowsWhereTheCacheCannotHoldACloud) {
  std::vector<float> c = {1, 0, 0, 1, 1, 0.5f, 0, 1, 40, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.5f, 0.5f, 0, 1, 0, 0, 0, 1};
  const auto key = GranularNode::plan_window(4, c, 48000.0f);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->length, 4800u);
  EXPECT_EQ(key->width_bits, std::bit_cast<std::uint32_t>(0.5f));
  EXPECT_EQ(key->kind, 0u);
  const struct {
    const char* name;
    std::size_t slot;
    float value;
    std::uint64_t capacity;
    bool pinned;
  } cases[] = {
      {"dense enough for the table", 8, 1000.0f, 4, false},
      {"duration spread", 15, 0.5f, 4, false},
      {"triangle", 18, 1.0f, 4, false},
      {"timing spread skips the table check", 16, 0.5f, 4, true},
      {"density 0", 8, 0.0f, 4, true},
      {"capacity 64", 8, 40.0f, 64, true},
  };
  for (const auto& k : cases) {
    std::vector<float> v = c;
    v[k.slot] = k.value;
    EXPECT_EQ(GranularNode::plan_window(k.capacity, v, 48000.0f).has_value(), k.pinned) << k.name;
  }
  EXPECT_DEATH(GranularNode::plan_window(0, c, 48000.0f), "compiled grain capacity is valid");
}

// The same row as in the plan test, but with 20 ms grains, shorter than the 25 ms between
// launches, so they never overlap.
std::vector<float> granular_controls() {
  return {1, 0, 0, 1, 1, 0.5f, 0, 1, 40, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.5f, 0.5f, 0, 1, 0, 0, 0, 1};
}

TEST(GranularNode, FramesThroughTheDispatcherAndStateCopies) {
  ReadLog log;
  // Each call uses the same capacity, which copy_state needs further down.
  auto make = [&] {
    return GranularNode::make(ramp_levels(2000, 48000, SampleEdge::Clamp, &log), GrainPlan::for_capacity(8), 11,
                              std::nullopt, 48000.0f, 440.0);
  };
  NodeStorageRow row{granular_controls(), {}, NodeRuntime::of<NodeVariant::Granular>(make()), false};
  std::get<GranularNode>(row.node.state).note_start();
  std::vector<double> inputs = {440, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1};
  std::vector<double> outputs(5);
  // All buffers are sized before the counter starts, so the render loop has nothing to allocate
  // for them.
  std::vector<float> in32(12), out32(5);
  const FrameContext context;
  double peak = 0.0, active_peak = 0.0;
  {
    corvina::testing::AudioPathCounter counter;
    for (int i = 0; i < 6000; ++i) {
      ASSERT_TRUE(render_frame(row, inputs, false, context, 48000.0f, false, outputs, in32, out32, nullptr, false));
      peak = std::fmax(peak, std::fabs(outputs[0]));
      active_peak = std::fmax(active_peak, outputs[2]);
    }
    EXPECT_TRUE(counter.clean()) << counter.describe();
  }
  EXPECT_GT(peak, 100.0);  // the ramp's frames near the middle, windowed
  EXPECT_EQ(active_peak, 1.0);  // 20 ms grains every 25 ms
  EXPECT_EQ(outputs[4], 0.5);
  const GranularNode& played = std::get<GranularNode>(row.node.state);
  // Launches come every 1200 frames, at 0, 1200, 2400, 3600 and 4800; the next would be at 6000,
  // just past the loop.
  EXPECT_EQ(played.cloud.stats.births, 5u);

  GranularNode copy = make();
  GranularNode::copy_state(copy, played);
  EXPECT_EQ(copy.cloud.stats.births, played.cloud.stats.births);
  EXPECT_EQ(copy.cloud.rng, played.cloud.rng);
  EXPECT_EQ(copy.cloud.slots[0].position, played.cloud.slots[0].position);
  // Capacity 4 against 8: the slot storage differs in size, so the copy must abort.
  GranularNode other = GranularNode::make(ramp_levels(10, 48000, SampleEdge::Clamp, &log), GrainPlan::for_capacity(4),
                                          1, std::nullopt, 48000.0f, 440.0);
  EXPECT_DEATH(GranularNode::copy_state(other, played), "granular state copy between different storage plans");
  GrainPlan broken = GrainPlan::for_capacity(4);
  // One slot fewer than the plan's capacity calls for, so make must refuse the layout.
  broken.slots.pop_back();
  EXPECT_DEATH(GrainCloud::make(ramp_levels(10, 48000, SampleEdge::Clamp, &log), broken, 1, std::nullopt, 48000.0f),
               "consumed grain storage layout");
}

}  // namespace
}  // namespace corvina::synth
