// The performance actor's output on a real PipeWire server that each test
// starts for itself (a null sink recorded through its monitor), reached as a
// desktop user reaches it: ALSA's default device through the "pipewire"
// plugin. Their own executable, as ALSA reads its configuration once per
// process; the configuration is the same for every test of the process.
#include <gtest/gtest.h>

#include "corvina_testing/needs.hpp"
#include "corvina_testing/pipewire_server.hpp"
#include "held_note.hpp"

namespace corvina::app {
namespace {

using namespace server_test;
using corvina::testing::PipeWireServer;
using corvina::testing::SinkRecorder;

class OutputOnPipeWire : public OwnServerTest<PipeWireServer> {
 protected:
  OutputOnPipeWire()
      : OwnServerTest(corvina::testing::missing_pipewire_needs, CORVINA_PIPEWIRE_ALSA_PLUGIN_DIR, "corvina-pipewire") {}
};

// A held C4 at the default buffer plays without a gap and the device reports
// no underrun, with half the cores busy beside the player, and with one busy
// loop per core at nice 10 in a session of its own, as a build started from
// another terminal runs: the scheduler weighs that session against the
// player's as a whole, whatever its nice, and what keeps the callback thread
// on time is the real-time priority it asks of RealtimeKit once its cadence
// is real.
TEST_F(OutputOnPipeWire, HeldNoteUnderLoadHasNoGap) {
  Realtime realtime;
  CORVINA_NEEDS(realtime.start(), "dbus-daemon for a private bus (package dbus)");
  PerformanceHandle handle = start_actor(512, realtime.address());
  ASSERT_TRUE(poll_until(handle, 15s, [](const PerformanceStatus& s) { return ready(s) || s.audio.failed(); }));
  ASSERT_TRUE(ready(handle.status())) << handle.status().audio.failed()->message;
  const AudioState::Ready shown = *handle.status().audio.ready();
  EXPECT_EQ(shown.buffer_frames, 512u);
  EXPECT_EQ(shown.device_period_frames, 512u);
  EXPECT_GE(shown.device_buffer_frames, 4 * shown.device_period_frames) << "four periods through the server";
  if (!realtime.raised_within(5s)) {
    handle.poll_status();
    const auto* now = handle.status().audio.ready();
    const std::string why = now ? now->output_detail.value_or("no promotion asked") : "no output";
    ASSERT_TRUE(handle.shutdown(5s));
    ASSERT_TRUE(realtime.denied()) << "the callback thread never asked to be raised: " << why;
    // A property of the machine, not a missing package: skipped under CI too.
    GTEST_SKIP() << "this process may not raise a thread to real-time scheduling (" << why << ")";
  }
  // The device period of 512 frames.
  constexpr auto kPeriod = std::chrono::microseconds(512 * 1'000'000 / kRate);
  struct Case {
    const char* what;
    const char* property;
    Load load;
  } cases[] = {
      {"half the cores busy", "attempts_half_cores", {std::max(1u, std::thread::hardware_concurrency() / 2), 0}},
      {"every core busy at nice 10 in a session of its own", "attempts_nice_session", {0, 10, true}},
  };
  std::string inconclusive;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HeldVerdict verdict = hold_until_clean<SinkRecorder>(*server_, handle, c.load, kPeriod);
    if (HasFailure()) break;
    if (verdict.clean) RecordProperty(c.property, verdict.attempts);
    else inconclusive += std::string(c.what) + ": " + verdict.machine;
  }
  ASSERT_TRUE(handle.shutdown(5s));
  // Gaps while the machine itself stalled threads tell nothing of the player.
  if (!inconclusive.empty())
    GTEST_SKIP() << "the machine stalled its threads, or the recorder fell behind; " << inconclusive;
}

TEST_F(OutputOnPipeWire, ServerGoneAndBackReopensByItself) {
  PerformanceHandle handle = start_actor();
  server_gone_and_back<SinkRecorder>(*server_, handle);
}

}  // namespace
}  // namespace corvina::app
