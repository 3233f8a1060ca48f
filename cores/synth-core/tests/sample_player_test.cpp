/*
 * Steps SamplePlayback frame by frame, and the SamplePlayerNode above it, over short ramp samples
 * whose frame i holds the value i. The fixture's kernels return the position they read, so the
 * left output shows where the player read and the right output shows the gain. A gate edge, a
 * trigger edge or a pending note places the cursor; each step then returns the frame at the cursor
 * and moves it for the next one. Region, loop mode, crossfade, freeze and displacement are checked
 * on SamplePlayback, while pitch, level and control limits are checked through the node.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "sample_read_fixture.hpp"
#include "synth/modular/nodes/node_runtime.hpp"
#include "synth/modular/nodes/sample_player_node.hpp"
#include "synth/sample/sample_playback.hpp"

namespace corvina::synth {
namespace {

using namespace sample_fixture;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class SamplePlaybackSteps : public ::testing::Test {
 protected:
  // A ramp sample at the output rate (one base frame per frame at rate 1).
  SamplePlayback player(std::size_t frames, std::uint32_t rate = 10000) {
    return SamplePlayback::make(ramp_levels(frames, rate, SampleEdge::Clamp, &log), static_cast<float>(rate));
  }
  static SampleRegionControls region(float s, float e, SampleLoopMode mode, float note_start = 0.0f) {
    SampleRegionControls c;
    c.region_start = s;
    c.region_end = e;
    c.mode = mode;
    c.note_start = note_start;
    return c;
  }
  // A player already placed at `cursor` in the cached region of `c`.
  static void place(SamplePlayback& p, const SampleRegionControls& c, double cursor, double bounce) {
    // The trigger places the player and caches the region; the second step lets the trigger fall
    // again. Both move by 0 frames, so nothing but the two assignments below decides where the
    // test starts.
    SamplePlayback::step(p, c, false, true, 0.0, 0.0f);
    SamplePlayback::step(p, c, false, false, 0.0, 0.0f);
    p.cursor = cursor;
    p.bounce = bounce;
  }
  // The kernels keep the address of this log, so it has to outlive the players. They are locals of
  // the test bodies and go before the fixture does.
  ReadLog log;
};

// A region is half-open and holds at least one frame. Reversed edges 0.8 and 0.2 collapse to [800,
// 801), a start of 1.0 is pulled back to the last frame, values outside 0 to 1 are limited, and a
// NaN start counts as 0.
TEST_F(SamplePlaybackSteps, RegionEdges) {
  const struct {
    float s, e;
    std::uint64_t start, end;
  } cases[] = {
      {0.8f, 0.2f, 800, 801},  {1.0f, 1.0f, 999, 1000},  {0.25f, 0.5f, 250, 500},
      {-3.0f, 7.0f, 0, 1000},  {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0, 1000},
      {0.5f, 0.5f, 500, 501},
  };
  for (const auto& c : cases) {
    SamplePlayback p = player(1000);
    // The returned cursor is the one before the advance, so it equals the region start although
    // the step is 1.
    const PlaybackFrame f = SamplePlayback::step(p, region(c.s, c.e, SampleLoopMode::OneShot), false, true, 1.0, 0.0f);
    EXPECT_EQ(p.region_start, c.start) << c.s << " " << c.e;
    EXPECT_EQ(p.region_end, c.end) << c.s << " " << c.e;
    EXPECT_EQ(f.cursor, static_cast<double>(c.start));
  }
}

// Ping pong over 10 frames turns at 9 and repeats every 18: from 0 by 4 the phases 4, 8, 12, 16,
// 20, 24 fold to 4, 8, 6, 2, 2, 6. Forward wraps by the region length, so 9.5 + 1 gives 0.5 and a
// step of -10 lands on the same frame. A NaN step leaves the cursor where it is.
TEST_F(SamplePlaybackSteps, CursorPathsByMode) {
  const struct {
    const char* name;
    SampleLoopMode mode;
    float s, e;  // of a 10-frame sample... or of 1000 frames when e > 0.01
    std::size_t frames;
    double from, bounce, step;
    std::vector<double> cursors;  // after each frame
  } cases[] = {
      {"ping pong 4", SampleLoopMode::PingPong, 0.0f, 1.0f, 10, 0.0, 0.0, 4.0, {4, 8, 6, 2, 2, 6}},
      {"ping pong one frame", SampleLoopMode::PingPong, 0.5f, 0.5f, 10, 5.0, 0.0, 3.0, {5, 5, 5}},
      {"forward back from 0", SampleLoopMode::Forward, 0.0f, 1.0f, 10, 0.0, 0.0, -10.0, {0, 0}},
      {"forward wrap", SampleLoopMode::Forward, 0.0f, 1.0f, 10, 8.5, 0.0, 1.0, {9.5, 0.5, 1.5}},
      {"forward wrap back", SampleLoopMode::Forward, 0.0f, 1.0f, 10, 0.5, 0.0, -1.0, {9.5, 8.5}},
      {"one shot nan rate", SampleLoopMode::OneShot, 0.0f, 1.0f, 10, 3.0, 0.0, kNaN, {3, 3, 3}},
  };
  for (const auto& c : cases) {
    SamplePlayback p = player(c.frames);
    const SampleRegionControls r = region(c.s, c.e, c.mode);
    place(p, r, c.from, c.bounce);
    for (double expected : c.cursors) {
      SamplePlayback::step(p, r, false, false, c.step, 0.0f);
      EXPECT_DOUBLE_EQ(p.cursor, expected) << c.name;
    }
    EXPECT_FALSE(p.ended) << c.name;
  }
}

// The overlap zone is the last 100 frames, 900 to 1000, and the weight t there is (cursor - 900) /
// 100. Shape 0 uses t itself, shape 1 the raised cosine of t, and a NaN shape acts like 1. At 899
// the zone has not begun, so the weight is 0.
TEST_F(SamplePlaybackSteps, ForwardLoopCrossfade) {
  SamplePlayback p = player(1000);
  SampleRegionControls r = region(0.0f, 1.0f, SampleLoopMode::Forward);
  r.loop_overlap = 10.0f;  // 100 frames at 10 kHz
  const struct {
    double cursor;
    float shape;
    double weight;
  } cases[] = {{950, 0.0f, 0.5}, {950, 1.0f, 0.5}, {925, 0.0f, 0.25}, {925, 1.0f, 0.5 - 0.5 * std::cos(M_PI / 4)},
               {899, 1.0f, 0.0}, {960, std::numeric_limits<float>::quiet_NaN(), 0.5 - 0.5 * std::cos(0.6 * M_PI)}};
  for (const auto& c : cases) {
    r.overlap_shape = c.shape;
    place(p, r, c.cursor, 0.0);
    const PlaybackFrame f = SamplePlayback::step(p, r, false, false, 1.0, 0.0f);
    // Cursor and partner are 900 frames apart, which makes the blend solvable for the weight: at
    // 925 with shape 0, left is 925 x 0.75 + 25 x 0.25 = 700, and (925 - 700) / 900 = 0.25.
    const double partner = c.cursor - 900.0;
    // The ramp reads its position: left = cursor (1 - w) + partner w.
    EXPECT_NEAR((c.cursor - f.left) / (c.cursor - partner), c.weight, 1e-6) << c.cursor << " " << c.shape;
    EXPECT_NEAR(p.cursor, c.cursor + 1.0, 1e-12);
  }
  place(p, r, 999.5, 0.0);
  SamplePlayback::step(p, r, false, false, 1.0, 0.0f);
  // The first 100 frames were already heard as the partner, so the wrap skips them: 999.5 + 1 -
  // 900 = 100.5.
  EXPECT_EQ(p.cursor, 100.5);
  // Backwards the zone is the region's first 100 frames, partnered from 900.
  place(p, r, 25.0, 0.0);
  const PlaybackFrame back = SamplePlayback::step(p, r, false, false, -1.0, 0.0f);
  // Backwards the weight grows towards frame 0: at 25 it is t = (100 - 25) / 100 = 0.75. The shape
  // is still the NaN of the last case, hence the cosine.
  const double w = 0.5 - 0.5 * std::cos(M_PI * 0.75);
  EXPECT_NEAR(back.left, 25.0 * (1.0 - w) + 925.0 * w, 1e-3);
}

TEST_F(SamplePlaybackSteps, OneShotBackwardsStartsAtTheEndAndEnds) {
  SamplePlayback p = player(100);
  const SampleRegionControls r = region(0.1f, 0.2f, SampleLoopMode::OneShot);  // [10, 20)
  // A pending note places the cursor without any gate or trigger edge. The negative step makes it
  // start on the last frame of the region, 19, instead of 10.
  p.note_pending = true;
  int frames = 0;
  PlaybackFrame f = SamplePlayback::step(p, r, false, false, -1.0, 0.0f);
  EXPECT_EQ(f.cursor, 19.0);
  EXPECT_EQ(f.left, 19.0f);
  // The limit of 50 keeps the test from hanging if the end is not reported.
  while (!f.ended && frames < 50) {
    f = SamplePlayback::step(p, r, false, false, -1.0, 0.0f);
    ++frames;
  }
  EXPECT_EQ(frames, 10);  // 19..10 sound, then the frame after 9 reports the end
  EXPECT_EQ(f.cursor, 9.0);
  // The ramp would read 9 here, so 0 shows that the ended player is silent and not merely standing
  // still.
  EXPECT_EQ(f.left, 0.0f);
  // A trigger brings it back.
  f = SamplePlayback::step(p, r, false, true, -1.0, 0.0f);
  EXPECT_FALSE(f.ended);
  EXPECT_EQ(f.left, 19.0f);
}

TEST_F(SamplePlaybackSteps, EdgesRestartAndFreeze) {
  SamplePlayback p = player(100);
  SampleRegionControls r = region(0.0f, 1.0f, SampleLoopMode::Forward, 0.5f);
  // Unplaced and no edge: silent, the cursor does not move.
  PlaybackFrame f = SamplePlayback::step(p, r, false, false, 1.0, 0.0f);
  EXPECT_FALSE(p.positioned);
  EXPECT_EQ(f.left, 0.0f);
  // A rising gate places it (never placed), at 99 x 0.5.
  f = SamplePlayback::step(p, r, true, false, 1.0, 0.0f);
  EXPECT_EQ(f.cursor, 49.5);
  // Without restart on note, a new gate edge keeps the cursor...
  r.restart_on_note = false;
  SamplePlayback::step(p, r, false, false, 1.0, 0.0f);
  f = SamplePlayback::step(p, r, true, false, 1.0, 0.0f);
  // Placed at 49.5, the cursor moved to 50.5 after the first gated step and to 51.5 after the step
  // with the gate low. A restart would have shown 49.5 again.
  EXPECT_EQ(f.cursor, 51.5);
  // ...and a rising trigger still repositions; frozen, it does not advance.
  r.freeze = true;
  f = SamplePlayback::step(p, r, true, true, 1.0, 0.0f);
  EXPECT_EQ(f.cursor, 49.5);
  f = SamplePlayback::step(p, r, true, true, 1.0, 0.0f);
  EXPECT_EQ(f.cursor, 49.5);
  // A frozen player keeps sounding its displaced position.
  f = SamplePlayback::step(p, r, true, false, 1.0, 0.25f);
  // The displacement is a fraction of the last frame index, 0.25 x 99 = 24.75, added for the read
  // alone: the sound comes from 74.25 while the stored cursor stays put.
  EXPECT_EQ(f.left, 49.5f + 0.25f * 99.0f);
  EXPECT_EQ(p.cursor, 49.5);
}

TEST_F(SamplePlaybackSteps, PingPongKeepsItsDirectionAcrossARegionChange) {
  SamplePlayback p = player(10);
  const SampleRegionControls wide = region(0.0f, 1.0f, SampleLoopMode::PingPong);
  place(p, wide, 6.0, 12.0);  // travelling back through 6
  const SampleRegionControls narrow = region(0.0f, 0.8f, SampleLoopMode::PingPong);  // [0, 8)
  // The bounce phase has to be rebuilt for the new region. Position 6 going back is phase 12 of 18
  // in the wide region but 8 of 14 in the narrow one; one step gives 9, which folds to 5. Keeping
  // 12 would give 13 and land on 1.
  SamplePlayback::step(p, narrow, false, false, 1.0, 0.0f);
  EXPECT_EQ(p.cursor, 5.0);
  SamplePlayback::step(p, narrow, false, false, 1.0, 0.0f);
  EXPECT_EQ(p.cursor, 4.0);
}

// Controls are found by position, and the tests overwrite some by index: 3 is level, 4 is speed
// and 8 is the loop mode. A change in this order has to be carried to them.
std::vector<float> player_controls() {
  //        ratio tr  fine level speed rs  re  ns  mode ov  shape retrig freeze pos cv
  return {1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f};
}

TEST(SamplePlayerNode, FrameThroughTheDispatcherWithoutAllocating) {
  ReadLog log;
  // 100 frames at 24 kHz, root 220 Hz, output 48 kHz: 440 Hz plays at step 2 x 0.5 = 1.
  NodeStorageRow row{player_controls(), {},
                     NodeRuntime::of<NodeVariant::SamplePlayer>(
                         SamplePlayerNode::make(ramp_levels(100, 24000, SampleEdge::Clamp, &log), 220.0, 48000.0f)),
                     false};
  row.controls32[3] = 2.0f;  // level
  // The gate and trigger inputs stay at 0, so the note start is what places the cursor.
  std::get<SamplePlayerNode>(row.node.state).note_start();
  std::vector<double> inputs = {440.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.5, 0.0};
  std::vector<double> outputs(4);
  std::vector<float> in32(10), out32(4);
  FrameContext context;
  std::vector<std::array<double, 4>> seen;
  // Reserved before counting begins, because push_back runs inside the counted scope and six
  // entries must fit without an allocation.
  seen.reserve(8);
  {
    corvina::testing::AudioPathCounter counter;
    for (int i = 0; i < 101; ++i) {
      ASSERT_TRUE(render_frame(row, inputs, false, context, 48000.0f, false, outputs, in32, out32, nullptr, false));
      if (i < 3 || i >= 98) seen.push_back({outputs[0], outputs[1], outputs[2], outputs[3]});
    }
    EXPECT_TRUE(counter.clean()) << counter.describe();
  }
  // Gain 2 x 0.5; cursor fraction of 99; the one shot ends after frame 99.
  EXPECT_EQ(seen[0], (std::array<double, 4>{0.0, 1.0, 0.0, 0.0}));
  EXPECT_EQ(seen[1][0], 1.0);
  EXPECT_FLOAT_EQ(static_cast<float>(seen[2][2]), 2.0f / 99.0f);
  // The entries kept are frames 0, 1, 2, 98, 99 and 100, so index 4 is frame 99, the last one to
  // sound, and index 5 is the silent frame that raises the end output.
  EXPECT_EQ(seen[4], (std::array<double, 4>{99.0, 1.0, 1.0, 0.0}));
  EXPECT_EQ(seen[5], (std::array<double, 4>{0.0, 0.0, 1.0, 1.0}));
}

// A mode value loses its fraction, so 1.9 is Forward; negative values and NaN fall back to
// OneShot, and values past the last mode give PingPong.
TEST(SamplePlayerNode, ModeByteAndSpeedLimits) {
  ReadLog log;
  const struct {
    float mode;
    SampleLoopMode expected;
  } modes[] = {{0.0f, SampleLoopMode::OneShot}, {1.9f, SampleLoopMode::Forward}, {2.0f, SampleLoopMode::PingPong},
               {-5.0f, SampleLoopMode::OneShot}, {300.0f, SampleLoopMode::PingPong},
               {std::numeric_limits<float>::quiet_NaN(), SampleLoopMode::OneShot}};
  for (const auto& m : modes) {
    SamplePlayerNode node = SamplePlayerNode::make(ramp_levels(1000, 48000, SampleEdge::Clamp, &log), 440.0, 48000.0f);
    node.note_start();
    std::vector<float> c = player_controls();
    c[8] = m.mode;
    c[4] = 9.0f;  // speed limited to 4
    std::vector<float> in = {440.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
    std::vector<float> out(4);
    node.render(in, c, out);
    // The first render outputs frame 0 and advances by the limited speed; the second shows that
    // advance, 4 and not 9.
    node.render(in, c, out);
    EXPECT_EQ(node.playback.mode, m.expected) << m.mode;
    EXPECT_EQ(out[0], 4.0f) << m.mode;
  }
}

TEST(SamplePlayerNodeDeath, ShortSpansAndEmptyLevels) {
  ReadLog log;
  SamplePlayerNode node = SamplePlayerNode::make(ramp_levels(10, 48000, SampleEdge::Clamp, &log), 440.0, 48000.0f);
  // The input span holds 9 values where the node reads 10, so render stops on the bounds check
  // instead of reading past the end.
  std::vector<float> c = player_controls(), in(9), out(4);
  EXPECT_DEATH(node.render(in, c, out), "index out of bounds");
  EXPECT_DEATH(SamplePlayback::make(std::make_shared<SampleLevels>(), 48000.0f), "prepared sample has frames");
}

}  // namespace
}  // namespace corvina::synth
