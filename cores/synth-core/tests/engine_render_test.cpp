/*
 * Plays recording test instruments through the engine and checks the samples as well as the calls
 * that reached the instruments. The engine tests put tracks in a TrackSetSpec, build a SynthEngine
 * from it, send commands directly or as events with a block offset, and then render into a Block.
 * TestTracks keeps the instruments reachable, so their call logs can be read after rendering. The
 * TrackSource tests leave the engine out and drive the mixing functions with their own level
 * smoother and alignment delay. Tests that compare engine samples keep them within 0.5, where
 * soft_clip changes nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "support/engine_block_fixture.hpp"
#include "support/test_tracks.hpp"
#include "synth/engine/engine.hpp"
#include "synth/engine/soft_clip.hpp"
#include "synth/engine/track_source.hpp"

namespace corvina::synth {
namespace {

using testing_support::Op;
using testing_support::Signal;
using testing_support::TestInstrument;
using testing_support::TestTracks;

constexpr float kRate = 48000.0f;

using test::Block;
using test::render;

// Picks the Render calls out of the call log in order, which shows how the engine cut a block into
// segments. An idle instrument gets no Render call, so the list matches the segments only while
// the track sounds throughout.
std::vector<std::uint64_t> render_lengths(const TestInstrument& instrument) {
  std::vector<std::uint64_t> lengths;
  for (const auto& call : instrument.calls())
    if (call.op == Op::Render) lengths.push_back(call.frames);
  return lengths;
}

EngineCommand note_on(std::uint8_t track, std::uint8_t key, float velocity) {
  return EngineCommand::track_event(track, TrackEvent::note_on(key, 0.0f, velocity));
}

// Above the knee at 0.5 the curve is 0.5 + 0.5 * tanh((|x| - 0.5) / 0.5) with the sign of x put
// back. For 0.75 the argument is 0.5, tanh gives about 0.462 and the result is about 0.731. At 10
// the tanh rounds to exactly 1 in float. Infinities give 0 like NaN, not the limit of 1.
TEST(SoftClip, IdentityBelowTheKneeAndTanhAbove) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float x;
    float expected;
  } cases[] = {
      {0.0f, 0.0f},
      {0.4f, 0.4f},
      {0.5f, 0.5f},
      {-0.5f, -0.5f},
      {0.75f, 0.5f + 0.5f * std::tanh(0.5f)},
      {-0.75f, -(0.5f + 0.5f * std::tanh(0.5f))},
      {-10.0f, -1.0f},
      {10.0f, 1.0f},
      {nan, 0.0f},
      {inf, 0.0f},
      {-inf, 0.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(soft_clip(c.x), c.expected) << c.x;
  EXPECT_NEAR(soft_clip(0.75f), 0.731f, 0.001f);
}

// The 600 frames run through segments of 256, 256 and 88, so the sine only matches if its phase
// carries on across the cuts. Key 69 is 440 Hz, and the velocity 0.4 is the amplitude.
TEST(EngineRender, OneTrackPlaysTheExpectedSineAfterANoteOn) {
  TestTracks tracks;
  TrackSetSpec spec;
  spec.tracks.push_back(tracks.track({.signal = Signal::Sine}));
  auto engine = SynthEngine::ordinary(spec, kRate);
  Block block(600);
  const ScheduledEvent events[] = {{note_on(0, 69, 0.4f), 0}};
  const auto outcome = render(engine, block, events);
  EXPECT_EQ(outcome.kind, RenderOutcome::Kind::Completed);
  EXPECT_EQ(outcome.completed_frames, 600u);
  EXPECT_EQ(outcome.committed_events, 1u);
  for (std::size_t i = 0; i < block.left.size(); ++i) {
    const float expected = static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * 440.0 * i / 48000.0));
    ASSERT_FLOAT_EQ(block.left[i], expected) << i;
    ASSERT_FLOAT_EQ(block.right[i], expected) << i;
  }
  EXPECT_EQ(engine.rendered_blocks(), 1u);
  EXPECT_EQ(engine.telemetry()->active_voices(), 1u);
  EXPECT_EQ(engine.telemetry()->rendered_blocks(), 1u);
  EXPECT_EQ(engine.transport().frames_since_anchor, 600u);
  EXPECT_TRUE(engine.has_rendered());
}

// A Block starts out filled with 7, so the zeros show that the engine overwrites the buffer even
// with nothing to mix. The 300 frames make segments of 256 and 44, and the idle instrument still
// gets one transport update for each.
TEST(EngineRender, IdleEngineWritesSilenceOverTheBlock) {
  TestTracks tracks;
  TrackSetSpec spec;
  spec.tracks.push_back(tracks.track());
  auto engine = SynthEngine::ordinary(spec, kRate);
  Block block(300);
  render(engine, block);
  for (float s : block.left) ASSERT_EQ(s, 0.0f);
  for (float s : block.right) ASSERT_EQ(s, 0.0f);
  EXPECT_TRUE(render_lengths(tracks[0]).empty());  // idle instruments are not rendered
  EXPECT_EQ(tracks[0].count(Op::SetTransport), 2u);
}

// The level smoother: a sounding constant of 0.5 through a level moving 1 -> 0.
TEST(EngineRender, LevelChangesFollowTheOnePoleCurvePerFrame) {
  // Track level and master gain must follow the same curve, so one body checks both.
  const struct {
    const char* name;
    bool master;
  } cases[] = {{"track level", false}, {"master gain", true}};
  for (const auto& c : cases) {
    TestTracks tracks;
    TrackSetSpec spec;
    spec.tracks.push_back(tracks.track({.signal = Signal::Constant}));
    auto engine = SynthEngine::ordinary(spec, kRate);
    // Applied before the first block so the voice already sounds at frame 0; the level then starts
    // to fall from 1 at that same frame.
    engine.apply_command(note_on(0, 60, 0.5f));
    const double k = fx::one_pole_coefficient(15.0, kRate);
    const ScheduledEvent events[] = {
        {c.master ? EngineCommand::master_gain(0.0f) : EngineCommand::track_level(0, 0.0f), 0}};
    Block first(512);
    render(engine, first, events);
    // The second block brings no event: the ramp has to go on from where the first block left it,
    // not restart or jump to the target.
    Block second(512);
    render(engine, second);
    double g = 1.0;
    for (std::size_t i = 0; i < 1024; ++i) {
      // The smoother steps before it is used, so frame 0 already carries the first step, 0.5 * (1
      // - k), and not the full 0.5.
      g = g + k * (0.0 - g);
      const float got = i < 512 ? first.left[i] : second.left[i - 512];
      ASSERT_NEAR(got, 0.5 * g, 1e-6) << c.name << " frame " << i;
    }
    // Per frame, not per segment: neighbours inside one segment differ.
    EXPECT_LT(first.left[1], first.left[0]) << c.name;
    // Frames 254 and 255 are the last two of the first 256-frame segment, so the level still moves
    // at its end.
    EXPECT_LT(first.left[255], first.left[254]) << c.name;
  }
}

// The 256-frame limit counts from the last cut, not from a fixed grid. With events at 0, 100 and
// 300 in 512 frames, the cuts fall at 100 and 300, giving 100, 200 and 212; a grid would have cut
// at 256 as well. An event at 0, at the block end or on an offset already cut adds no zero-length
// segment.
TEST(EngineRender, SegmentsAreCutAtEventsAndAt256Frames) {
  const struct {
    const char* name;
    std::size_t frames;
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint64_t> lengths;
  } cases[] = {
      {"events at 0, 100, 300", 512, {0, 100, 300}, {100, 200, 212}},
      {"no events", 600, {}, {256, 256, 88}},
      {"event at the end", 512, {512}, {256, 256}},
      {"two events at one offset", 300, {50, 50}, {50, 250}},
      {"one frame", 1, {}, {1}},
  };
  for (const auto& c : cases) {
    TestTracks tracks;
    TrackSetSpec spec;
    spec.tracks.push_back(tracks.track({.signal = Signal::Constant}));
    auto engine = SynthEngine::ordinary(spec, kRate);
    // The track has to sound, since an idle instrument is not rendered and would log no lengths.
    engine.apply_command(note_on(0, 60, 0.1f));
    std::vector<ScheduledEvent> events;
    // Empty commands change no state, so what is seen comes from the cut alone. They still count
    // as committed events.
    for (auto offset : c.offsets) events.push_back({EngineCommand::empty(), offset});
    Block block(c.frames);
    const auto outcome = render(engine, block, events);
    EXPECT_EQ(outcome.committed_events, c.offsets.size()) << c.name;
    EXPECT_EQ(render_lengths(tracks[0]), c.lengths) << c.name;
  }
}

// Events at one offset apply in list order with no frame between them, so the pair at 100 leaves
// no sound at all. An offset equal to the block length is valid.
TEST(EngineRender, EventsApplyAtTheirOffsetsInListOrder) {
  TestTracks tracks;
  TrackSetSpec spec;
  spec.tracks.push_back(tracks.track({.signal = Signal::Constant}));
  auto engine = SynthEngine::ordinary(spec, kRate);
  // A note-on and its note-off at frame 100, then a note-on at 200; an event
  // at the block end applies after the last segment.
  const ScheduledEvent events[] = {
      {note_on(0, 60, 0.25f), 100},
      {EngineCommand::track_event(0, TrackEvent::note_off(60)), 100},
      {note_on(0, 62, 0.25f), 200},
      {EngineCommand::track_event(0, TrackEvent::note_off(62)), 300},
  };
  Block block(300);
  render(engine, block, events);
  // The second note is heard up to frame 299 because its release at 300 comes after the last
  // rendered frame.
  for (std::size_t i = 0; i < 300; ++i) ASSERT_EQ(block.left[i], i >= 200 ? 0.25f : 0.0f) << i;
  EXPECT_TRUE(tracks[0].is_idle());
  // The release is the very last call: nothing is rendered after an event at the block end.
  EXPECT_EQ(tracks[0].calls().back().op, Op::NoteOff);
}

// The offsets are checked as a whole before the first event applies. In the first case event 0 is
// valid, yet its note-on must not reach the instrument. The error fields depend on the kind: a
// range error carries the block length and leaves the previous offset 0, an order error does the
// reverse.
TEST(EngineRender, InvalidEventOffsetsRenderNothing) {
  const struct {
    const char* name;
    std::vector<std::uint64_t> offsets;
    EventOffsetError expected;
  } cases[] = {
      {"beyond the block", {0, 65}, {EventOffsetError::Kind::OffsetOutOfRange, 1, 65, 64, 0}},
      {"descending", {10, 5}, {EventOffsetError::Kind::DescendingOffsets, 1, 5, 0, 10}},
      {"range before order", {10, 70}, {EventOffsetError::Kind::OffsetOutOfRange, 1, 70, 64, 0}},
  };
  for (const auto& c : cases) {
    TestTracks tracks;
    TrackSetSpec spec;
    spec.tracks.push_back(tracks.track());
    auto engine = SynthEngine::ordinary(spec, kRate);
    std::vector<ScheduledEvent> events;
    for (auto offset : c.offsets) events.push_back({note_on(0, 60, 0.5f), offset});
    // With 64 frames the highest valid offset is 64, so 65 is the first one refused.
    Block block(64);
    const auto outcome = render(engine, block, events);
    EXPECT_EQ(outcome.kind, RenderOutcome::Kind::InvalidEvents) << c.name;
    EXPECT_EQ(outcome.invalid.kind, c.expected.kind) << c.name;
    EXPECT_EQ(outcome.invalid.index, c.expected.index) << c.name;
    EXPECT_EQ(outcome.invalid.offset, c.expected.offset) << c.name;
    EXPECT_EQ(outcome.invalid.frames, c.expected.frames) << c.name;
    EXPECT_EQ(outcome.invalid.previous, c.expected.previous) << c.name;
    EXPECT_EQ(engine.rendered_blocks(), 0u) << c.name;
    EXPECT_FALSE(engine.has_rendered()) << c.name;
    EXPECT_EQ(tracks[0].count(Op::NoteOn), 0u) << c.name;
    // 7 is the value a Block is filled with, so the output was not even cleared.
    EXPECT_EQ(block.left[0], 7.0f) << c.name;
  }
}

// With no frames there is nothing to smooth, so the gain is checked by its target. The block still
// counts, and telemetry is published with the new voice in it.
TEST(EngineRender, EmptyBlockAppliesEventsAndCountsTheBlock) {
  TestTracks tracks;
  TrackSetSpec spec;
  spec.tracks.push_back(tracks.track());
  auto engine = SynthEngine::ordinary(spec, kRate);
  const ScheduledEvent events[] = {{note_on(0, 60, 0.5f), 0}, {EngineCommand::master_gain(2.0f), 0}};
  Block block(0);
  const auto outcome = render(engine, block, events);
  EXPECT_EQ(outcome.kind, RenderOutcome::Kind::Completed);
  EXPECT_EQ(outcome.committed_events, 2u);
  EXPECT_EQ(tracks[0].count(Op::NoteOn), 1u);
  EXPECT_EQ(engine.master_gain().target, 2.0);
  EXPECT_EQ(engine.rendered_blocks(), 1u);
  EXPECT_EQ(engine.telemetry()->rendered_blocks(), 1u);
  EXPECT_EQ(engine.telemetry()->active_voices(), 1u);
}

// The frame count is the smaller of the two lengths, min(40, 30) = 30. The longer channel keeps
// its old contents from frame 30 on.
TEST(EngineRender, UnequalSlicesRenderTheShorterLength) {
  TestTracks tracks;
  TrackSetSpec spec;
  spec.tracks.push_back(tracks.track({.signal = Signal::Constant}));
  auto engine = SynthEngine::ordinary(spec, kRate);
  engine.apply_command(note_on(0, 60, 0.25f));
  std::vector<float> left(40, 7.0f), right(30, 7.0f);
  const auto outcome = engine.render_block(left, right, {});
  EXPECT_EQ(outcome.completed_frames, 30u);
  EXPECT_EQ(left[29], 0.25f);
  EXPECT_EQ(left[30], 7.0f);
}

// The limit is shared by the tracks: five voices on the first and three on the second fill it
// together, although neither reaches 8 alone.
TEST(EngineRender, VoiceLimitRefusesAndCountsButVelocityZeroStillReleases) {
  TestTracks tracks;
  TrackSetSpec spec;
  spec.voice_limit = 3;  // repaired to 8
  spec.tracks.push_back(tracks.track({.signal = Signal::Constant}));
  spec.tracks.push_back(tracks.track({.signal = Signal::Constant}));
  auto engine = SynthEngine::ordinary(spec, kRate);
  for (std::uint8_t key = 60; key < 65; ++key) EXPECT_TRUE(engine.route_track_event(0, TrackEvent::note_on(key, 0, 0.1f)));
  for (std::uint8_t key = 60; key < 63; ++key) EXPECT_TRUE(engine.route_track_event(1, TrackEvent::note_on(key, 0, 0.1f)));
  ASSERT_EQ(tracks[0].active_voice_count() + tracks[1].active_voice_count(), 8u);

  // Past the limit: refused, counted, never reaches the instrument.
  const std::size_t note_ons = tracks[1].count(Op::NoteOn);
  EXPECT_FALSE(engine.route_track_event(1, TrackEvent::note_on(70, 0, 0.5f)));
  EXPECT_EQ(tracks[1].count(Op::NoteOn), note_ons);
  // Only the voice-limit count moves; refusals by the budget are kept in a separate counter.
  EXPECT_EQ(engine.refused_note_ons(), 1u);
  EXPECT_EQ(engine.budget_refused_note_ons(), 0u);

  // A restart of a sounding key reuses its voice: admitted at the limit.
  EXPECT_TRUE(engine.route_track_event(1, TrackEvent::note_on(61, 0, 0.5f)));
  // Velocity 0.001 is a note-off: it reaches the instrument and releases.
  EXPECT_TRUE(engine.route_track_event(1, TrackEvent::note_on(62, 0, 0.001f)));
  // The engine passes the near-zero velocity on unchanged as a note-on and leaves it to the
  // instrument to treat it as a release. Were it turned away at the limit like a real note-on, key
  // 62 would hang.
  EXPECT_EQ(tracks[1].calls().back().op, Op::NoteOn);
  EXPECT_EQ(tracks[1].calls().back().velocity, 0.001f);
  EXPECT_FALSE(tracks[1].key_sounding(62));
  EXPECT_EQ(engine.refused_note_ons(), 1u);

  // The release of key 62 left 7 of 8 voices. Key 80 takes the last one and key 81 is refused,
  // which brings the count to 2, and the block publishes it to telemetry.
  Block block(16);
  const ScheduledEvent events[] = {{note_on(0, 80, 0.5f), 0}, {note_on(0, 81, 0.5f), 0}};
  render(engine, block, events);  // room for one more voice
  EXPECT_EQ(engine.refused_note_ons(), 2u);
  EXPECT_EQ(engine.telemetry()->dropped_note_ons(), 2u);
  EXPECT_EQ(engine.telemetry()->active_voices(), 8u);
}

// A disabled track must still take releases, pedal changes and silence, or notes begun earlier
// could never end.
TEST(EngineRender, DisabledTrackDropsNoteOnsButTakesReleases) {
  TestTracks tracks;
  TrackSetSpec spec;
  spec.tracks.push_back(tracks.track());
  auto engine = SynthEngine::ordinary(spec, kRate);
  EXPECT_TRUE(engine.route_track_event(0, TrackEvent::note_on(60, 0, 0.5f)));
  // Passing true is what turns the track off: it releases the sounding notes at once, and later
  // note-ons are dropped. Passing false lets the track take notes again.
  engine.apply_command(EngineCommand::track_enable(0, true));
  EXPECT_EQ(tracks[0].count(Op::ReleaseAll), 1u);
  EXPECT_FALSE(engine.route_track_event(0, TrackEvent::note_on(62, 0, 0.5f)));
  EXPECT_EQ(engine.refused_note_ons(), 0u);  // dropped, not refused
  EXPECT_TRUE(engine.route_track_event(0, TrackEvent::note_off(62)));
  EXPECT_TRUE(engine.route_track_event(0, TrackEvent::sustain(true)));
  EXPECT_EQ(engine.tracks()[0].sustain, 1u);
  EXPECT_TRUE(engine.route_track_event(0, TrackEvent::silence()));
  // Silencing also clears the track's pedal state, so the sustain set just before does not outlive
  // it.
  EXPECT_EQ(engine.tracks()[0].sustain, 0u);
  EXPECT_EQ(tracks[0].count(Op::NoteOn), 1u);
  // The single note-off is for key 62, whose note-on was dropped. The engine forwards it without
  // checking that the key ever sounded.
  EXPECT_EQ(tracks[0].count(Op::NoteOff), 1u);
  EXPECT_EQ(tracks[0].count(Op::SilenceAll), 1u);
  // There is no track 5, so the event is turned away by its return value alone.
  EXPECT_FALSE(engine.route_track_event(5, TrackEvent::note_off(62)));
}

// Notes that carry an identity are told apart by it and not by their key, which needs a track with
// independent notes.
TEST(EngineRender, IdentifiedNotesGoThroughTheBudgetedPath) {
  TestTracks tracks;
  TrackSetSpec spec;
  spec.voice_limit = 8;
  spec.tracks.push_back(tracks.track({.independent_notes = true}));
  auto engine = SynthEngine::ordinary(spec, kRate);
  // Identities 1 to 8 on keys 51 to 58 fill the limit of 8 exactly.
  for (NoteIdentity id = 1; id <= 8; ++id) {
    const IdentifiedNote note{{}, id, 0.0f, 0.5f, static_cast<std::uint8_t>(50 + id)};
    EXPECT_TRUE(engine.route_track_event(0, TrackEvent::note(InstrumentNoteEvent::note_on(note))));
  }
  // An identity already sounding is dropped without counting; a new one past
  // the limit is refused and counted.
  EXPECT_FALSE(engine.route_track_event(0, TrackEvent::note(InstrumentNoteEvent::note_on({{}, 3, 0, 0.5f, 70}))));
  EXPECT_EQ(engine.refused_note_ons(), 0u);
  EXPECT_FALSE(engine.route_track_event(0, TrackEvent::note(InstrumentNoteEvent::note_on({{}, 9, 0, 0.5f, 70}))));
  EXPECT_EQ(engine.refused_note_ons(), 1u);
  // A zero-velocity identified note-on goes straight to the instrument.
  EXPECT_TRUE(engine.route_track_event(0, TrackEvent::note(InstrumentNoteEvent::note_on({{}, 3, 0, 0.0f, 70}))));
  // Identity 3 was started on key 53 but is released by an event naming key 70: the identity
  // decides, the key does not matter.
  EXPECT_FALSE(tracks[0].holds_note(3));
  EXPECT_TRUE(engine.route_track_event(0, TrackEvent::note(InstrumentNoteEvent::note_off(4))));
  // Eight voices, less identity 3 released by zero velocity and identity 4 by its note-off, leave
  // 6.
  EXPECT_EQ(tracks[0].active_voice_count(), 6u);
}

// The second track never plays; its latency of 19 alone makes the engine hold the first track back
// by 19 frames. With blocks of 8 the impulse leaves the delay in the third block, at its frame 3,
// so the delay must keep its contents between blocks and go on running after the instrument has
// stopped sounding.
TEST(EngineRender, LatencyPlanDelaysTheAlignedTrackByExactFrames) {
  for (std::size_t chunk : {std::size_t{64}, std::size_t{8}}) {
    TestTracks tracks;
    TrackSetSpec spec;
    spec.tracks.push_back(tracks.track({.signal = Signal::Impulse, .latency = 0.0f}));
    spec.tracks.push_back(tracks.track({.latency = 19.0f}));
    auto engine = SynthEngine::ordinary(spec, kRate);
    engine.apply_command(note_on(0, 60, 0.4f));
    std::vector<float> out;
    for (int c = 0; c < 8; ++c) {
      Block block(chunk);
      render(engine, block);
      out.insert(out.end(), block.left.begin(), block.left.end());
    }
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i == 19 ? 0.4f : 0.0f) << chunk << " " << i;
    // Silence is reported once the delay has run empty too, not merely when the instruments are
    // idle.
    EXPECT_FALSE(engine.tracks()[0].alignment.holds_sound());
    EXPECT_TRUE(engine.is_silent());
  }
}

// A fractional delay spreads the impulse over 64 kernel taps, here frames 20 to 83, with the
// nominal delay of 51.25 near their middle.
TEST(EngineRender, FractionalLatencyPlanPutsTheImpulseWhereTheKernelDoes) {
  TestTracks tracks;
  TrackSetSpec spec;
  spec.tracks.push_back(tracks.track({.signal = Signal::Impulse, .latency = 0.0f}));
  spec.tracks.push_back(tracks.track({.latency = 19.25f}));
  auto engine = SynthEngine::ordinary(spec, kRate);
  // 51.25 is 19.25 plus 32, half the kernel length: the plan grows so that the interpolation has
  // room on both sides.
  ASSERT_EQ(engine.telemetry()->aligned_latency, 51.25f);
  const auto& kernel = engine.tracks()[0].alignment.kernel();
  engine.apply_command(note_on(0, 60, 0.5f));
  std::vector<float> out;
  for (int c = 0; c < 4; ++c) {
    Block block(64);
    render(engine, block);
    out.insert(out.end(), block.left.begin(), block.left.end());
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Each output frame is one kernel tap scaled by the impulse height of 0.5. The product is
    // taken in double and rounded to float once, since the comparison is exact.
    const float want = i >= 20 && i < 84 ? static_cast<float>(0.5 * kernel[i - 20]) : 0.0f;
    ASSERT_EQ(out[i], want) << i;
  }
}

// An idle source has to feed literal zeros into the delay. Scaling its frames by zero would not
// do, because NaN times zero is still NaN and would stay in the ring.
TEST(TrackSource, IdleFlushFeedsZerosEvenWhenTheSourceHoldsNaN) {
  auto delay = AlignmentDelay::make(0.0f, 4.0f, nullptr);
  ASSERT_TRUE(delay.has_value());
  auto level = fx::OnePoleSmoother64::make(1.0, 15.0, 48000.0);
  float one_l[1] = {0.5f}, one_r[1] = {-0.5f};
  float out_l[1] = {}, out_r[1] = {};
  // A single sounding frame loads the delay of 4 frames. The flush below starts one frame later,
  // so the sample comes out at its index 3.
  mix_source(false, &*delay, level, {one_l, one_r}, {out_l, out_r});
  ASSERT_TRUE(delay->holds_sound());

  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> src_l(8, nan), src_r(8, nan);
  std::vector<float> dst_l(8, 0.0f), dst_r(8, 0.0f);
  // Created after the vectors so that their allocations are not counted, only what the flush does.
  corvina::testing::AudioPathCounter counter;
  mix_source(true, &*delay, level, {src_l, src_r}, {dst_l, dst_r});
  EXPECT_TRUE(counter.clean()) << counter.describe();
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(dst_l[i], i == 3 ? 0.5f : 0.0f) << i;
    EXPECT_EQ(dst_r[i], i == 3 ? -0.5f : 0.0f) << i;
  }
  EXPECT_FALSE(delay->holds_sound());
  // Nothing non-finite is left in the ring.
  for (int i = 0; i < 4; ++i) {
    // Four more frames read back the full length of the delay, so a NaN left in a slot would show.
    const StereoFrame f = delay->process(0.0f, 0.0f);
    EXPECT_EQ(f.left, 0.0f);
    EXPECT_EQ(f.right, 0.0f);
  }
}

// A staged host whose staged frames are fixed by the test.
class StagedTestInstrument final : public testing_support::TestInstrument, public StagedBlockHost {
 public:
  // The channel lengths are not compared and the samples not checked, so a test can pass unequal
  // channels or NaN. The idle flag is given separately and need not agree with the contents.
  StagedTestInstrument(std::vector<float> l, std::vector<float> r, bool idle)
      : TestInstrument(kRate), left_(std::move(l)), right_(std::move(r)), idle_(idle) {}
  // Returning a host here is what makes the engine treat the instrument as staged.
  StagedBlockHost* staged_block_host() override { return this; }
  StagedFrames staged_frames() const noexcept override { return {left_, right_, idle_}; }

 private:
  std::vector<float> left_, right_;
  bool idle_;
};

// Staged frames take the place of a Render call, and the level applies to them as to rendered
// ones: at a steady 0.5 the sample 1.0 is mixed as 0.5.
TEST(TrackSource, StagedHostFramesAreMixedInsteadOfRendering) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto level = fx::OnePoleSmoother64::make(0.5, 15.0, 48000.0);
  std::vector<float> scratch_l(4), scratch_r(4), out_l(4, 0.0f), out_r(4, 0.0f);

  StagedTestInstrument sounding({0.5f, 1.0f, 0.0f, -1.0f}, {1.0f, 1.0f, 1.0f, 1.0f}, false);
  render_source_staged(sounding, nullptr, level, {scratch_l, scratch_r}, {out_l, out_r});
  EXPECT_EQ(sounding.count(Op::Render), 0u);
  EXPECT_EQ(out_l, (std::vector<float>{0.25f, 0.5f, 0.0f, -0.5f}));
  EXPECT_EQ(out_r, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}));

  // An idle host only flushes the delay, with zeros whatever its frames hold.
  auto delay = AlignmentDelay::make(0.0f, 2.0f, nullptr);
  ASSERT_TRUE(delay.has_value());
  // One frame goes into the delay of 2 by hand, so it comes out at index 1 of the flush.
  delay->process(0.75f, 0.75f);
  StagedTestInstrument idle({nan, nan, nan, nan}, {nan, nan, nan, nan}, true);
  // Mixing adds to the destination, so the sound of the first part has to be cleared.
  std::fill(out_l.begin(), out_l.end(), 0.0f);
  render_source_staged(idle, &*delay, level, {scratch_l, scratch_r}, {out_l, out_r});
  // The sample leaves as 0.75 although the level is 0.5: the level applies on the way into the
  // delay, not to what comes out of it.
  EXPECT_EQ(out_l, (std::vector<float>{0.0f, 0.75f, 0.0f, 0.0f}));
  EXPECT_FALSE(delay->holds_sound());
}

// Both channels must hold exactly the 4 frames of the segment, and each has its own check and
// message. The second case has a full left channel so that the check of the right one is reached.
// Each death statement runs in a child process, so the test goes on after it.
TEST(TrackSource, StagedFrameCountMustMatchTheSegment) {
  auto level = fx::OnePoleSmoother64::make(1.0, 15.0, 48000.0);
  std::vector<float> scratch_l(4), scratch_r(4), out_l(4), out_r(4);
  StagedTestInstrument short_left({1.0f, 1.0f}, {1.0f, 1.0f, 1.0f, 1.0f}, false);
  EXPECT_DEATH(render_source_staged(short_left, nullptr, level, {scratch_l, scratch_r}, {out_l, out_r}),
               "staged source prefix length");
  StagedTestInstrument short_right({1.0f, 1.0f, 1.0f, 1.0f}, {1.0f}, false);
  EXPECT_DEATH(render_source_staged(short_right, nullptr, level, {scratch_l, scratch_r}, {out_l, out_r}),
               "staged stereo prefix length");
}

// The engine drives staged blocks through the modular instrument's block
// operations; any other view is a broken invariant.
TEST(EngineRender, AStagedHostThatIsNotModularStopsTheProgram) {
  TrackSetSpec spec;
  TrackDescription d;
  d.build = [](float, const dsp::SynthesisMemoryBudget*) -> TrackInstrumentResult {
    return std::unique_ptr<Instrument>(std::make_unique<StagedTestInstrument>(std::vector<float>{},
                                                                              std::vector<float>{}, true));
  };
  spec.tracks.push_back(d);
  // Building the engine with such an instrument succeeds; the stop comes with the first rendered
  // block.
  auto engine = SynthEngine::ordinary(spec, kRate);
  Block block(16);
  EXPECT_DEATH(engine.render_block(block.left, block.right, {}), "staged-block hosts are modular instruments");
}

// The level must move on by the 32 frames even though nothing is mixed, so that a note starting
// later meets the ramp where it would have been. The 9s in the scratch buffers would show in the
// output if they were mixed in.
TEST(TrackSource, IdleSourceWithEmptyDelayOnlyMovesItsLevel) {
  TestInstrument instrument(kRate);
  auto level = fx::OnePoleSmoother64::make(1.0, 15.0, 48000.0);
  level.target = 0.0;
  std::vector<float> scratch_l(32, 9.0f), scratch_r(32, 9.0f), out_l(32, 0.25f), out_r(32, 0.25f);
  render_source(instrument, nullptr, level, {scratch_l, scratch_r}, {out_l, out_r});
  for (float s : out_l) ASSERT_EQ(s, 0.25f);
  EXPECT_EQ(instrument.count(Op::Render), 0u);
  auto expected = fx::OnePoleSmoother64::make(1.0, 15.0, 48000.0);
  expected.target = 0.0;
  EXPECT_DOUBLE_EQ(level.current, expected.advance(32));
}

TEST(EngineRender, ScheduledNotesFireAtTheirFramesAndCutSegments) {
  TestTracks tracks;
  TrackSetSpec spec;
  spec.sequence = SequenceCommand::start();
  spec.tracks.push_back(tracks.track({.signal = Signal::Constant}));
  // The first note starts at frame 10 and lasts 5, the second starts at 40 with length 0.
  spec.tracks.back().notes = std::vector<ScheduledNote>{{10, 5, 0.0f, 0.25f, 200}, {40, 0, 0.0f, 0.25f, 61}};
  auto engine = SynthEngine::ordinary(spec, kRate);
  Block block(64);
  render(engine, block);
  for (std::size_t i = 0; i < 64; ++i)
    ASSERT_EQ(block.left[i], (i >= 10 && i < 15) || i >= 40 ? 0.25f : 0.0f) << i;
  // Key 200 plays as 127. The zero-length note's deadline never cuts: it is
  // released at the next segment start, here the next block.
  EXPECT_EQ(tracks[0].calls()[1].op, Op::NoteOn);
  EXPECT_EQ(tracks[0].calls()[1].key, 127u);
  // Only the sounding stretches are rendered: 10 to 15 is 5 frames and 40 to 64 is 24. The gaps
  // before and between them are idle.
  EXPECT_EQ(render_lengths(tracks[0]), (std::vector<std::uint64_t>{5, 24}));
  EXPECT_EQ(engine.sequence_position(), 64u);
  EXPECT_EQ(engine.telemetry()->sequence_position.load(), 64u);
  render(engine, block);
  EXPECT_TRUE(tracks[0].is_idle());
  EXPECT_EQ(block.left[0], 0.0f);
}

// Starting at 1400 with the loop end at 1500, the wrap falls on block frame 100. The other 156
// frames run from 1000, so the position ends at 1156.
TEST(EngineRender, LoopEndCutsTheBlockWrapsAndReleases) {
  TestTracks tracks;
  TrackSetSpec spec;
  spec.sequence = SequenceCommand::seek(1400);
  spec.tracks.push_back(tracks.track({.signal = Signal::Constant}));
  spec.tracks.back().notes =
      std::vector<ScheduledNote>{{1000, 50, 0.0f, 0.25f, 62}, {1450, 1000, 0.0f, 0.125f, 60}};
  auto engine = SynthEngine::ordinary(spec, kRate);
  // The loop is set before the start, so it is in force from the first frame played.
  engine.apply_command(EngineCommand::sequence_command(SequenceCommand::set_loop(1000, 1500)));
  engine.apply_command(EngineCommand::sequence_command(SequenceCommand::start()));
  Block block(256);
  render(engine, block);
  // 1400..1449 silent, 1450..1499 the held note, wrap: the first note plays
  // from 1000 for 50 frames, then silence.
  for (std::size_t i = 0; i < 256; ++i) {
    const float expected = (i >= 50 && i < 100) ? 0.125f : (i >= 100 && i < 150 ? 0.25f : 0.0f);
    ASSERT_EQ(block.left[i], expected) << i;
  }
  EXPECT_EQ(engine.sequence_position(), 1156u);
  // The held note would have lasted until 2450. The wrap releases it and drops its deadline, which
  // would otherwise stay pending at a position the loop never reaches.
  EXPECT_EQ(engine.tracks()[0].notes.active_deadlines, 0u);
}

// Eight voices on the second track fill the limit, so the note at frame 4 is refused. Its deadline
// at frame 10 is kept all the same, and the note-off for key 90 goes out although the key never
// sounded.
TEST(EngineRender, RefusedScheduledNoteStillGetsItsNoteOff) {
  TestTracks tracks;
  TrackSetSpec spec;
  spec.voice_limit = 8;
  spec.sequence = SequenceCommand::start();
  spec.tracks.push_back(tracks.track({.signal = Signal::Constant}));
  spec.tracks.back().notes = std::vector<ScheduledNote>{{4, 6, 0.0f, 0.5f, 90}};
  spec.tracks.push_back(tracks.track({.signal = Signal::Constant}));
  auto engine = SynthEngine::ordinary(spec, kRate);
  for (std::uint8_t key = 40; key < 48; ++key) engine.apply_command(note_on(1, key, 0.01f));
  Block block(32);
  render(engine, block);
  EXPECT_EQ(tracks[0].count(Op::NoteOn), 0u);
  EXPECT_EQ(engine.refused_note_ons(), 1u);
  ASSERT_EQ(tracks[0].count(Op::NoteOff), 1u);
  for (const auto& call : tracks[0].calls())
    if (call.op == Op::NoteOff) {
      EXPECT_EQ(call.key, 90u);
    }
  EXPECT_EQ(engine.tracks()[0].notes.active_deadlines, 0u);
}

// The second track sounds only to make the cuts visible. If the disabled note still cut the block,
// the log would show shorter pieces than the single 100.
TEST(EngineRender, DisabledTrackNotesNeitherFireNorCut) {
  TestTracks tracks;
  TrackSetSpec spec;
  spec.sequence = SequenceCommand::start();
  spec.tracks.push_back(tracks.track({.signal = Signal::Constant}));
  spec.tracks.back().notes = std::vector<ScheduledNote>{{10, 5, 0.0f, 0.25f, 60}};
  spec.tracks.push_back(tracks.track({.signal = Signal::Constant}));
  auto engine = SynthEngine::ordinary(spec, kRate);
  engine.apply_command(EngineCommand::track_enable(0, true));
  engine.apply_command(note_on(1, 60, 0.125f));
  Block block(100);
  render(engine, block);
  EXPECT_EQ(tracks[0].count(Op::NoteOn), 0u);
  EXPECT_EQ(render_lengths(tracks[1]), (std::vector<std::uint64_t>{100}));
  // Enabled again after its note passed: the note is never played late.
  engine.apply_command(EngineCommand::track_enable(0, false));
  render(engine, block);
  EXPECT_EQ(tracks[0].count(Op::NoteOn), 0u);
}

// The position counts in beats: 480 frames at 120 per minute and 48000 Hz are 0.02 beats, so it
// moves from 2.0 to 2.02. The frames rendered while stopped add nothing.
TEST(EngineRender, TransportAdvancesOnlyWhileRunning) {
  TestTracks tracks;
  TrackSetSpec spec;
  spec.transport = TransportSpec{2.0, 120.0, false};
  spec.tracks.push_back(tracks.track());
  auto engine = SynthEngine::ordinary(spec, kRate);
  Block block(480);
  render(engine, block);
  EXPECT_EQ(engine.transport().frames_since_anchor, 0u);
  // The two empty values leave position and tempo as they were; only the running state changes.
  engine.apply_command(EngineCommand::transport_change(std::nullopt, std::nullopt, true));
  render(engine, block);
  EXPECT_EQ(engine.transport().frames_since_anchor, 480u);
  EXPECT_DOUBLE_EQ(engine.telemetry()->musical_position.load(), 2.0 + 480.0 * 120.0 / (60.0 * 48000.0));
  EXPECT_TRUE(tracks[0].last_transport().running);
}

}  // namespace
}  // namespace corvina::synth
