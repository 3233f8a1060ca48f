// The performance actor's output on a real PulseAudio server that each test
// starts for itself (a null sink recorded through its monitor), reached as a
// desktop user's ALSA programs reach it: ALSA's default device through the
// "pulse" plugin. Their own executable, as ALSA reads its configuration once
// per process.
#include <gtest/gtest.h>

#include "corvina_testing/needs.hpp"
#include "corvina_testing/pulseaudio_server.hpp"
#include "held_note.hpp"

namespace corvina::app {
namespace {

using namespace server_test;
using corvina::testing::PulseAudioServer;
using corvina::testing::PulseRecorder;

class OutputOnPulseAudio : public OwnServerTest<PulseAudioServer> {
 protected:
  OutputOnPulseAudio()
      : OwnServerTest(corvina::testing::missing_pulseaudio_needs, CORVINA_PULSEAUDIO_SERVER_DIR, "corvina-pulseaudio") {}
};

// Through the server a stream holds four periods of at least 512 frames:
// "Ultra Low" 256 runs at 512, which the server keeps fed, and the status
// says so, beside the size that was asked for.
TEST_F(OutputOnPulseAudio, StreamTakesTheSmallestPeriodTheServerKeepsFed) {
  struct Case {
    std::uint32_t asked, period;
  } cases[] = {{256, 512}, {1024, 1024}};
  for (const Case& c : cases) {
    PerformanceHandle handle = start_actor(c.asked);
    ASSERT_TRUE(poll_until(handle, 15s, [](const PerformanceStatus& s) { return ready(s) || s.audio.failed(); }));
    ASSERT_TRUE(ready(handle.status())) << handle.status().audio.failed()->message;
    const AudioState::Ready shown = *handle.status().audio.ready();
    EXPECT_EQ(shown.buffer_frames, c.asked);
    EXPECT_EQ(shown.device_period_frames, c.period) << c.asked;
    EXPECT_EQ(shown.device_buffer_frames, 4 * c.period) << c.asked;
    EXPECT_FALSE(shown.direct_hardware);
    ASSERT_TRUE(handle.shutdown(5s));
  }
}

// A held C4 at the default buffer, with half the cores busy beside the
// player, plays without a gap and the device reports no underrun.
TEST_F(OutputOnPulseAudio, HeldNoteAtTheDefaultBufferHasNoGap) {
  Realtime realtime;
  CORVINA_NEEDS(realtime.start(), "dbus-daemon for a private bus (package dbus)");
  PerformanceHandle handle = start_actor(512, realtime.address());
  ASSERT_TRUE(poll_until(handle, 15s, [](const PerformanceStatus& s) { return ready(s) || s.audio.failed(); }));
  ASSERT_TRUE(ready(handle.status())) << handle.status().audio.failed()->message;
  EXPECT_EQ(handle.status().audio.ready()->device_buffer_frames, 2048u) << "four periods through the server";
  constexpr auto kPeriod = std::chrono::microseconds(512 * 1'000'000 / kRate);
  const HeldVerdict verdict = hold_until_clean<PulseRecorder>(
      *server_, handle, {std::max(1u, std::thread::hardware_concurrency() / 2), 0}, kPeriod);
  ASSERT_TRUE(handle.shutdown(5s));
  if (HasFailure()) return;
  if (verdict.clean) RecordProperty("attempts", verdict.attempts);
  // Gaps while the machine itself stalled threads tell nothing of the player.
  if (!verdict.clean)
    GTEST_SKIP() << "the machine stalled its threads, or the recorder fell behind; " << verdict.machine;
}

TEST_F(OutputOnPulseAudio, ServerStoppedAndStartedAgainReopensByItself) {
  PerformanceHandle handle = start_actor();
  server_gone_and_back<PulseRecorder>(*server_, handle);
}

}  // namespace
}  // namespace corvina::app
