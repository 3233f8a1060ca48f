#include <gtest/gtest.h>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/output/render_diagnostics.hpp"

namespace sy = corvina::synth;

namespace {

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

TEST(RenderDiagnostics, CapacityMustBeOneToSixtyFour) {
  struct Case {
    std::uint64_t capacity;
    bool ok;
  };
  for (const Case c : {Case{0, false}, Case{1, true}, Case{8, true}, Case{64, true}, Case{65, false}}) {
    auto w = sy::RenderDiagnosticsWriter::open(c.capacity);
    EXPECT_EQ(w.has_value(), c.ok) << c.capacity;
    if (!w) {
      EXPECT_EQ(w.error().text(), "render diagnostics require a capacity in 1..=64");
    }
  }
}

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

TEST(RenderDiagnostics, NinthUnreadFailureIsDroppedButStillReported) {
  auto writer = *sy::RenderDiagnosticsWriter::open(8);
  auto shared = writer.shared();
  for (std::uint64_t i = 1; i <= 9; ++i) writer.submit(i * 512, 512, stopped(1));
  EXPECT_EQ(shared->dropped(), 1u);
  EXPECT_EQ(shared->status_word(), 19u);
  std::uint64_t records = 0;
  while (auto r = shared->next_failure()) {
    ++records;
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
  for (int i = 0; i < 10; ++i) writer.submit(0, 512, i % 3 ? completed(512) : stopped(3));
  EXPECT_TRUE(counter.clean()) << counter.describe();
}
