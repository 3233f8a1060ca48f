/*
 * Checks how the rhythm of audio callbacks is judged and what the supervising code does with the
 * verdict. The tracker tests feed a CadenceTracker callbacks on a simulated clock, and the tracker
 * leaves its verdict in a shared CadenceSlot. The supervision tests fill such a slot by hand, or
 * leave it empty, and run promote_audio_thread on the test's own thread with a scripted stop
 * signal. The last test pins the texts for numeric status codes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>

#include "audio_output/cadence.hpp"

using namespace corvina::audio;
using namespace std::chrono_literals;

namespace {

// The tracker gets its clock as a plain function, so the time is shared state; a tracker test sets
// it to zero before it starts.
std::chrono::nanoseconds fake_time{0};
std::chrono::nanoseconds fake_clock() { return fake_time; }
std::expected<ThreadInfo, std::string> fake_thread() noexcept { return ThreadInfo{1, 2}; }

// Feeds callbacks of `frames` every `period` until the tracker lets go.
int run_until_published(CadenceTracker& tracker, std::uint64_t frames, std::chrono::nanoseconds period, int limit) {
  for (int i = 1; i <= limit; ++i) {
    // Time moves on only after a callback that left the tracker measuring, so callback i arrives i
    // - 1 periods after the start: at 21.33 ms the sixth comes at 106.67 ms.
    if (!tracker.observe(frames, 48000)) return i;
    fake_time += period;
  }
  // Fails both callers, which expect 11 or more than 150.
  return -1;
}

}  // namespace

TEST(CadenceTracker, RealClockDecidesAfterTwoAgreeingWindows) {
  fake_time = 0ns;
  auto slot = std::make_shared<CadenceSlot>();
  CadenceTracker tracker(slot, &fake_clock, &fake_thread);
  // 1024 frames at 48000 Hz last 21.333 ms, so the callbacks keep the playback rate. Four periods
  // are 85 ms and five are 107 ms, hence five to a window of 100 ms.
  const auto period = std::chrono::nanoseconds(21'333'333);
  int published_at = run_until_published(tracker, 1024, period, 100);
  // First window judged at callback 6, the second at callback 11.
  EXPECT_EQ(published_at, 11);
  ASSERT_TRUE(std::holds_alternative<ThreadInfo>(slot->value));
  EXPECT_EQ(std::get<ThreadInfo>(slot->value).thread, 2);
}

TEST(CadenceTracker, SinkWithoutClockIsTooFast) {
  fake_time = 0ns;
  auto slot = std::make_shared<CadenceSlot>();
  CadenceTracker tracker(slot, &fake_clock, &fake_thread);
  int published_at = run_until_published(tracker, 1024, 1ms, 1000);
  // 1024 frames a millisecond is about 21 times the playback rate. The first 100 ms end at
  // callback 101, so a count above 150 shows that one fast window does not decide.
  EXPECT_GT(published_at, 150);
  EXPECT_TRUE(std::holds_alternative<NoPlaybackClock>(slot->value));
}

TEST(CadenceTracker, AlternatingWindowsNeverDecide) {
  fake_time = 0ns;
  auto slot = std::make_shared<CadenceSlot>();
  CadenceTracker tracker(slot, &fake_clock, &fake_thread);
  // Each window opens with the callback that judges the one before it and
  // lasts 100 ms: paced windows of 4 callbacks alternate with 100 fast ones.
  for (int window = 0; window < 12; ++window) {
    // Four callbacks bring 4096 frames in 100 ms, near the 4800 of real playback; a hundred bring
    // 102400.
    const bool paced = window % 2 == 0;
    const auto step = paced ? 25ms : 1ms;
    const int count = paced ? 4 : 100;
    const auto start = fake_time;
    for (int i = 0; i < count; ++i) {
      fake_time = start + i * step;
      ASSERT_TRUE(tracker.observe(1024, 48000)) << window;
    }
    fake_time = start + 100ms;
  }
  EXPECT_TRUE(std::holds_alternative<std::monostate>(slot->value));
  EXPECT_EQ(tracker.state(), CadenceTracker::State::Measuring);
}

namespace {
// Answers waits without sleeping. An untimed wait returns true at once, so code that would block
// until the stop cannot hang the test, and the flag records that it got there.
class ScriptedStop final : public StopSignal {
 public:
  int polls_before_stop = 1 << 30;
  int polls = 0;
  bool waited_forever = false;
  bool wait(std::optional<std::chrono::milliseconds> timeout) override {
    if (!timeout) {
      waited_forever = true;
      return true;
    }
    // With polls_before_stop = 3, three timed waits return false and the fourth returns true.
    return ++polls > polls_before_stop;
  }
};
}  // namespace

TEST(Supervision, VerdictsDriveTheHealth) {
  struct Case {
    CadenceValue value;
    std::uint8_t initial;
    std::uint8_t expected;
  };
  const Case cases[] = {
      {NoPlaybackClock{}, kCadencePending, kNoPlaybackClock},
      {ThreadInfoUnavailable{}, kCadencePending, kHealthy},
      {ThreadInfo{1, 2}, kCadencePending, kHealthy},
      {ThreadInfo{1, 2}, kDeviceGone, kDeviceGone},  // a stream error written meanwhile stays
  };
  for (const auto& c : cases) {
    StreamSupervision supervision;
    supervision.slot = std::make_shared<CadenceSlot>();
    supervision.slot->value = c.value;
    supervision.mode = SupervisionMode::CadenceOnly;
    OutputHealth health;
    health.status = c.initial;
    ScriptedStop stop;
    // CadenceOnly needs no client, even when the verdict names a thread.
    promote_audio_thread(stop, supervision, health, nullptr);
    EXPECT_EQ(health.status.load(), c.expected);
  }
}

TEST(Supervision, StopDuringMeasuringReturnsAtOnce) {
  StreamSupervision supervision;
  supervision.slot = std::make_shared<CadenceSlot>();
  supervision.mode = SupervisionMode::CadenceAndPromotion;
  OutputHealth health;
  health.status = kCadencePending;
  ScriptedStop stop;
  stop.polls_before_stop = 3;
  promote_audio_thread(stop, supervision, health, nullptr);
  EXPECT_EQ(stop.polls, 4);
  EXPECT_FALSE(stop.waited_forever);
  EXPECT_EQ(health.status.load(), kCadencePending);
  EXPECT_EQ(health_message(kCadencePending), std::nullopt);
}

TEST(Supervision, UnreachableRealtimeKitWarnsAndKeepsTheStream) {
  StreamSupervision supervision;
  supervision.slot = std::make_shared<CadenceSlot>();
  supervision.slot->value = ThreadInfo{1, 2};
  supervision.mode = SupervisionMode::CadenceAndPromotion;
  supervision.sample_rate = 0;
  supervision.buffer_frames = 256;
  OutputHealth health;
  health.status = kCadencePending;
  RealtimeKitClient client(std::string("unix:path=/nonexistent/corvina-test-bus"));
  ScriptedStop stop;
  // Must come before the call, which writes the warning while it runs.
  testing::internal::CaptureStderr();
  promote_audio_thread(stop, supervision, health, &client);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(health.status.load(), kHealthy);
  ASSERT_TRUE(health.detail.has_value());
  EXPECT_TRUE(health.detail->starts_with("realtime audio scheduling unavailable: ")) << *health.detail;
  EXPECT_EQ(err, "velmora: " + *health.detail + "\n");
  // A failed promotion does not end supervision: it still goes on to the untimed wait for the
  // stop.
  EXPECT_TRUE(stop.waited_forever);
}

TEST(HealthMessage, Table) {
  // Plain numbers instead of the constants, so renumbering a status fails here. Unassigned codes
  // such as 5 and 255 still give an error text.
  EXPECT_EQ(health_message(0), std::nullopt);
  EXPECT_EQ(health_message(1), "audio output device is no longer available");
  EXPECT_EQ(health_message(2), "audio output backend reported a stream error");
  EXPECT_EQ(health_message(3), "audio output device is consuming samples without a playback clock");
  EXPECT_EQ(health_message(4), std::nullopt);
  EXPECT_EQ(health_message(5), "audio output stream reported an unknown error");
  EXPECT_EQ(health_message(255), "audio output stream reported an unknown error");
}
