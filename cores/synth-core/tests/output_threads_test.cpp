/*
 * Runs the output with real threads: first a simulated device thread that pulls audio while the
 * test thread sends commands, then render-ahead, where a worker fills a ring that the callback
 * reads. The two sides meet only in atomics, the command ring and the render-ahead state, so most
 * checks wait for a counter to move and give up at a deadline. Exact figures are asserted where
 * the order of events fixes them, and bounds are used where a loaded machine may change them.
 * Replacing the feed ends the worker, and the state is then read once more.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "support/output_fixture.hpp"
#include "synth/engine/performance_recorder.hpp"

namespace sy = corvina::synth;
using sy::testing_support::OutputRig;
using namespace std::chrono_literals;

namespace {

bool audible(std::span<const float> s) {
  return std::any_of(s.begin(), s.end(), [](float v) { return v != 0.0f; });
}

// A simulated device thread: pulls 512-frame chunks through the feed, a
// little faster than real time, and notes per call whether it sounded.
struct DeviceThread {
  // Held by reference, so the feed must outlive the thread.
  sy::OutputFeed& feed;
  std::atomic<bool> stop{false};
  // Raised before the render begins. A value read after a push is therefore the index of a call
  // that had not started by then.
  std::atomic<std::uint64_t> calls_started{0};
  // Allocated up front at a fixed size, because growing it on the device thread would show up in
  // the allocation counter. Calls past the end are still rendered but not recorded.
  std::vector<std::uint8_t> sounded = std::vector<std::uint8_t>(100000, 0);
  // Stored with release after the other results of a call, so a reader that sees the count with
  // acquire also sees the matching entry in sounded.
  std::atomic<std::uint64_t> calls_done{0};
  // Calls that took longer than a 512-frame period as seen from outside:
  // only these may count as overruns (a loaded machine can preempt a call).
  std::uint64_t slow_calls = 0;
  // A plain bool, written when the thread ends; it may be read only after finish has joined the
  // thread.
  bool clean = true;
  std::thread thread;

  explicit DeviceThread(sy::OutputFeed& f) : feed(f) {
    // The thread starts in the constructor's body, when all members are initialised. Starting it
    // from the initialiser list could let it run before later members exist.
    thread = std::thread([this] {
      std::vector<float> left(512), right(512);
      // Created after the two buffers, so their allocations are not counted.
      corvina::testing::AudioPathCounter counter;
      while (!stop.load(std::memory_order_acquire)) {
        const std::uint64_t call = calls_started.fetch_add(1, std::memory_order_acq_rel);
        const auto t0 = std::chrono::steady_clock::now();
        sy::output_render_entry(feed, left, right);
        // Measured around the whole entry call, so it includes the time the renderer measures
        // inside. That makes slow_calls an upper limit for the overruns.
        if (std::chrono::steady_clock::now() - t0 > 10667us) ++slow_calls;
        if (call < sounded.size()) sounded[call] = audible(left) ? 1 : 0;
        calls_done.store(call + 1, std::memory_order_release);
        std::this_thread::sleep_for(1ms);
      }
      clean = counter.clean();
    });
  }
  // Counts finished calls, so waiting for 3 returns once calls 0, 1 and 2 are done. After 30
  // seconds it returns anyway, and the checks that follow have to notice.
  void wait_for_call(std::uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (calls_done.load(std::memory_order_acquire) < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200us);
    }
  }
  // Must run before the object is destroyed, since destroying a std::thread that is still joinable
  // ends the program.
  void finish() {
    stop = true;
    thread.join();
  }
};

}  // namespace

TEST(OutputThreads, NotesPushedFromTheControlThreadSoundInTheNextCall) {
  OutputRig rig;
  DeviceThread device(rig.feed());
  // Lets some calls pass before the note, so there are silent entries to compare with.
  device.wait_for_call(3);

  // A full ring refuses the command, so the push is repeated while the device thread empties it,
  // for at most 10 seconds.
  auto send = [&](const sy::EngineCommand& c) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!rig.output().try_send(c) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  };
  send(sy::EngineCommand::track_event(0, sy::TrackEvent::note_on(69, 0.0f, 0.8f)));
  // Every call started from here on began after the push.
  const std::uint64_t first_after_on = device.calls_started.load(std::memory_order_acquire);
  // Waits until calls up to first_after_on + 3 are finished, so the entry checked later has been
  // written.
  device.wait_for_call(first_after_on + 4);
  send(sy::EngineCommand::track_event(0, sy::TrackEvent::note_off(69)));
  const std::uint64_t first_after_off = device.calls_started.load(std::memory_order_acquire);
  device.wait_for_call(first_after_off + 4);
  device.finish();

  EXPECT_TRUE(device.clean) << "the device thread allocated or locked";
  // Entries beyond the recorded range would be out of bounds, so this comes before the indexing
  // below.
  ASSERT_LT(first_after_off + 4, device.sounded.size());
  EXPECT_TRUE(device.sounded[first_after_on]) << "the tone starts in the first call after the push";
  // The call just before first_after_on may have overlapped the push and may sound or not. The
  // loop therefore stops one entry earlier.
  for (std::uint64_t c = 0; c + 1 < first_after_on; ++c) EXPECT_FALSE(device.sounded[c]) << c;
  // The test instrument ends a voice at once on note-off.
  EXPECT_FALSE(device.sounded[first_after_off + 1]);

  const auto& t = rig.output().telemetry();
  // Read after the join, so both totals are final and have to agree exactly.
  EXPECT_EQ(t.rendered_blocks(), device.calls_done.load());
  EXPECT_EQ(t.block_period_micros.load(), 10667u);
  EXPECT_LE(t.overrun_callbacks(), device.slow_calls) << "a fast instrument causes no overrun";
  EXPECT_FALSE(rig.output().source_status().has_value());
}

TEST(OutputThreads, SlowInstrumentMakesTheOverrunCounterGrow) {
  // 15 ms per call is longer than the 10.67 ms that 512 frames last, so each call the device made
  // must be counted.
  OutputRig rig({}, sy::testing_support::slow_track(15ms));
  DeviceThread device(rig.feed());
  device.wait_for_call(4);
  device.finish();
  const auto& t = rig.output().telemetry();
  EXPECT_EQ(t.overrun_callbacks(), device.calls_done.load());
  EXPECT_GE(t.last_call_micros.load(), 15000u);
}

namespace {

// A track that plays a scheduled note from the start, so that direct and
// render-ahead output can be compared sample for sample.
sy::TrackSetSpec scheduled_tone(sy::testing_support::TestTracks& tracks) {
  sy::TrackSetSpec track_set;
  track_set.sequence = sy::SequenceCommand::start();
  auto track = tracks.track(sy::testing_support::sine_options());
  // The note starts at frame 100, inside the first block, so the comparison covers silence, the
  // onset and the tone.
  track.notes = std::vector<sy::ScheduledNote>{{100, 3000, 0.0f, 0.7f, 69}};
  track_set.tracks.push_back(std::move(track));
  return track_set;
}

}  // namespace

TEST(RenderAhead, FeedsTheCallbackTheSameFramesAsDirectRendering) {
  constexpr std::size_t total = 4096;
  std::vector<float> direct_l(total), direct_r(total);
  {
    // The direct render is the reference. It has its own tracks and engine, so nothing carries
    // over into the render-ahead run.
    sy::testing_support::TestTracks tracks;
    auto parts = sy::build_engine_output(sy::SynthEngine::ordinary(scheduled_tone(tracks), 48000.0f), {});
    ASSERT_TRUE(parts.has_value());
    for (std::size_t at = 0; at < total; at += 512) {
      sy::output_render_entry(parts->feed, std::span<float>(direct_l).subspan(at, 512),
                              std::span<float>(direct_r).subspan(at, 512));
    }
  }
  sy::testing_support::TestTracks tracks;
  auto parts = sy::build_engine_output(sy::SynthEngine::ordinary(scheduled_tone(tracks), 48000.0f),
                                       sy::testing_support::with_render_ahead(256, 4));
  ASSERT_TRUE(parts.has_value()) << parts.error().text;
  auto state = parts->output.render_ahead();
  ASSERT_TRUE(state);
  // 4 blocks of 256 frames make 1024, and the ring is filled once before the feed is handed out.
  EXPECT_EQ(state->ring->capacity(), 1024u);
  EXPECT_GE(state->produced.load(), 1024u) << "the feed is handed out once 1024 frames are ready";
  EXPECT_EQ(state->current_status(), sy::RenderAheadStatus::Prepared);

  std::vector<float> ahead_l(total), ahead_r(total);
  // The callback reads 128 frames at a time while the worker renders 256, so equal output also
  // shows that the result does not depend on the size of the slices.
  for (std::size_t at = 0; at < total; at += 128) {
    // Wait (off the callback) until the worker is ahead again, so that no
    // chunk comes up short on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Reading up to at + 128 needs that many produced frames: the last step, at 3968, waits for
    // 4096.
    while (state->produced.load() < at + 128 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100us);
    }
    corvina::testing::AudioPathCounter counter;
    sy::output_render_entry(parts->feed, std::span<float>(ahead_l).subspan(at, 128),
                            std::span<float>(ahead_r).subspan(at, 128));
    EXPECT_TRUE(counter.clean()) << counter.describe();
  }
  // Compared exactly, without a tolerance, since both runs render the same frames of the same
  // sequence.
  EXPECT_EQ(ahead_l, direct_l);
  EXPECT_EQ(ahead_r, direct_r);
  EXPECT_TRUE(audible(ahead_l));
  EXPECT_EQ(state->missing_frames.load(), 0u);

  parts->feed = sy::OutputFeed(sy::OutputFeed::Direct{});  // drops the render-ahead feed
  // A stop on request is a normal end, so the source status stays empty although the worker is
  // gone.
  EXPECT_EQ(state->current_status(), sy::RenderAheadStatus::Stopped);
  EXPECT_FALSE(parts->output.source_status().has_value());
}

TEST(RenderAhead, LongSliceLeavesTheMissingTailSilentAndCountsIt) {
  sy::testing_support::TestTracks tracks;
  auto parts = sy::build_engine_output(sy::SynthEngine::ordinary(scheduled_tone(tracks), 48000.0f),
                                       sy::testing_support::with_render_ahead(64, 2));
  ASSERT_TRUE(parts.has_value());
  auto state = parts->output.render_ahead();
  std::vector<float> left(4096, 9.0f), right(4096, 9.0f);
  sy::output_render_entry(parts->feed, left, right);
  // At most 128 frames were ahead: the rest of the 4096 stays silent.
  EXPECT_GE(state->missing_frames.load(), 4096u - 256u);
  EXPECT_EQ(state->underrun_calls.load(), 1u);
  EXPECT_EQ(state->consumer_position.load(), 4096u) << "the position advances by the whole slice";
  EXPECT_TRUE(std::all_of(left.begin() + 256, left.end(), [](float v) { return v == 0.0f; }));
}

// Frames the callback had to leave silent make the take unfaithful: the
// worker's next render flags the recorder as refused. Without missing frames
// the flag stays clear.
TEST(RenderAhead, MissedFramesFlagTheRecorderAsRefused) {
  for (const bool long_slice : {false, true}) {
    sy::testing_support::TestTracks tracks;
    sy::OutputOptions options = sy::testing_support::with_render_ahead(64, 2);
    options.recorder = sy::RecorderOptions{64};
    auto parts = sy::build_engine_output(sy::SynthEngine::ordinary(scheduled_tone(tracks), 48000.0f), options);
    ASSERT_TRUE(parts.has_value());
    auto state = parts->output.render_ahead();
    const auto& reader = *parts->output.recorder();
    // 4096 frames cannot be met from a ring of 2 x 64 = 128, while a slice of 64 can.
    std::vector<float> left(long_slice ? 4096 : 64), right(left.size());
    sy::output_render_entry(parts->feed, left, right);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The short case makes eight more pulls. The long case goes on until the flag appears or the
    // deadline passes, because the worker sets it at a later render and the pulls make the room
    // for that render.
    for (int i = 0; i < 8 || (long_slice && (reader.flags() & sy::recorder_flag::kRefused) == 0 &&
                              std::chrono::steady_clock::now() < deadline);
         ++i) {
      std::vector<float> l(64), r(64);
      sy::output_render_entry(parts->feed, l, r);
      std::this_thread::sleep_for(2ms);
    }
    const bool refused = (reader.flags() & sy::recorder_flag::kRefused) != 0;
    if (long_slice) {
      EXPECT_GT(state->missing_frames.load(), 0u);
      // Even the short slices can come up short on a loaded machine, so the clear flag is expected
      // only if no frame was missed.
      EXPECT_TRUE(refused);
    } else if (state->missing_frames.load() == 0) {
      EXPECT_FALSE(refused) << "nothing was missed";
    }
  }
}

TEST(RenderAhead, WorkerThatFallsBehindCountsLateFrames) {
  // The worker needs 3 ms for a block of 32 frames that lasts 0.67 ms, so it cannot keep up with
  // the callback.
  auto slow = sy::testing_support::slow_track(3ms);
  sy::TrackSetSpec track_set;
  track_set.tracks.push_back(std::move(slow));
  auto parts = sy::build_engine_output(sy::SynthEngine::ordinary(track_set, 48000.0f),
                                       sy::testing_support::with_render_ahead(32, 2));
  ASSERT_TRUE(parts.has_value()) << parts.error().text;
  auto state = parts->output.render_ahead();
  std::vector<float> left(2048), right(2048);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Each pull moves the callback's position on by 2048 frames although the ring holds 64. What the
  // worker renders for positions already passed counts as late.
  while (state->late_frames.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    sy::output_render_entry(parts->feed, left, right);  // runs far ahead of the worker
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GT(state->late_frames.load(), 0u);
  EXPECT_GT(state->underrun_calls.load(), 0u);
}

TEST(RenderAhead, FailedWorkerIsReportedByTheHandle) {
  sy::testing_support::TestTracks tracks;
  auto parts = sy::build_engine_output(sy::SynthEngine::ordinary(scheduled_tone(tracks), 48000.0f),
                                       sy::testing_support::with_render_ahead(256, 2));
  ASSERT_TRUE(parts.has_value());
  // Writes the failure into the shared state directly, so this test covers the reading side
  // without needing a worker that fails.
  parts->output.render_ahead()->status.store(static_cast<std::uint8_t>(sy::RenderAheadStatus::Failed));
  EXPECT_EQ(parts->output.source_status(), std::optional<std::string_view>("render-ahead source failed"));
}

// An instrument that throws on the worker: before the initial audio is ready
// the start reports it at once (not after the five-second wait), and once
// running the source status turns failed while the callback plays silence.
TEST(RenderAhead, WorkerThatThrowsPublishesItsFailure) {
  // The argument says how many renders succeed before the track throws.
  auto engine = [](std::uint64_t good_renders) {
    sy::TrackSetSpec track_set;
    track_set.tracks.push_back(sy::testing_support::throwing_track(good_renders));
    return sy::SynthEngine::ordinary(track_set, 48000.0f);
  };
  // With 0 good renders the first block fails, so the build itself returns the error and no output
  // is handed out.
  auto at_start = sy::build_engine_output(engine(0), sy::testing_support::with_render_ahead(256, 2));
  ASSERT_FALSE(at_start.has_value());
  EXPECT_EQ(at_start.error().text, "render-ahead source panicked");

  // Two blocks prepare the feed; the worker throws a few blocks later.
  auto parts = sy::build_engine_output(engine(6), sy::testing_support::with_render_ahead(256, 2));
  ASSERT_TRUE(parts.has_value()) << parts.error().text;
  auto state = parts->output.render_ahead();
  // The ring of two blocks is full and has not been read, so the worker has no room to reach the
  // render that throws.
  EXPECT_FALSE(parts->output.source_status().has_value());
  std::vector<float> left(256), right(256);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (state->current_status() != sy::RenderAheadStatus::Failed && std::chrono::steady_clock::now() < deadline) {
    // The pulls are needed for more than time: each frees 256 frames, and without them the worker
    // would not get past the blocks it has prepared.
    sy::output_render_entry(parts->feed, left, right);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(parts->output.source_status(), std::optional<std::string_view>("render-ahead source failed"));
  parts->feed = sy::OutputFeed(sy::OutputFeed::Direct{});  // joins the ended worker
  // Dropping the feed must not replace Failed with Stopped, or the cause would be lost after the
  // shutdown.
  EXPECT_EQ(state->current_status(), sy::RenderAheadStatus::Failed);
}

TEST(RenderAhead, ConfigurationIsCheckedBeforeAnyThreadStarts) {
  struct Case {
    std::uint64_t block_frames, ahead_blocks;
    bool ok;
  };
  // The rows sit on both sides of each limit: 1 x 2 and 4096 x 16 pass, while 0 or 4097 frames and
  // 1 or 17 blocks fail.
  for (const Case c : {Case{0, 4, false}, Case{1, 2, true}, Case{4096, 16, true}, Case{4097, 4, false},
                       Case{256, 1, false}, Case{256, 17, false}}) {
    // The check is called by itself, without an engine, so no worker is involved.
    const auto r = sy::validate_render_ahead({std::nullopt, c.block_frames, c.ahead_blocks});
    EXPECT_EQ(r.has_value(), c.ok) << c.block_frames << " x " << c.ahead_blocks;
    if (!r) {
      EXPECT_EQ(r.error().text(), "render-ahead requires 1..=4096 block frames and 2..=16 ahead blocks");
    }
  }
}

TEST(RenderAhead, CallbackReadsAnchorTheFrameClock) {
  sy::testing_support::TestTracks tracks;
  auto options = sy::testing_support::with_render_ahead(128, 2);
  options.frame_clock = sy::FrameClockBounds{1s, 1s};
  auto parts = sy::build_engine_output(sy::SynthEngine::ordinary(scheduled_tone(tracks), 48000.0f), options);
  ASSERT_TRUE(parts.has_value()) << parts.error().text;
  ASSERT_TRUE(parts->output.frame_clock().has_value());
  // 100 frames per call do not divide evenly into the worker's blocks of 128, so the two positions
  // can be told apart.
  std::vector<float> left(100), right(100);
  sy::output_render_entry(parts->feed, left, right);
  parts->feed.set_driver_estimate(std::chrono::steady_clock::now() + 2ms);
  sy::output_render_entry(parts->feed, left, right);
  auto snap = parts->output.frame_clock()->snapshot();
  ASSERT_TRUE(snap.has_value());
  // The second call starts where the first one ended, at 100, whereas the worker counts in steps
  // of 128.
  EXPECT_EQ(snap->frame_position, 100u) << "the anchor is the callback's position, not the worker's";
  EXPECT_EQ(snap->frames, 100u);
  EXPECT_TRUE(snap->driver_playback_ns.has_value());
  parts->feed = sy::OutputFeed(sy::OutputFeed::Direct{});
  // The reader outlives the feed and reports the lost connection as an error instead of repeating
  // the last snapshot.
  EXPECT_EQ(parts->output.frame_clock()->snapshot().error(), sy::FrameClockError::Disconnected);
}
