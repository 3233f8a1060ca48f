/*
 * Drives the synth's output entry point from a single thread and checks what one render call does
 * with commands, note lists, scheduled events, timing figures and optional parts. Control-side
 * calls queue work, a render through the feed consumes it, and the assertions then read what the
 * test tracks recorded, the telemetry or the output samples. Since no second thread runs in the
 * direct-feed tests, the order of pushes and renders fixes which call sees which command. The
 * later tests build outputs through the bootstrap and check its refusals, the parts it hands to
 * each side and the precedence of status texts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "support/output_fixture.hpp"

namespace sy = corvina::synth;
using sy::testing_support::OutputRig;
using sy::testing_support::Op;

namespace {

// Compares with exact zero, so one tiny sample counts as sound and silence has to be written as
// true zeros. An empty span is not audible.
bool audible(std::span<const float> samples) {
  return std::any_of(samples.begin(), samples.end(), [](float v) { return v != 0.0f; });
}

sy::EngineCommand note_on(std::uint8_t key) {
  return sy::EngineCommand::track_event(0, sy::TrackEvent::note_on(key, 0.0f, 0.8f));
}
sy::EngineCommand note_off(std::uint8_t key) {
  return sy::EngineCommand::track_event(0, sy::TrackEvent::note_off(key));
}

// The buffers live as long as the block and are reused, so a render call itself needs no vector
// allocation. A call with fewer than 512 frames passes just the front part, and samples behind it
// keep their values from the call before.
struct Block {
  std::vector<float> left = std::vector<float>(512), right = std::vector<float>(512);
  void render(sy::OutputFeed& feed, std::size_t frames = 512) {
    sy::output_render_entry(feed, std::span<float>(left).first(frames), std::span<float>(right).first(frames));
  }
};

}  // namespace

TEST(CommandBatches, FollowTheRingCapacity) {
  struct Case {
    std::uint64_t capacity, batches;
  };
  // The expected figures fit capacity / 64 rounded up and capped at 4: 255 / 64 is 3.98 and gives
  // 4, while 16384 still gives 4.
  for (const Case c : {Case{2, 1}, Case{64, 1}, Case{128, 2}, Case{255, 4}, Case{256, 4}, Case{16384, 4}}) {
    EXPECT_EQ(sy::command_batches(c.capacity), c.batches) << c.capacity;
  }
}

TEST(OutputRenderer, AppliesAtMost64CommandsPerBatchAnd256PerCall) {
  struct Case {
    std::uint64_t capacity_setting, queued;
    std::vector<std::uint64_t> per_call;
  };
  // A call applies batches times 64 commands. Capacity 1024 allows 4 x 64 = 256, so 300 queued
  // commands go out as 256 and 44. The setting 100 has to hold 128 commands, which works because
  // the ring rounds up to a power of two, and its two batches take all of them in one call. The
  // closing 0 shows that nothing is applied twice.
  const Case cases[] = {
      {64, 64, {64, 0}},
      {100, 128, {128, 0}},
      {1024, 300, {256, 44, 0}},
      {16384, 1000, {256, 256, 256, 232, 0}},
  };
  for (const Case& c : cases) {
    OutputRig rig(sy::testing_support::with_capacity(c.capacity_setting));
    // All commands are queued before the first render, so each queued figure must fit in the
    // rounded ring capacity.
    for (std::uint64_t i = 0; i < c.queued; ++i) ASSERT_TRUE(rig.output().try_send(note_off(60))) << i;
    Block block;
    for (std::size_t call = 0; call < c.per_call.size(); ++call) {
      // The track's record of calls accumulates, so it is emptied before each render to count that
      // call alone.
      rig.tracks[0].clear_calls();
      block.render(rig.feed());
      EXPECT_EQ(rig.tracks[0].count(Op::NoteOff), c.per_call[call]) << c.capacity_setting << " call " << call;
    }
  }
}

TEST(OutputRenderer, FullRingRefusesAndKeepsItsCommands) {
  // A setting of 3 becomes a ring of 4, so the fifth push is the first one to be refused.
  OutputRig rig(sy::testing_support::with_capacity(3));
  const auto& ring = rig.output().sender().ring();
  EXPECT_EQ(ring.capacity(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(rig.output().try_send(note_off(static_cast<std::uint8_t>(60 + i))));
  EXPECT_FALSE(rig.output().try_send(note_off(99)));
  Block block;
  block.render(rig.feed());
  std::vector<std::uint8_t> keys;
  for (const auto& call : rig.tracks[0].calls())
    if (call.op == Op::NoteOff) keys.push_back(call.key);
  EXPECT_EQ(keys, (std::vector<std::uint8_t>{60, 61, 62, 63})) << "refused command never queued, order kept";
  // The render emptied the ring, so the same command that was refused before now finds room.
  EXPECT_TRUE(rig.output().try_send(note_off(99)));
}

TEST(OutputRenderer, BusyConsumerFlagSkipsCommandsButStillRenders) {
  OutputRig rig;
  ASSERT_TRUE(rig.output().try_send(note_on(69)));
  Block block;
  {
    // The sender hands out its ring as const, but taking the consumer's turn needs a mutable
    // reference.
    auto& ring = const_cast<sy::EngineCommandRing&>(rig.output().sender().ring());
    // Holding the turn here makes the renderer find it taken. The render runs on this same thread,
    // so it has to skip the commands rather than wait, or the test would hang. The turn ends with
    // this scope, before the second render.
    sy::EngineCommandRing::ConsumerTurn busy(ring);
    ASSERT_TRUE(busy.held());
    block.render(rig.feed());
  }
  EXPECT_EQ(rig.tracks[0].count(Op::NoteOn), 0u);
  // Skipping the commands must not skip the audio: the block is counted and the clock moves on by
  // its 512 frames.
  EXPECT_EQ(rig.output().telemetry().rendered_blocks(), 1u);
  EXPECT_EQ(rig.renderer().host_clock(), 512u);
  block.render(rig.feed());
  EXPECT_EQ(rig.tracks[0].count(Op::NoteOn), 1u) << "the command waits for the next call";
}

TEST(OutputRenderer, ToneStartsInTheCallAfterThePush) {
  OutputRig rig;
  Block block;
  // A render before the push proves that the track is silent by itself, so the sound found later
  // comes from the note.
  block.render(rig.feed());
  EXPECT_FALSE(audible(block.left));
  ASSERT_TRUE(rig.output().try_send(note_on(69)));
  block.render(rig.feed());
  EXPECT_TRUE(audible(block.left));
  EXPECT_TRUE(audible(block.right));
  EXPECT_EQ(rig.output().telemetry().active_voices(), 1u);
}

TEST(OutputRenderer, TimingFiguresAndZeroFrameCalls) {
  OutputRig rig;
  Block block;
  const auto t0 = std::chrono::steady_clock::now();
  block.render(rig.feed());
  // Only a call preempted past its period may count (a loaded machine).
  const std::uint32_t allowed = std::chrono::steady_clock::now() - t0 > std::chrono::microseconds(10667) ? 1 : 0;
  const auto& t = rig.output().telemetry();
  // 512 frames at 48000 Hz last 10666.67 us, which is published rounded as 10667.
  EXPECT_EQ(t.block_period_micros.load(), 10667u);
  EXPECT_LE(t.overrun_callbacks(), allowed);
  // With no frames the period is 0, and a plain comparison of elapsed time with the period could
  // count these calls as overruns.
  for (int i = 0; i < 50; ++i) block.render(rig.feed(), 0);
  EXPECT_EQ(t.block_period_micros.load(), 0u);
  EXPECT_LE(t.overrun_callbacks(), allowed) << "a call of no frames is never an overrun";
  // The 50 empty calls count as blocks next to the first one, giving 51, but they add nothing to
  // the clock, which stays at 512.
  EXPECT_EQ(t.rendered_blocks(), 51u);
  EXPECT_EQ(rig.renderer().host_clock(), 512u);
}

TEST(OutputRenderer, SlowInstrumentCountsOverrunsButNotOnZeroFrameCalls) {
  // The 12 ms delay is more than twice the length of a 256-frame block, so each of the three calls
  // overruns whatever the load on the machine.
  OutputRig rig({}, sy::testing_support::slow_track(std::chrono::milliseconds(12)));
  Block block;
  for (int i = 0; i < 3; ++i) block.render(rig.feed(), 256);  // 5333 us of audio per call
  const auto& t = rig.output().telemetry();
  EXPECT_EQ(t.overrun_callbacks(), 3u);
  EXPECT_GE(t.last_call_micros.load(), 12000u);
  // A settings command makes a call of no frames take 12 ms: still no overrun.
  sy::InstrumentSettings settings;
  settings.kind = 3;
  ASSERT_TRUE(rig.output().try_send(sy::EngineCommand::instrument_settings(0, settings)));
  block.render(rig.feed(), 0);
  EXPECT_GE(t.last_call_micros.load(), 12000u);
  EXPECT_EQ(t.block_period_micros.load(), 0u);
  EXPECT_EQ(t.overrun_callbacks(), 3u);
}

TEST(OutputRenderer, ShorterSliceIsRenderedAndTheLongerTailSilenced) {
  OutputRig rig;
  ASSERT_TRUE(rig.output().try_send(note_on(69)));
  // The 9.0 filling lies outside the range of the audio, so a sample that the call left untouched
  // shows up in the checks below.
  std::vector<float> left(300, 9.0f), right(200, 9.0f);
  sy::output_render_entry(rig.feed(), left, right);
  // The shorter slice sets the length: of 300 and 200 frames, 200 are rendered, and left samples
  // 200 to 299 are zeroed instead of keeping old contents.
  EXPECT_EQ(rig.renderer().host_clock(), 200u);
  EXPECT_TRUE(audible(std::span<const float>(left).first(200)));
  EXPECT_TRUE(std::all_of(left.begin() + 200, left.end(), [](float v) { return v == 0.0f; }));
  EXPECT_TRUE(std::all_of(right.begin(), right.end(), [](float v) { return std::abs(v) <= 1.0f; }));
}

TEST(OutputRenderer, NoteListBatchesReturnToTheControlSide) {
  OutputRig rig;
  Block block;
  // Each batch replaces the notes of track 0 with a single note, whose start frame then tells
  // which batch is installed.
  auto batch_for = [](std::uint64_t start) {
    auto b = std::make_unique<sy::NoteListBatch>();
    b->entries.push_back({0, std::vector<sy::ScheduledNote>{{start, 10, 0.0f, 0.5f, 60}}});
    return b;
  };
  auto& mail = rig.output().note_lists();
  // Nothing is drained in this loop, so the batches given back by the renderer pile up until all
  // eight return places are taken.
  for (std::uint64_t i = 1; i <= 8; ++i) {
    mail.stage(batch_for(i * 1000));
    block.render(rig.feed());
    EXPECT_FALSE(mail.has_staged());
  }
  EXPECT_EQ(rig.renderer().engine().tracks()[0].notes.notes.at(0).start_frame, 8000u);
  mail.stage(batch_for(9000));
  block.render(rig.feed());
  // The ninth batch has taken effect, but there is no place left to return it. The renderer holds
  // on to it, since freeing it would mean releasing memory inside the render call.
  EXPECT_TRUE(mail.parked()) << "the ninth unreturned batch is parked";
  mail.stage(batch_for(10000));
  block.render(rig.feed());
  EXPECT_TRUE(mail.has_staged()) << "no new batch while one is parked";
  EXPECT_EQ(rig.renderer().engine().tracks()[0].notes.notes.at(0).start_frame, 9000u);

  // Draining makes room again. The next render can then return the parked batch first and take the
  // staged one, which is why start frame 10000 appears after a single call.
  EXPECT_EQ(mail.drain_and_drop(), 8u);
  block.render(rig.feed());
  EXPECT_FALSE(mail.parked());
  EXPECT_FALSE(mail.has_staged());
  EXPECT_EQ(rig.renderer().engine().tracks()[0].notes.notes.at(0).start_frame, 10000u);
  // Sending a command frees what came back on the way.
  ASSERT_TRUE(rig.output().try_send(note_off(1)));
  // With nothing parked or staged, the batches for 9000 and 10000 had both come back. A count of 0
  // shows that the send already dropped them.
  EXPECT_EQ(mail.drain_and_drop(), 0u);
}

TEST(OutputRenderer, RenderCallsNeitherAllocateNorLock) {
  OutputRig rig;
  Block block;
  block.render(rig.feed());  // first call outside the counter
  corvina::testing::AudioPathCounter counter;
  for (int i = 0; i < 40; ++i) {
    block.render(rig.feed());
  }
  EXPECT_TRUE(counter.clean()) << "steady state: " << counter.describe();
  std::vector<sy::EngineCommand> commands;
  // Even steps give a note-on for an even key from 60 to 70, odd steps a note-off for an odd key
  // from 61 to 71. The list is filled before the counted calls, so its growth is not measured.
  for (int i = 0; i < 40; ++i) commands.push_back(i % 2 ? note_off(60 + i % 12) : note_on(60 + i % 12));
  std::size_t next = 0;
  corvina::testing::AudioPathCounts while_arriving{};
  for (int i = 0; i < 40; ++i) {
    // Five commands arrive ahead of each of the first eight calls, and the remaining 32 calls run
    // without new ones. Sending happens before the inner counter exists, so work on the control
    // side is not charged to the render.
    for (int k = 0; k < 5 && next < commands.size(); ++k) (void)rig.output().try_send(commands[next++]);
    corvina::testing::AudioPathCounter during;
    block.render(rig.feed());
    const auto c = during.counts();
    while_arriving.allocations += c.allocations;
    while_arriving.frees += c.frees;
    while_arriving.locks += c.locks;
  }
  EXPECT_EQ(while_arriving.allocations, 0u);
  EXPECT_EQ(while_arriving.frees, 0u);
  EXPECT_EQ(while_arriving.locks, 0u);
  // Guards against an empty success: the zero counts mean something only if commands really
  // reached the track.
  EXPECT_GT(rig.tracks[0].count(Op::NoteOn), 0u);
}

TEST(EngineOutput, HealthyOutputHasNoStatusAndKeepsNoScheduleSender) {
  OutputRig rig;
  Block block;
  block.render(rig.feed());
  EXPECT_FALSE(rig.output().source_status().has_value());
  // The bootstrap keeps the scheduling half only when a frame clock is asked for; the frame clock
  // test below shows the other case.
  EXPECT_FALSE(rig.output().schedule_sender().has_value());
  EXPECT_FALSE(rig.output().frame_clock().has_value());
  ASSERT_TRUE(rig.output().render_diagnostics());
  EXPECT_EQ(rig.output().render_diagnostics()->status_word(), 0u);
  EXPECT_EQ(rig.output().render_diagnostics()->requested_capacity(), 8u);
}

TEST(EngineOutput, FrameClockFollowsTheHostClock) {
  OutputRig rig(sy::testing_support::with_frame_clock(std::chrono::seconds(1), std::chrono::seconds(1)));
  ASSERT_TRUE(rig.parts.has_value());
  ASSERT_TRUE(rig.output().schedule_sender().has_value()) << "the sender half is kept beside a frame clock";
  Block block;
  block.render(rig.feed());
  block.render(rig.feed(), 256);
  auto snap = rig.output().frame_clock()->snapshot();
  ASSERT_TRUE(snap.has_value());
  // The snapshot describes the latest call by its first frame. The first call covered 0 to 511, so
  // the second starts at 512 and reports its own 256 frames.
  EXPECT_EQ(snap->frame_position, 512u);
  EXPECT_EQ(snap->frames, 256u);
  EXPECT_FALSE(snap->driver_playback_ns.has_value());
  const auto later = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
  // The estimate has to be set before the render it belongs to, because the render call publishes
  // it with its snapshot.
  rig.feed().set_driver_estimate(later);
  block.render(rig.feed());
  EXPECT_TRUE(rig.output().frame_clock()->snapshot()->driver_playback_ns.has_value());
}

TEST(EngineOutput, ScheduledCommandsReachTheInstrumentAtTheirFrame) {
  OutputRig rig(sy::testing_support::with_frame_clock(std::chrono::seconds(1), std::chrono::seconds(1)));
  auto& sender = *rig.output().schedule_sender();
  sy::ScheduleRecord r;
  r.command = note_on(69);
  // Frame 700 lies in the second block, which covers 512 to 1023, at offset 700 - 512 = 188. The
  // first call must therefore leave the event waiting.
  r.frame = 700;
  // The receipt is armed before the push, so it is ready by the time a render can complete the
  // record. The record carries the same pair, 0 and 1, and its completion frame is read back from
  // entry 0.
  sender.arm_receipt(0, 1, 0, std::nullopt);
  r.receipt = sy::ReceiptRef{0, 1};
  ASSERT_TRUE(sender.try_push(r));
  Block block;
  block.render(rig.feed());
  EXPECT_EQ(rig.tracks[0].count(Op::NoteOn), 0u);
  block.render(rig.feed());
  EXPECT_EQ(rig.tracks[0].count(Op::NoteOn), 1u);
  // Samples 0 to 187 must stay zero, which shows that the note begins inside the block and not at
  // its edge.
  EXPECT_FALSE(audible(std::span<const float>(block.left).first(700 - 512)));
  EXPECT_TRUE(audible(std::span<const float>(block.left).subspan(700 - 512)));
  EXPECT_EQ(sender.state().receipts().at(0).completion_frame.load(), 700u);
}

TEST(EngineOutput, SetupFailuresCarryThePartsText) {
  struct Case {
    sy::OutputOptions options;
    const char* text;
  };
  // Each row breaks one limit and keeps the rest valid: 61 seconds against 60, 4097 frames against
  // 4096, one ahead block against two, and workers without the mode they require.
  const Case cases[] = {
      {sy::testing_support::with_frame_clock(std::chrono::seconds(61), std::chrono::seconds(1)),
       "frame clock bounds must be positive and at most 60 seconds"},
      {sy::testing_support::with_render_ahead(4097, 4),
       "render-ahead requires 1..=4096 block frames and 2..=16 ahead blocks"},
      {sy::testing_support::with_render_ahead(256, 1),
       "render-ahead requires 1..=4096 block frames and 2..=16 ahead blocks"},
      {sy::testing_support::with_render_ahead(256, 4, 2), "render-ahead voice workers require offline-parallel"},
  };
  for (const Case& c : cases) {
    sy::testing_support::TestTracks tracks;
    sy::TrackSetSpec track_set;
    track_set.tracks.push_back(tracks.track());
    auto built = sy::build_engine_output(sy::SynthEngine::ordinary(track_set, 48000.0f), c.options);
    ASSERT_FALSE(built.has_value()) << c.text;
    EXPECT_EQ(built.error().text, c.text);
  }
}

TEST(EngineOutput, RingCommandsComeFirstAndScheduledEventsGetTheRoomLeft) {
  auto options = sy::testing_support::with_frame_clock(std::chrono::seconds(1), std::chrono::seconds(1));
  // A ring of 1024 allows the full 256 commands per call and has room for the 254 sent below. A
  // small ring would refuse some of them.
  options.command_capacity = 1024;
  OutputRig rig(options);
  auto& sender = *rig.output().schedule_sender();
  for (std::uint64_t s = 0; s < 3; ++s) {
    sy::ScheduleRecord r;
    r.command = note_off(90);
    r.frame = 0;
    // The three records share frame 0, so their sequence numbers are what sets them apart.
    r.sequence = s;
    ASSERT_TRUE(sender.try_push(r));
  }
  for (int i = 0; i < 254; ++i) ASSERT_TRUE(rig.output().try_send(note_off(60)));
  Block block;
  block.render(rig.feed());
  auto off_count = [&](std::uint8_t key) {
    std::size_t n = 0;
    for (const auto& c : rig.tracks[0].calls()) n += c.op == Op::NoteOff && c.key == key;
    return n;
  };
  EXPECT_EQ(off_count(60), 254u);
  EXPECT_EQ(off_count(90), 2u) << "254 ring commands leave room for two scheduled events";
  block.render(rig.feed());
  EXPECT_EQ(off_count(90), 3u);
  // The first call applied 254 + 2 = 256 commands. The third event had to wait for the block that
  // starts at frame 512, after its due frame, and so counts as late.
  EXPECT_EQ(sender.state().statistics()->late.load(), 1u) << "the third was due at frame 0";
}

namespace {

// One test track; with replacement enabled when asked.
sy::SynthEngine one_track_engine(sy::testing_support::TestTracks& tracks, bool replacement) {
  sy::TrackSetSpec set;
  set.tracks.push_back(tracks.track(sy::testing_support::sine_options()));
  if (!replacement) return sy::SynthEngine::ordinary(set, 48000.0f);
  // The ordinary factory takes no configuration, so an engine with replacement has to go through
  // create.
  sy::EngineConfig config;
  config.replacement = sy::ReplacementSettings{1, 0.0f};
  return std::move(*sy::SynthEngine::create(config, set, nullptr, 48000.0f));
}

}  // namespace

// Each optional part the bootstrap reads, turned on alone, is built and
// handed to the side that uses it; the others stay off.
TEST(EngineOutput, EveryOptionIsBuiltThroughTheBootstrap) {
  // The lambdas capture nothing and so convert to plain function pointers. An ASSERT that fails
  // inside check leaves that lambda only, and the loop goes on with the next case.
  struct Case {
    const char* name;
    bool replacement;
    void (*set)(sy::OutputOptions&);
    void (*check)(sy::EngineOutputParts&);
  };
  const Case cases[] = {
      {"none", false, [](sy::OutputOptions&) {},
       [](sy::EngineOutputParts& p) {
         // The baseline for the other rows: with no option set, each optional part must be absent
         // on the control side and in the engine.
         const sy::SynthEngine& engine = p.feed.renderer()->engine();
         EXPECT_EQ(engine.effect_handoff_mailbox(), nullptr);
         EXPECT_EQ(engine.handoff_taken(), 2u);
         EXPECT_FALSE(p.output.replacement());
         EXPECT_EQ(p.output.source_port(), nullptr);
         EXPECT_EQ(p.feed.renderer()->source_programs(), nullptr);
         EXPECT_EQ(p.output.render_ahead(), nullptr);
         EXPECT_FALSE(p.output.frame_clock() || p.output.recorder() || p.output.observation());
       }},
      {"effect hand-off", false, [](sy::OutputOptions& o) { o.effect_handoff = true; },
       [](sy::EngineOutputParts& p) {
         const sy::SynthEngine& engine = p.feed.renderer()->engine();
         ASSERT_NE(engine.effect_handoff_mailbox(), nullptr);
         EXPECT_NE(engine.effect_handoff_identity(), nullptr);
         EXPECT_EQ(engine.handoff_taken(), 0u);
       }},
      {"replacement references", true, [](sy::OutputOptions&) {},
       [](sy::EngineOutputParts& p) {
         ASSERT_TRUE(p.output.replacement());
         const auto engine_side = p.feed.renderer()->engine().replacement_handle();
         // Comparing the pointers shows that the control side and the engine share one mailbox and
         // one setup, not two equal copies.
         EXPECT_EQ(p.output.replacement()->mailbox, engine_side->mailbox);
         EXPECT_EQ(p.output.replacement()->setup, engine_side->setup);
         EXPECT_EQ(p.output.source_port(), nullptr);
       }},
      {"source programs", true, [](sy::OutputOptions& o) { o.source_programs = true; },
       [](sy::EngineOutputParts& p) {
         ASSERT_NE(p.output.source_port(), nullptr);
         ASSERT_TRUE(p.output.replacement());
         const sy::SourceProgramOutput* sources = p.feed.renderer()->source_programs();
         ASSERT_NE(sources, nullptr);
         // The port and the identity must match on both sides, otherwise the control side would
         // address a different stream from the one being rendered.
         EXPECT_EQ(sources->port(), p.output.source_port());
         EXPECT_EQ(sources->identity(), p.output.source_identity());
         EXPECT_NE(p.output.source_identity(), 0u);
       }},
      {"render-ahead", false, [](sy::OutputOptions& o) { o.render_ahead = sy::RenderAheadConfig{std::nullopt, 256, 4}; },
       [](sy::EngineOutputParts& p) {
         // The renderer is not looked up in this row, because the callback's feed is no longer the
         // direct one.
         EXPECT_FALSE(p.feed.is_direct());
         EXPECT_NE(p.output.render_ahead(), nullptr);
       }},
      {"frame clock", false,
       [](sy::OutputOptions& o) { o.frame_clock = sy::FrameClockBounds{std::chrono::seconds(1), std::chrono::seconds(1)}; },
       [](sy::EngineOutputParts& p) {
         EXPECT_TRUE(p.output.frame_clock());
         EXPECT_TRUE(p.output.schedule_sender());
       }},
      {"recorder and replacement recording", false,
       [](sy::OutputOptions& o) {
         o.recorder = sy::RecorderOptions{8};
         o.replacement_recording = sy::ReplacementRecordingOptions{4, 1024, 8};
       },
       [](sy::EngineOutputParts& p) {
         EXPECT_TRUE(p.output.recorder());
         EXPECT_TRUE(p.output.replacement_recording());
       }},
      {"observation", false, [](sy::OutputOptions& o) { o.observation = sy::ObservationOptions{4, 1000}; },
       [](sy::EngineOutputParts& p) { EXPECT_TRUE(p.output.observation()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the built output, so the tracks are destroyed after it.
    sy::testing_support::TestTracks tracks;
    sy::OutputOptions options;
    c.set(options);
    auto built = sy::build_engine_output(one_track_engine(tracks, c.replacement), options);
    ASSERT_TRUE(built) << built.error().text;
    ASSERT_NE(built->output.render_diagnostics(), nullptr);
    c.check(*built);
  }
}

// Two outputs never share a source-program identity.
TEST(EngineOutput, SourceProgramStreamsHaveTheirOwnIdentities) {
  sy::testing_support::TestTracks tracks;
  sy::OutputOptions options;
  options.source_programs = true;
  // Both outputs come from equal options and exist at the same time, so the difference in identity
  // comes from the build itself.
  auto a = sy::build_engine_output(one_track_engine(tracks, true), options);
  auto b = sy::build_engine_output(one_track_engine(tracks, true), options);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->output.source_identity(), b->output.source_identity());
}

// The port is read first: its status names the source program's fault even
// when the refused call also marks the render as failed.
TEST(EngineOutput, StatusReadsTheSourceProgramPortFirst) {
  const std::pair<sy::SourcePortStatus, const char*> cases[] = {
      {sy::SourcePortStatus::BlockBudget, "source program event block exceeds the shared callback budget"},
      {sy::SourcePortStatus::CursorRejected, "source program cursor rejected its applied prefix"},
      {sy::SourcePortStatus::ReservedTrack, "legacy input attempted to mutate a track reserved by source programs"},
  };
  for (const auto& [status, text] : cases) {
    SCOPED_TRACE(text);
    sy::testing_support::TestTracks tracks;
    sy::OutputOptions options;
    options.source_programs = true;
    auto built = sy::build_engine_output(one_track_engine(tracks, true), options);
    ASSERT_TRUE(built);
    Block block;
    block.render(built->feed);
    EXPECT_FALSE(built->output.source_status().has_value());
    // The status is set by hand on the shared port, which reaches each fault without having to
    // provoke it. The healthy render before it shows that the text was not there already.
    built->output.source_port()->set_status(status);
    block.render(built->feed);
    EXPECT_TRUE(built->output.render_diagnostics()->latest_failed()) << "the renderer refused the call";
    // At this point both the failed render and the port could supply a status, and the port's text
    // has to win.
    EXPECT_EQ(built->output.source_status(), std::optional<std::string_view>(text));
  }
}

TEST(EngineOutputDeathTest, SourceProgramsNeedReplacement) {
  sy::testing_support::TestTracks tracks;
  sy::OutputOptions options;
  options.source_programs = true;
  // The statement runs in a child process, which must die with a message on stderr that matches
  // the pattern. The engine is built without replacement, so the bootstrap stops instead of
  // returning an error.
  EXPECT_DEATH((void)sy::build_engine_output(one_track_engine(tracks, false), options),
               "source programs validated with replacement policy");
}
