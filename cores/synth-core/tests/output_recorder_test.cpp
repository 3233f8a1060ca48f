/*
 * Checks the recorder that logs engine commands with their host frames, and the capture of track
 * replacements beside it. A writer on the render side pushes into a bounded ring, and a reader
 * drains it through shared state that also holds counters and flags. Loss or disorder never stops
 * the writer in these tests; it sets flags that stay readable. A replacement recording adds an
 * identity and a second queue, whose writer is attached to the recorder so that both logs can be
 * lined up by the offered count.
 */
#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "support/output_fixture.hpp"
#include "synth/engine/performance_recorder.hpp"
#include "synth/engine/replacement_recording.hpp"

namespace sy = corvina::synth;
namespace flag = sy::recorder_flag;
using sy::testing_support::OutputRig;

namespace {

sy::EngineCommand note_on(std::uint8_t key) {
  return sy::EngineCommand::track_event(0, sy::TrackEvent::note_on(key, 0.0f, 0.8f));
}
sy::EngineCommand gain(float g) { return sy::EngineCommand::master_gain(g); }

// 16384 is the largest capacity the recorder accepts, so one call can empty any ring. The result
// is then cut to the number of records really read.
std::vector<sy::RecorderRecord> drain(sy::PerformanceRecorderReader& reader) {
  std::vector<sy::RecorderRecord> out(16384);
  out.resize(reader.drain(out));
  return out;
}

// A capacity of 0 selects the default of 4096 slots.
sy::OutputOptions with_recorder(std::uint64_t capacity) {
  sy::OutputOptions o;
  o.recorder = sy::RecorderOptions{capacity};
  return o;
}

// The buffers are allocated with the object, so rendering inside a counted scope adds no
// allocation of the test's own. frames must not exceed 512, the length of both buffers.
struct Block {
  std::vector<float> left = std::vector<float>(512), right = std::vector<float>(512);
  void render(sy::OutputFeed& feed, std::size_t frames = 512) {
    sy::output_render_entry(feed, std::span<float>(left).first(frames), std::span<float>(right).first(frames));
  }
};

}  // namespace

// Requests are rounded up to a power of two with a minimum of two slots, so 1 gives 2 and 3 gives
// 4. The case with rate 7999 and capacity 16385 breaks both limits and must report Capacity, which
// fixes the order of the checks.
TEST(PerformanceRecorder, CapacityAndRateAreCheckedCapacityFirst) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t capacity;
    std::optional<sy::PerformanceRecordingError> error;
    std::uint64_t slots;
  };
  using E = sy::PerformanceRecordingError;
  const Case cases[] = {
      {48000, 0, {}, 4096},         {48000, 1, {}, 2},           {48000, 3, {}, 4},
      {48000, 16384, {}, 16384},    {48000, 16385, E::Capacity, 0}, {7999, 16385, E::Capacity, 0},
      {7999, 16, E::SampleRate, 0}, {384001, 16, E::SampleRate, 0}, {8000, 16, {}, 16},
      {384000, 16, {}, 16},
  };
  for (const Case& c : cases) {
    auto writer = sy::PerformanceRecorder::create(c.rate, c.capacity, 0);
    // This must be an ASSERT, because the code below reads either the error or the writer
    // depending on the outcome.
    ASSERT_EQ(writer.has_value(), !c.error) << c.rate << " " << c.capacity;
    if (c.error) {
      EXPECT_EQ(writer.error(), *c.error);
      continue;
    }
    sy::PerformanceRecorderReader reader(writer->shared());
    EXPECT_EQ(reader.capacity(), c.slots) << c.capacity;
    EXPECT_EQ(reader.sample_rate(), c.rate);
  }
  EXPECT_EQ(sy::text(E::SampleRate), "recording sample rate must be8..=384kHz");
  EXPECT_EQ(sy::text(E::Capacity), "recording capacity exceeds16384 commands");
}

// Each case gets a fresh recorder with two slots that expects host frame 100 next. The whole flag
// word is compared, so a case also fails when it sets a flag it should not.
TEST(PerformanceRecorder, EachFlagInItsCase) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. The reader is passed
    // as an optional so that a case can destroy it.
    void (*act)(sy::PerformanceRecorder&, std::optional<sy::PerformanceRecorderReader>&);
    std::uint32_t flags;
  };
  const Case cases[] = {
      {"clean take",
       [](sy::PerformanceRecorder& w, auto&) {
         // Equal frames are in order, two commands fit the two slots, and the 64-frame call starts
         // at the expected frame 100, so no flag is due.
         w.record_command(100, gain(1));
         w.record_command(100, gain(2));
         w.account_clock(100, 64);
       },
       0},
      {"full ring drops",
       [](sy::PerformanceRecorder& w, auto&) {
         // The first two commands fill the ring and the third has no slot.
         for (int i = 0; i < 3; ++i) w.record_command(100, gain(1));
       },
       flag::kDropped},
      {"boundary", [](sy::PerformanceRecorder& w, auto&) { w.record_boundary(); }, flag::kReplacement},
      {"frame before the last recorded",
       [](sy::PerformanceRecorder& w, auto&) {
         // 120 lies after the expected frame 100, so only the comparison with the last recorded
         // frame, 150, can raise the gap.
         w.record_command(150, gain(1));
         w.record_command(120, gain(1));
       },
       flag::kGap},
      {"frame before the expected frame",
       [](sy::PerformanceRecorder& w, auto&) { w.record_command(99, gain(1)); }, flag::kGap},
      {"offset overflow",
       [](sy::PerformanceRecorder& w, auto&) {
         // The largest 64-bit frame plus an offset of 1 would wrap to 0, so the sum must be
         // checked before it is used as a host frame.
         w.record_at_offset(std::numeric_limits<std::uint64_t>::max(), 1, gain(1));
       },
       flag::kGap},
      {"call starts elsewhere than expected",
       [](sy::PerformanceRecorder& w, auto&) { w.account_clock(101, 10); }, flag::kGap},
      {"call ends before the last recorded frame",
       [](sy::PerformanceRecorder& w, auto&) {
         // The call covers 100 to 164, but a command was already recorded at 300, beyond its end.
         w.record_command(300, gain(1));
         w.account_clock(100, 64);
       },
       flag::kGap},
      {"offered count exhausted",
       [](sy::PerformanceRecorder& w, auto&) {
         // With the counter at its maximum, one more offer would wrap it to 0 and sequence numbers
         // would repeat.
         w.preset_offered_for_test(std::numeric_limits<std::uint64_t>::max());
         w.record_command(100, gain(1));
       },
       flag::kOfferedExhausted},
      {"reader gone",
       [](sy::PerformanceRecorder& w, std::optional<sy::PerformanceRecorderReader>& r) {
         r.reset();
         w.record_command(100, gain(1));
       },
       flag::kNoReader},
      {"refused call", [](sy::PerformanceRecorder& w, auto&) { w.account_refusal(100); }, flag::kRefused},
      {"replacement event without capture",
       [](sy::PerformanceRecorder& w, auto&) { w.record_replacement(100, sy::ReplacementEvent{22, false, 0, 0}); },
       flag::kReplacement | flag::kRefused},
  };
  for (const Case& c : cases) {
    auto writer = sy::PerformanceRecorder::create(48000, 2, 100);
    ASSERT_TRUE(writer);
    std::optional<sy::PerformanceRecorderReader> reader(std::in_place, writer->shared());
    // This handle lets the flags be read even after a case has destroyed the reader.
    auto shared = writer->shared();
    c.act(*writer, reader);
    EXPECT_EQ(shared->flags.load(), c.flags) << c.name;
  }
}

// offered counts each attempt and pushed only those that reached the ring. Three commands into two
// slots give 3 and 2, and the stored sequence numbers are 0 and 1.
TEST(PerformanceRecorder, CountsWhatWasOfferedAndWhatWasPushed) {
  auto created = sy::PerformanceRecorder::create(48000, 2, 0);
  ASSERT_TRUE(created);
  std::optional<sy::PerformanceRecorder> writer(std::move(*created));
  std::optional<sy::PerformanceRecorderReader> reader(std::in_place, writer->shared());
  for (int i = 0; i < 3; ++i) writer->record_command(0, gain(static_cast<float>(i)));
  EXPECT_EQ(reader->offered(), 3u);
  EXPECT_EQ(reader->pushed(), 2u);
  auto records = drain(*reader);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].sequence, 1u);
  // Gone reader: still offered, never pushed.
  auto shared = writer->shared();
  // The ring was just drained and has room, so the missing reader is the only reason this push can
  // fail.
  reader.reset();
  writer->record_command(0, gain(1));
  EXPECT_EQ(shared->offered.load(), 4u);
  EXPECT_EQ(shared->pushed.load(), 2u);
  EXPECT_NE(shared->flags.load() & flag::kNoReader, 0u);
  // Destroying the writer is what marks the recording closed. The shared state outlives it, so the
  // mark can still be read.
  writer.reset();
  EXPECT_EQ(shared->writer_closed.load(), 1u);
}

// Covers two routes: commands sent to the output, which take effect at the start of the next
// block, and scheduled events, which carry an offset inside the block. Each route has its own
// recorder.
TEST(PerformanceRecorder, RecordsRingAndScheduledCommandsInApplicationOrder) {
  OutputRig rig(with_recorder(0));
  ASSERT_TRUE(rig.parts);
  auto& reader = *rig.output().recorder();
  Block block;
  // Both commands are sent before the first block and so share host frame 0. The third is sent
  // after 512 frames and is stamped 512.
  ASSERT_TRUE(rig.output().try_send(note_on(60)));
  ASSERT_TRUE(rig.output().try_send(gain(0.5f)));
  block.render(rig.feed());
  ASSERT_TRUE(rig.output().try_send(gain(0.25f)));
  block.render(rig.feed(), 256);

  // Scheduled events go through the render loop, at the block's base frame
  // plus their offset; the block end applies the rest at the full length.
  auto& engine = rig.renderer().engine();
  // The start frame continues the rig's clock after blocks of 512 and 256 frames.
  auto writer = sy::PerformanceRecorder::create(48000, 16, 768);
  ASSERT_TRUE(writer);
  sy::PerformanceRecorderReader loop_reader(writer->shared());
  const sy::BlockRecorder at{&*writer, 768};
  // Offset 64 equals the block length, so this event lies on the end boundary and not inside the
  // block. It must still be applied and recorded.
  const sy::ScheduledEvent events[] = {{gain(0.1f), 0}, {gain(0.2f), 10}, {gain(0.3f), 64}};
  std::vector<float> l(64), r(64);
  {
    // The counter lives in its own scope so that the vectors allocated while draining are not
    // counted.
    corvina::testing::AudioPathCounter counter;
    ASSERT_EQ(engine.render_block(l, r, events, &at).kind, sy::RenderOutcome::Kind::Completed);
    EXPECT_TRUE(counter.clean()) << counter.describe();
  }

  auto records = drain(reader);
  // Only the three sent commands appear here. The direct render_block call reported to the
  // recorder it was given and not to the rig's.
  ASSERT_EQ(records.size(), 3u);
  const std::uint64_t frames[] = {0, 0, 512};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].host_frame, frames[i]) << i;
    EXPECT_EQ(records[i].sequence, i);
  }
  EXPECT_EQ(records[0].command.kind, static_cast<std::uint32_t>(sy::EngineCommandKind::TrackEvent));
  EXPECT_EQ(reader.flags(), 0u);
  EXPECT_EQ(reader.expected_host_frame(), 768u);
  EXPECT_EQ(reader.start_frame(), 0u);

  auto loop_records = drain(loop_reader);
  ASSERT_EQ(loop_records.size(), 3u);
  // Base frame 768 plus offsets 0, 10 and 64.
  const std::uint64_t loop_frames[] = {768, 778, 832};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(loop_records[i].host_frame, loop_frames[i]) << i;
}

TEST(PerformanceRecorder, InstalledLaterStartsAtTheHostClockAndReplacesTheEarlierWriter) {
  OutputRig rig;
  Block block;
  block.render(rig.feed());
  // One block of 512 frames has already been rendered, so the recording starts at 512 instead of
  // 0.
  auto first = rig.renderer().install_performance_recorder(48000, 8);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->start_frame(), 512u);
  auto second = rig.renderer().install_performance_recorder(48000, 8);
  ASSERT_TRUE(second);
  // Installing the second recorder closes the first one's writer, which tells its reader that
  // nothing more will come.
  EXPECT_TRUE(first->writer_closed());
  EXPECT_FALSE(second->writer_closed());
  block.render(rig.feed());
  // The new recorder started at 512 and has accounted for one more block of 512. The empty flags
  // show that joining late is not treated as a gap.
  EXPECT_EQ(second->expected_host_frame(), 1024u);
  EXPECT_EQ(second->flags(), 0u);
  EXPECT_EQ(rig.renderer().install_performance_recorder(48000, 16385).error(),
            sy::PerformanceRecordingError::Capacity);
}

TEST(PerformanceRecorder, NoteListBatchIsFlagged) {
  OutputRig rig(with_recorder(8));
  Block block;
  auto batch = std::make_unique<sy::NoteListBatch>();
  // An entry with an empty note list is enough: the flag marks that a batch was applied, not that
  // it held notes.
  batch->entries.push_back({0, std::vector<sy::ScheduledNote>{}});
  rig.output().note_lists().stage(std::move(batch));
  block.render(rig.feed());
  EXPECT_EQ(rig.output().recorder()->flags(), flag::kNoteListBatch);
}

// Ten commands reach the renderer, but the recorder has two slots and no one drains it while
// rendering. Eight are dropped, and the clock still advances over both blocks to 1024.
TEST(PerformanceRecorder, FullRingIsCountedAndNeverBlocksTheRenderer) {
  OutputRig rig(with_recorder(2));
  auto& reader = *rig.output().recorder();
  Block block;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(rig.output().try_send(gain(1.0f)));
  {
    corvina::testing::AudioPathCounter counter;
    // Rendering runs inside the counter, so the path that drops records must also be free of the
    // operations it counts.
    block.render(rig.feed());
    block.render(rig.feed());
    EXPECT_TRUE(counter.clean()) << counter.describe();
  }
  EXPECT_EQ(reader.offered(), 10u);
  EXPECT_EQ(reader.pushed(), 2u);
  EXPECT_EQ(reader.flags(), flag::kDropped);
  EXPECT_EQ(reader.expected_host_frame(), 1024u);
  EXPECT_EQ(drain(reader).size(), 2u);
}

// Runs the writer and reader at the same time with a ring far smaller than the number of offers,
// so drops may happen. Which records are lost depends on timing, so only order and consistency are
// checked.
TEST(PerformanceRecorderThreads, ReaderSeesEveryPushedRecordInOrder) {
  auto writer = sy::PerformanceRecorder::create(48000, 64, 0);
  ASSERT_TRUE(writer);
  sy::PerformanceRecorderReader reader(writer->shared());
  constexpr std::uint64_t kOffers = 20000;
  std::thread audio([&] {
    // The loop index is used as the host frame and also equals the sequence number, so the two
    // must still agree in every record when others were dropped.
    for (std::uint64_t i = 0; i < kOffers; ++i) writer->record_command(i, gain(static_cast<float>(i % 7)));
  });
  std::vector<sy::RecorderRecord> got;
  std::vector<sy::RecorderRecord> batch(32);
  std::uint64_t pushed_seen = 0;
  for (;;) {
    // The reader takes at most 32 records per call, half the ring, so a full ring needs more than
    // one call to empty.
    const std::size_t n = reader.drain(batch);
    got.insert(got.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
    // An empty drain alone does not mean the end. A record can arrive between the drain and the
    // counter reads, in which case pushed exceeds what was collected and the loop goes round
    // again.
    if (n == 0 && reader.offered() == kOffers) {
      pushed_seen = reader.pushed();
      if (got.size() == pushed_seen) break;
    }
  }
  audio.join();
  ASSERT_EQ(got.size(), pushed_seen);
  for (std::size_t i = 1; i < got.size(); ++i) {
    // Strictly rising, not consecutive: a dropped offer uses up its sequence number and leaves a
    // hole.
    ASSERT_LT(got[i - 1].sequence, got[i].sequence);
    ASSERT_EQ(got[i].host_frame, got[i].sequence);
  }
  // Records are missing exactly when the dropped flag is set. The join above ensures that the
  // writer has finished before the flags are read.
  EXPECT_EQ(got.size() < kOffers, (reader.flags() & flag::kDropped) != 0);
}

TEST(ReplacementRecording, CreationChecksRateThenLimits) {
  using K = sy::ReplacementRecordingError::Kind;
  struct Case {
    std::uint32_t rate;
    std::uint64_t snapshots, bytes;
    std::optional<K> error;
    const char* text;
  };
  // The first case breaks the rate and both limits and must report the rate. Accepted are 1 to
  // 1,000,000 snapshots and 1 to 268435456 bytes, which is 256 MiB; one above either limit, or
  // zero, counts as exhausted.
  const Case cases[] = {
      {7999, 0, 0, K::Recording, "recording sample rate must be8..=384kHz"},
      {384001, 1, 1, K::Recording, "recording sample rate must be8..=384kHz"},
      {8000, 1000001, 1, K::Exhausted, "replacement snapshot capacity or byte budget is exhausted"},
      {48000, 1, 268435457, K::Exhausted, "replacement snapshot capacity or byte budget is exhausted"},
      {48000, 0, 1, K::Exhausted, "replacement snapshot capacity or byte budget is exhausted"},
      {48000, 1, 0, K::Exhausted, "replacement snapshot capacity or byte budget is exhausted"},
      {8000, 1000000, 268435456, {}, ""},
      {384000, 1, 1, {}, ""},
  };
  for (const Case& c : cases) {
    auto r = sy::ReplacementRecording::create(c.rate, c.snapshots, c.bytes);
    ASSERT_EQ(r.has_value(), !c.error) << c.rate << " " << c.snapshots << " " << c.bytes;
    if (c.error) {
      EXPECT_EQ(r.error().kind, *c.error);
      EXPECT_EQ(r.error().text(), c.text);
    } else {
      EXPECT_EQ((*r)->used(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    }
  }
}

TEST(ReplacementRecording, ErrorTexts) {
  using K = sy::ReplacementRecordingError::Kind;
  // The first three kinds have a fixed text. Scene, EffectGraph and Replacement return the message
  // they carry, and Recording returns the text of the nested recorder error.
  const std::pair<sy::ReplacementRecordingError, const char*> cases[] = {
      {{K::Exhausted, {}, {}}, "replacement snapshot capacity or byte budget is exhausted"},
      {{K::IdentitiesExhausted, {}, {}}, "replacement recording identities are exhausted"},
      {{K::RateMismatch, {}, {}}, "replacement recording sample rate differs from the prepared engine"},
      {{K::Scene, {}, "scene text"}, "scene text"},
      {{K::EffectGraph, {}, "graph text"}, "graph text"},
      {{K::Recording, sy::PerformanceRecordingError::Capacity, {}}, "recording capacity exceeds16384 commands"},
      {{K::Replacement, {}, "track 3 does not exist"}, "track 3 does not exist"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

// Recordings and capture queues draw from the same counter, so the three objects created here get
// n, n + 1 and n + 2. Another taker running between these calls would break the exact differences.
TEST(ReplacementRecording, IdentitiesComeFromOneProcessWideCounter) {
  auto a = sy::ReplacementRecording::create(48000, 1, 1);
  auto queue = sy::make_capture_queue(*a, 0);
  auto b = sy::ReplacementRecording::create(48000, 1, 1);
  ASSERT_TRUE(a && queue && b);
  EXPECT_EQ(queue->reader.identity(), (*a)->identity() + 1);
  EXPECT_EQ((*b)->identity(), (*a)->identity() + 2);

  // Concurrent takers never share a value.
  std::vector<std::uint64_t> got[2];
  // Each thread appends only to its own vector, so the vectors need no lock. They are merged after
  // the join.
  std::thread t([&] {
    for (int i = 0; i < 1000; ++i) got[0].push_back(*sy::take_recording_identity());
  });
  for (int i = 0; i < 1000; ++i) got[1].push_back(*sy::take_recording_identity());
  t.join();
  std::vector<std::uint64_t> all = got[0];
  all.insert(all.end(), got[1].begin(), got[1].end());
  // Sorting brings equal values next to each other, which adjacent_find needs to detect a
  // duplicate.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

// The rounding and the upper limit match those of the performance recorder: 0 gives 4096, 1 gives
// 2, and 16385 is refused.
TEST(CaptureQueue, CapacitiesRoundUpAndAreBounded) {
  auto recording = sy::ReplacementRecording::create(48000, 1, 1);
  ASSERT_TRUE(recording);
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 4096}, {1, 2}, {3, 4}, {16384, 16384}};
  for (const auto& [asked, slots] : cases) {
    auto q = sy::make_capture_queue(*recording, asked);
    ASSERT_TRUE(q) << asked;
    EXPECT_EQ(q->reader.capacity(), slots) << asked;
  }
  EXPECT_EQ(sy::make_capture_queue(*recording, 16385).error(), sy::capture_failure::kCapacity);
}

// push returns 0 on success or the flag that names the reason for the loss. Its arguments are the
// host frame, the count, the recording identity and the payload, as the drained record shows.
TEST(CaptureQueue, PushReportsWhyAnEventWasLost) {
  auto recording = sy::ReplacementRecording::create(48000, 1, 1);
  ASSERT_TRUE(recording);
  const std::uint64_t id = (*recording)->identity();
  auto q = sy::make_capture_queue(*recording, 2);
  ASSERT_TRUE(q);
  auto& w = *q->writer;

  // A foreign identity is refused before anything is counted, so attempts stays at 0.
  EXPECT_EQ(w.push(10, 1, id + 1000, 7), flag::kRefused) << "another recording's identity";
  EXPECT_EQ(q->reader.attempts(), 0u);
  EXPECT_EQ(w.push(10, 1, id, 7), 0u);
  EXPECT_EQ(w.push(11, 2, id, 8), 0u);
  // The third event finds both slots taken. It raises attempts to 3 while pushes stays at 2.
  EXPECT_EQ(w.push(12, 3, id, 9), flag::kDropped) << "full";
  EXPECT_EQ(q->reader.attempts(), 3u);
  EXPECT_EQ(q->reader.pushes(), 2u);
  std::vector<sy::CaptureRecord> out(4);
  ASSERT_EQ(q->reader.drain(out), 2u);
  EXPECT_EQ(out[1].recording, id);
  EXPECT_EQ(out[1].payload, 8u);
  EXPECT_EQ(out[1].host_frame, 11u);
  // Attempts are numbered from 0, so the second accepted event carries 1, while count is the 2
  // that was passed in.
  EXPECT_EQ(out[1].attempt, 1u);
  EXPECT_EQ(out[1].count, 2u);

  // At the maximum the push is refused instead of wrapping the counter. The counter is then set
  // back to 3, its value after the three real attempts, so that the checks below can expect 4.
  w.preset_attempts_for_test(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(w.push(13, 4, id, 0), flag::kOfferedExhausted);
  w.preset_attempts_for_test(3);

  auto state = w.state();
  { sy::CaptureQueueReader gone = std::move(q->reader); }
  // The queue was drained earlier, so this refusal comes from the destroyed reader and not from a
  // full ring.
  EXPECT_EQ(w.push(14, 5, id, 0), flag::kNoReader) << "reader gone";
  EXPECT_EQ(state->attempts.load(), 4u) << "the attempt still counts";
  EXPECT_EQ(state->pushes.load(), 2u);
}

TEST(ReplacementRecording, InstallNeedsARecorderAndFeedsItsCaptureQueue) {
  OutputRig bare;
  // The rig was built without a recorder, and this is reported with the same kind as a differing
  // sample rate.
  EXPECT_EQ(bare.renderer().install_replacement_recording(1, 1, 8).error().kind,
            sy::ReplacementRecordingError::Kind::RateMismatch);

  struct Case {
    std::uint64_t snapshots, bytes, commands;
    const char* text;
  };
  // The first two cases break the snapshot and byte limits. The third has a valid recording, but
  // asks for one command more than the queue maximum.
  const Case refused[] = {
      {0, 1, 8, "replacement snapshot capacity or byte budget is exhausted"},
      {1, 268435457, 8, "replacement snapshot capacity or byte budget is exhausted"},
      {1, 1, 16385, "recording capacity exceeds16384 commands"},
  };
  for (const Case& c : refused) {
    sy::OutputOptions o = with_recorder(8);
    o.replacement_recording = sy::ReplacementRecordingOptions{c.snapshots, c.bytes, c.commands};
    sy::testing_support::TestTracks tracks;
    sy::TrackSetSpec set;
    set.tracks.push_back(tracks.track());
    // The limits are checked while the output is built, so a bad option yields an error instead of
    // an output without capture.
    auto built = sy::build_engine_output(sy::SynthEngine::ordinary(set, 48000.0f), o);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().text, c.text);
  }

  sy::OutputOptions o = with_recorder(8);
  o.replacement_recording = sy::ReplacementRecordingOptions{4, 1024, 8};
  OutputRig rig(o);
  ASSERT_TRUE(rig.parts);
  auto& replacement = *rig.output().replacement_recording();
  EXPECT_EQ(replacement.recording->sample_rate(), 48000u);
  EXPECT_EQ(replacement.queue.capacity(), 8u);
  // The queue refers to the same recording object that the output exposes, so events and snapshots
  // belong to one identity.
  EXPECT_EQ(replacement.queue.recording(), replacement.recording);
  EXPECT_TRUE(rig.renderer().recorder()->has_replacement_recording());
  // With a recording attached, a member boundary that was not preceded by a
  // recorded replacement cannot be reproduced.
  auto created = sy::PerformanceRecorder::create(48000, 8, 0);
  ASSERT_TRUE(created);
  std::optional<sy::PerformanceRecorder> writer(std::move(*created));
  auto queue = sy::make_capture_queue(replacement.recording, 4);
  ASSERT_TRUE(queue);
  // The queue's writing half moves into the recorder, while the test keeps the reading half to see
  // what arrives.
  writer->attach_replacement_recording(replacement.recording, std::move(queue->writer));
  writer->record_boundary();
  EXPECT_EQ(writer->shared()->flags.load(), flag::kReplacement | flag::kRefused);
  // A captured event reaches the queue with the writer's offered count.
  writer->record_command(5, gain(1));
  writer->record_handoff(9, 42);
  std::vector<sy::CaptureRecord> out(4);
  ASSERT_EQ(queue->reader.drain(out), 1u);
  EXPECT_EQ(out[0].payload, 42u);
  EXPECT_EQ(out[0].host_frame, 9u);
  EXPECT_EQ(out[0].count, 1u);
  // state() reads 1 after the recorded events and returns to 0 once account_clock has closed the
  // call.
  EXPECT_EQ(writer->state(), 1u);
  writer->account_clock(0, 16);
  EXPECT_EQ(writer->state(), 0u);
  // Dropping the writer closes the capture queue too.
  writer.reset();
  EXPECT_TRUE(queue->reader.writer_closed());
}

// A committed replacement reaches the replacement recording when its group
// names a recording owner; without one it cannot be captured (flag 64).
TEST(ReplacementRecording, CommittedGroupWithAnOwnerIsCapturedAndOneWithoutIsFlagged) {
  // Both passes run the same replacement and differ only in the recording owner, so any difference
  // in the flags or the queue comes from that.
  for (const bool owned : {true, false}) {
    sy::testing_support::TestTracks tracks;
    sy::TrackSetSpec set;
    set.tracks.push_back(tracks.track());
    auto engine = sy::TrackReplacement::setup(sy::SynthEngine::ordinary(set, 48000.0f), 2, 0.0f);
    ASSERT_TRUE(engine);
    sy::OutputOptions o = with_recorder(8);
    o.replacement_recording = sy::ReplacementRecordingOptions{4, 1024, 8};
    auto built = sy::build_engine_output(std::move(*engine), o);
    ASSERT_TRUE(built) << built.error().text;
    auto& replacement = *built->output.replacement_recording();
    sy::ReplacementHandle handle = *built->feed.renderer()->engine().replacement_handle();

    auto group = std::make_unique<sy::ReplacementGroup>();
    sy::ReplacementMember& m = group->members.emplace_back();
    m.instrument = std::make_unique<sy::testing_support::TestInstrument>(48000.0f);
    m.alignment = std::move(*sy::AlignmentDelay::make(0.0f, handle.setup->aligned_latency, nullptr));
    m.engine = handle.setup.get();
    if (owned) {
      // The upper 64 bits hold the recording's identity and the lower 64 bits the value 55, which
      // comes back as the payload of the captured record.
      const unsigned __int128 identity =
          (static_cast<unsigned __int128>(replacement.recording->identity()) << 64) | 55u;
      group->recording_owner = sy::RecordingOwner{replacement.recording, 3, identity, false};
    }
    // The group is built and published before the counter starts, so the counted scope covers only
    // the block that commits it.
    handle.publish(std::move(group));
    Block block;
    {
      corvina::testing::AudioPathCounter counter;
      block.render(built->feed);
      EXPECT_TRUE(counter.clean()) << counter.describe();
    }
    // The track moves to generation 1 in both passes: a replacement that cannot be captured still
    // takes effect and only the recording is marked.
    EXPECT_EQ(built->feed.renderer()->engine().tracks()[0].generation, 1u);
    std::vector<sy::CaptureRecord> out(4);
    const std::uint32_t flags = built->output.recorder()->flags();
    EXPECT_TRUE(flags & flag::kReplacement);
    if (owned) {
      ASSERT_EQ(replacement.queue.drain(out), 1u);
      EXPECT_EQ(out[0].payload, 55u);
      EXPECT_EQ(flags & flag::kRefused, 0u);
    } else {
      // Without an owner nothing is queued, and kRefused beside kReplacement tells the reader that
      // the log lacks what it needs to reproduce the change.
      EXPECT_EQ(replacement.queue.drain(out), 0u);
      EXPECT_TRUE(flags & flag::kRefused);
    }
  }
}
