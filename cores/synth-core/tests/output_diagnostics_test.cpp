/*
 * Checks two channels that carry information from the render path to a reader. The diagnostics
 * writer turns each submitted outcome into a status word and, for failures, a record in a bounded
 * queue. The observation writer emits probe packets for a selected track at a limited rate. The
 * tests drive the writers directly or through the output rig, then read back what the other side
 * sees.
 */
#include <gtest/gtest.h>

#include "corvina_testing/audio_path_counter.hpp"
#include "support/output_fixture.hpp"
#include "synth/output/render_diagnostics.hpp"

namespace sy = corvina::synth;

namespace {

// The frame count is independent of the kind, so a test can build a completed call that delivered
// less than was requested.
sy::RenderOutcome completed(std::uint64_t frames) {
  sy::RenderOutcome o;
  o.kind = sy::RenderOutcome::Kind::Completed;
  o.completed_frames = frames;
  return o;
}
sy::RenderOutcome stopped(std::uint64_t frames) {
  sy::RenderOutcome o;
  o.kind = sy::RenderOutcome::Kind::Stopped;
  o.completed_frames = frames;
  return o;
}

}  // namespace

// Tries both sides of each limit: 0 and 65 are refused, 1 and 64 accepted.
TEST(RenderDiagnostics, CapacityMustBeOneToSixtyFour) {
  struct Case {
    std::uint64_t capacity;
    bool ok;
  };
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{8, true}, Case{64, true}, Case{65, false}}) {
    auto w = sy::RenderDiagnosticsWriter::open(c.capacity);
    EXPECT_EQ(w.has_value(), c.ok) << c.capacity;
    if (!w) {
      EXPECT_EQ(w.error().text(), "render diagnostics require a capacity in 1..=64");
    }
  }
}

// The lowest bit of the status word says whether the latest counted call failed, and the remaining
// bits count failures. Three failures ending in a failure give 2 * 3 + 1 = 7. The last step shows
// that a stop counts even when no frames were requested.
TEST(RenderDiagnostics, StatusWordFollowsFailuresAndHealthyCalls) {
  auto writer = *sy::RenderDiagnosticsWriter::open(8);
  auto shared = writer.shared();
  EXPECT_EQ(shared->status_word(), 0u);
  struct Step {
    sy::RenderOutcome outcome;
    std::uint64_t requested;
    std::uint64_t status;
  };
  const Step steps[] = {
      {stopped(100), 512, 3},     // first failure: 2n + 1
      {completed(256), 512, 3},   // short but "successful": not healthy, not updated
      {completed(0), 0, 3},       // nothing asked: not updated
      {completed(512), 512, 2},   // healthy after one failure: 2n
      {stopped(0), 512, 5},
      {stopped(0), 0, 7},
  };
  for (const Step& s : steps) {
    writer.submit(0, s.requested, s.outcome);
    EXPECT_EQ(shared->status_word(), s.status);
  }
  EXPECT_TRUE(shared->latest_failed());
  auto first = shared->next_failure();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->failure_sequence, 1u);
  EXPECT_EQ(first->frames_requested, 512u);
  EXPECT_EQ(first->outcome.completed_frames, 100u);
}

// A full queue keeps the oldest records and drops the new one, but the status word still counts
// it: 2 * 9 + 1 = 19.
TEST(RenderDiagnostics, NinthUnreadFailureIsDroppedButStillReported) {
  auto writer = *sy::RenderDiagnosticsWriter::open(8);
  auto shared = writer.shared();
  for (std::uint64_t i = 1; i <= 9; ++i) writer.submit(i * 512, 512, stopped(1));
  EXPECT_EQ(shared->dropped(), 1u);
  EXPECT_EQ(shared->status_word(), 19u);
  std::uint64_t records = 0;
  while (auto r = shared->next_failure()) {
    ++records;
    // Host frames 512 to 4096 must come back in order, which proves that the ninth record was the
    // one lost.
    EXPECT_EQ(r->host_frame, records * 512);
  }
  EXPECT_EQ(records, 8u);
  writer.submit(0, 512, stopped(1));
  EXPECT_EQ(shared->dropped(), 1u) << "room again once the reader has caught up";
  EXPECT_EQ(shared->status_word(), 21u);
}

TEST(RenderDiagnostics, SubmitNeitherAllocatesNorLocks) {
  auto writer = *sy::RenderDiagnosticsWriter::open(4);
  corvina::testing::AudioPathCounter counter;
  // i = 0, 3, 6 and 9 are failures, exactly filling the four slots, and the other six calls are
  // healthy.
  for (int i = 0; i < 10; ++i) writer.submit(0, 512, i % 3 ? completed(512) : stopped(3));
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

TEST(RenderObservation, IntervalAndPolicyChecks) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t packets, interval_us;
    std::optional<sy::ObservationErrorCode> error;
    std::uint64_t interval_frames;
  };
  // The interval is rounded up to whole frames: 44100 Hz over 1000 us is 44.1, giving 45, and
  // 48000 Hz over 1 us is 0.048, giving 1. Accepted limits are 1 to 64 packets and 1 to 1,000,000
  // us.
  const Case cases[] = {
      {48000, 8, 1000, std::nullopt, 48},
      {44100, 8, 1000, std::nullopt, 45},
      {48000, 1, 1, std::nullopt, 1},
      {384000, 64, 1'000'000, std::nullopt, 384000},
      {48000, 0, 1000, sy::ObservationErrorCode::InvalidPolicy, 0},
      {48000, 65, 1000, sy::ObservationErrorCode::InvalidPolicy, 0},
      {48000, 8, 0, sy::ObservationErrorCode::InvalidPolicy, 0},
      {48000, 8, 1'000'001, sy::ObservationErrorCode::InvalidPolicy, 0},
      {7999, 8, 1000, sy::ObservationErrorCode::InvalidRate, 0},
  };
  for (const Case& c : cases) {
    auto w = sy::ObservationWriter::create(c.rate, c.packets, c.interval_us, 0);
    if (c.error) {
      ASSERT_FALSE(w.has_value());
      EXPECT_EQ(w.error().code, *c.error);
    } else {
      ASSERT_TRUE(w.has_value());
      EXPECT_EQ(w->interval_frames(), c.interval_frames) << c.rate << " " << c.interval_us;
    }
  }
}

TEST(RenderObservation, ProbesTheSelectedTrackOncePerInterval) {
  sy::testing_support::OutputRig rig(sy::testing_support::with_observation(16, 10'000));  // 480 frames
  ASSERT_TRUE(rig.output().observation().has_value());
  auto& reader = *rig.output().observation();
  std::vector<float> left(256), right(256);
  sy::output_render_entry(rig.feed(), left, right);
  EXPECT_FALSE(reader.next_packet().has_value()) << "nothing selected yet";
  reader.select({{}, 0, 0, 1});
  // One 256-frame block is shorter than the 480-frame interval and two are longer, so every second
  // block yields a packet, 512 frames apart.
  for (int i = 0; i < 8; ++i) sy::output_render_entry(rig.feed(), left, right);  // host frames 512..2304
  std::vector<std::uint64_t> frames;
  while (auto p = reader.next_packet()) {
    frames.push_back(p->host_frame);
    // The test instrument answers no probes.
    EXPECT_EQ(p->error.code, sy::ObservationErrorCode::Probe);
    EXPECT_EQ(p->sample_rate, 48000u);
  }
  EXPECT_EQ(frames, (std::vector<std::uint64_t>{512, 1024, 1536, 2048}));
  EXPECT_EQ(reader.packet_sequence(), 4u);

  struct Case {
    sy::ObservationProbeRequest request;
    sy::ObservationErrorCode code;
  };
  for (const Case& c : {Case{{{}, 5, 0, 1}, sy::ObservationErrorCode::TrackUnavailable},
                       Case{{{}, 0, 9, 1}, sy::ObservationErrorCode::GraphChanged}}) {
    // The second request is answered one block after the first, so a new selection does not wait
    // for the running interval to end.
    reader.select(c.request);
    sy::output_render_entry(rig.feed(), left, right);
    auto p = reader.next_packet();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->error.code, c.code);
    // Emptying the queue keeps a leftover packet from being taken for the next case's answer.
    while (reader.next_packet()) {
    }
  }
  sy::ObservationError changed;
  changed.code = sy::ObservationErrorCode::GraphChanged;
  changed.first = 7;
  EXPECT_EQ(changed.text(), "audio graph changed to generation 7");
}
