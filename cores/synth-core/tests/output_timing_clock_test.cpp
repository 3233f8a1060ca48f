/*
 * Checks how the time one call took is set against the period its frames cover, and how a frame
 * clock hands anchors from its publisher to its reader. Every instant is given relative to the
 * origin read from the reader's state, and snapshots return those instants as nanoseconds since
 * it. The clock tests follow an anchor from publication to snapshot, then through refusal,
 * clearing and loss of the publisher. The last test runs both ends on separate threads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/output/frame_clock.hpp"
#include "synth/output/call_timing.hpp"

namespace sy = corvina::synth;
using namespace std::chrono_literals;

TEST(CallTiming, PeriodRoundsAndOverrunsNeedFrames) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::uint64_t frames;
    float rate;
    std::uint32_t elapsed_us, period_us;
    bool overrun;
  };
  // 512 frames at 48 kHz last 10666.67 us, which rounds to 10667, while elapsed time is cut down
  // to whole microseconds. 10'667'999 ns therefore becomes 10667, which equals the period and is
  // no overrun; one nanosecond more gives 10668 and is. Elapsed time too large for 32 bits stops
  // at 4294967295, and negative time reads as 0.
  const Case cases[] = {
      {1500ns, 512, 48000.0f, 1, 10667, false},
      {10'667'999ns, 512, 48000.0f, 10667, 10667, false},
      {10'668'000ns, 512, 48000.0f, 10668, 10667, true},
      {0ns, 441, 44100.0f, 0, 10000, false},
      {5000ns, 1, 2'000'000.0f, 5, 1, true},       // 0.5 us rounds away from zero
      {999ns, 0, 48000.0f, 0, 0, false},
      // A call of no frames has no period to miss, however long it took.
      {7000ns, 0, 48000.0f, 7, 0, false},
      {std::chrono::nanoseconds(5'000'000'000'000'000), 512, 48000.0f, 4294967295u, 10667, true},
      {-5ns, 512, 48000.0f, 0, 10667, false},
  };
  for (const Case& c : cases) {
    const sy::CallTiming t = sy::call_timing(c.elapsed, c.frames, c.rate);
    EXPECT_EQ(t.elapsed_us, c.elapsed_us) << c.elapsed.count();
    EXPECT_EQ(t.period_us, c.period_us) << c.frames << " at " << c.rate;
    EXPECT_EQ(t.overrun, c.overrun) << c.elapsed.count() << " for " << c.frames;
  }
}

namespace {
struct ClockFixture : ::testing::Test {
  sy::FrameClockParts parts = *sy::make_frame_clock(48000, 1s, 1s);
  // Members are initialised in declaration order, so parts must stay above origin, which reads
  // from it.
  sy::FrameClockInstant origin = parts.reader.state().origin();
};
}  // namespace

TEST(FrameClock, BoundsAndRateAreChecked) {
  struct Case {
    std::uint32_t rate;
    std::chrono::nanoseconds a, b;
    std::optional<sy::FrameClockError> error;
  };
  // 60 s itself is accepted and one nanosecond more is not. The last row has both a zero rate and
  // a zero bound and expects InvalidBounds, so the bounds are checked before the rate.
  const Case cases[] = {
      {48000, 60s, 60s, std::nullopt},
      {48000, 1ns, 60s, std::nullopt},
      {48000, 60s + 1ns, 1s, sy::FrameClockError::InvalidBounds},
      {48000, 1s, 0ns, sy::FrameClockError::InvalidBounds},
      {48000, -1s, 1s, sy::FrameClockError::InvalidBounds},
      {0, 1s, 1s, sy::FrameClockError::InvalidSampleRate},
      {0, 0ns, 1s, sy::FrameClockError::InvalidBounds},
  };
  for (const Case& c : cases) {
    auto made = sy::make_frame_clock(c.rate, c.a, c.b);
    if (c.error) {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error(), *c.error);
    } else {
      EXPECT_TRUE(made.has_value());
    }
  }
  EXPECT_EQ(sy::frame_clock_error_text(sy::FrameClockError::InvalidBounds),
            "frame clock bounds must be positive and at most 60 seconds");
}

TEST_F(ClockFixture, NoAnchorUntilTheFirstPublication) {
  EXPECT_EQ(parts.reader.snapshot().error(), sy::FrameClockError::NoAnchor);
  ASSERT_TRUE(parts.publisher.publish_anchor(5000, 512, origin + 1ms, origin + 3ms).has_value());
  auto snap = parts.reader.snapshot();
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->frame_position, 5000u);
  EXPECT_EQ(snap->frames, 512u);
  EXPECT_EQ(snap->callback_ns, 1'000'000u);
  EXPECT_EQ(snap->driver_playback_ns, std::optional<std::uint64_t>(3'000'000u));
  // One publication already gives 2, so the sequence must not be read as a count of publications.
  EXPECT_EQ(snap->sequence, 2u);
}

TEST_F(ClockFixture, RegressionsAndBadTimesInvalidateTheAnchor) {
  auto& pub = parts.publisher;
  ASSERT_TRUE(pub.publish_anchor(1024, 512, origin + 2ms, std::nullopt).has_value());
  struct Case {
    const char* what;
    std::uint64_t frame;
    sy::FrameClockInstant callback;
    std::optional<sy::FrameClockInstant> driver;
  };
  // Each row is measured against the accepted anchor at frame 1024 and 2 ms, even after an earlier
  // row has removed the anchor from the reader's view.
  const Case bad[] = {
      {"smaller frame position", 512, origin + 3ms, std::nullopt},
      {"callback before the last one", 2048, origin + 1ms, std::nullopt},
      {"callback before the origin", 2048, origin - 1ms, std::nullopt},
      {"driver estimate before the origin", 2048, origin + 4ms, origin - 1ns},
  };
  for (const Case& c : bad) {
    EXPECT_EQ(pub.publish_anchor(c.frame, 512, c.callback, c.driver).error(), sy::FrameClockError::InvalidAnchor)
        << c.what;
    EXPECT_EQ(parts.reader.snapshot().error(), sy::FrameClockError::NoAnchor) << c.what;
  }
  // Rows with frame 2048 were refused just before this, yet 1024 is accepted, so a refused call
  // does not move the position or time that later calls are held to.
  ASSERT_TRUE(pub.publish_anchor(1024, 512, origin + 2ms, std::nullopt).has_value())
      << "an equal position and time are not a regression";
  EXPECT_FALSE(parts.reader.snapshot()->driver_playback_ns.has_value());
  ASSERT_TRUE(pub.clear_anchor().has_value());
  EXPECT_EQ(parts.reader.snapshot().error(), sy::FrameClockError::NoAnchor);
}

// The publisher is moved into a block and destroyed there. The moved-from one left in parts must
// not count as a live publisher, or the reader would report NoAnchor instead.
TEST_F(ClockFixture, DroppedPublisherDisconnectsReaders) {
  { sy::FrameClockPublisher gone = std::move(parts.publisher); }
  EXPECT_EQ(parts.reader.snapshot().error(), sy::FrameClockError::Disconnected);
}

TEST_F(ClockFixture, PublishingNeitherAllocatesNorLocks) {
  corvina::testing::AudioPathCounter counter;
  for (std::uint64_t i = 0; i < 100; ++i) {
    (void)parts.publisher.publish_anchor(i * 256, 256, origin + std::chrono::microseconds(i), std::nullopt);
    // Clearing on every tenth pass makes the next publication start from a cleared clock, so both
    // starting states are covered.
    if (i % 10 == 0) (void)parts.publisher.clear_anchor();
  }
  EXPECT_TRUE(counter.clean()) << counter.describe();
}

TEST(FrameClockThreads, ReadersNeverSeeATornAnchor) {
  auto parts = *sy::make_frame_clock(48000, 1s, 1s);
  const auto origin = parts.reader.state().origin();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::uint64_t i = 1; i <= 20000; ++i) {
      // frames always equals position / 256 so a mixed snapshot shows.
      (void)parts.publisher.publish_anchor(i * 256, i, origin + std::chrono::nanoseconds(i), std::nullopt);
    }
    done = true;
  });
  bool consistent = true;
  std::uint64_t seen = 0;
  while (!done) {
    if (auto snap = parts.reader.snapshot()) {
      consistent &= snap->frame_position == snap->frames * 256 && snap->callback_ns == snap->frames;
      ++seen;
    }
  }
  // After the join the writer's last publication, i = 20000, must be what the reader sees.
  writer.join();
  EXPECT_TRUE(consistent);
  EXPECT_EQ(parts.reader.snapshot()->frames, 20000u);
}
