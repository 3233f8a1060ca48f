/*
 * Checks the step from a finished run's observations to its health verdict and JSON report,
 * without starting the program. The runtime tests fill a RuntimeObservation by hand and pass it to
 * runtime_healthy and runtime_smoke_report, which must agree on the verdict. The startup cancel
 * test does the same with an acknowledgement flag and a time. The report's keys and schema names
 * are compared literally, so renaming one breaks a test here.
 */
#include <gtest/gtest.h>

#include <functional>

#include "smoke/runtime_smoke.hpp"

namespace corvina::smoke {
namespace {

// What a healthy run's final status looks like.
RuntimeObservation healthy_run() {
  RuntimeObservation o;
  app::AudioState::Ready ready;
  ready.device_name = "default";
  ready.sample_rate = 48000;
  ready.buffer_frames = 512;
  ready.channels = 2;
  o.final_status.audio = app::AudioState{ready};
  o.final_status.bank = app::BankReady{app::BuiltInSource{}};
  o.final_status.figures.blocks_rendered = 300;
  o.final_status.figures.stream_worker_packets = 12;
  o.observed_pressed_note = true;
  o.acknowledged = true;
  o.shutdown_millis = 40;
  return o;
}

// Starts from a run that passes and spoils one field per case, so a failing case points to the one
// check that no longer counts.
TEST(RuntimeSmokeReport, EachCheckedFigureDecidesHealth) {
  EXPECT_TRUE(runtime_healthy(healthy_run()));
  struct Case {
    const char* name;
    std::function<void(RuntimeObservation&)> spoil;
  };
  // In the key case, 60 - 21 = 39 is the index of the one key left with a non-zero state.
  const Case cases[] = {
      {"audio connecting", [](auto& o) { o.final_status.audio = app::AudioState{}; }},
      {"audio error", [](auto& o) { o.final_status.audio = app::AudioState::error("gone"); }},
      {"bank degraded", [](auto& o) { o.final_status.bank = app::BankDegraded{"no bank", app::BuiltInSource{}}; }},
      {"note never seen", [](auto& o) { o.observed_pressed_note = false; }},
      {"nothing rendered", [](auto& o) { o.final_status.figures.blocks_rendered = 0; }},
      {"nothing streamed", [](auto& o) { o.final_status.figures.stream_worker_packets = 0; }},
      {"tail underrun", [](auto& o) { o.final_status.figures.stream_underrun_frames = 1; }},
      {"decode error", [](auto& o) { o.final_status.figures.stream_decode_errors = 1; }},
      {"callback decode", [](auto& o) { o.final_status.figures.stream_callback_decodes = 1; }},
      {"overrun", [](auto& o) { o.final_status.figures.overrun_blocks = 1; }},
      {"skipped note-on", [](auto& o) { o.final_status.figures.skipped_note_ons = 1; }},
      {"ui event dropped", [](auto& o) { o.final_status.figures.ui_events_dropped = 1; }},
      {"midi dropped", [](auto& o) { o.final_status.figures.midi_packets_dropped = 1; }},
      {"engine command dropped", [](auto& o) { o.final_status.figures.engine_commands_dropped = 1; }},
      {"key still sounding", [](auto& o) { o.final_status.keybed.keys[60 - 21].state = 1; }},
      {"shutdown not acknowledged", [](auto& o) { o.acknowledged = false; }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one spoiled field from hiding whether the next one matters.
    RuntimeObservation o = healthy_run();
    c.spoil(o);
    EXPECT_FALSE(runtime_healthy(o)) << c.name;
    EXPECT_EQ(runtime_smoke_report(o)["healthy"], false) << c.name;
  }
  // The last decode error is reported, not checked.
  RuntimeObservation o = healthy_run();
  o.final_status.figures.stream_last_error = 5;
  EXPECT_TRUE(runtime_healthy(o));
  EXPECT_EQ(runtime_smoke_report(o)["diagnostics"]["streamLastError"], "Packet");
  // 5 has a name in the report, while 9 falls back to "None" instead of failing.
  o.final_status.figures.stream_last_error = 9;
  EXPECT_EQ(runtime_smoke_report(o)["diagnostics"]["streamLastError"], "None");
}

TEST(RuntimeSmokeReport, AudioStatesAndTheStartupError) {
  const nlohmann::json ready = runtime_smoke_report(healthy_run());
  // Whole objects are compared, so an extra key in the audio part fails as surely as a wrong
  // value.
  EXPECT_EQ(ready["audio"], (nlohmann::json{{"state", "ready"},
                                            {"device", "default"},
                                            {"sampleRateHz", 48000},
                                            {"channels", 2},
                                            {"bufferFrames", 512}}));
  EXPECT_TRUE(ready["startupError"].is_null());
  EXPECT_EQ(ready["schema"], "corvina.runtime-smoke.v1");
  EXPECT_EQ(ready["shutdown"], (nlohmann::json{{"acknowledged", true}, {"elapsedMillis", 40}}));
  // Adding or removing a diagnostic figure means changing this count too.
  EXPECT_EQ(ready["diagnostics"].size(), 11u);

  RuntimeObservation failed;
  failed.final_status.audio = app::AudioState::error("audio device error: x");
  failed.startup_error = "audio device error: x";
  const nlohmann::json report = runtime_smoke_report(failed);
  EXPECT_EQ(report["audio"], (nlohmann::json{{"state", "error"}, {"error", "audio device error: x"}}));
  EXPECT_EQ(report["startupError"], "audio device error: x");
  EXPECT_EQ(report["healthy"], false);
  EXPECT_EQ(report["observedPressedNote"], false);

  // The audio state is left at its default, which reports as connecting; a startup error alone
  // does not turn it into an audio error.
  RuntimeObservation waiting;
  waiting.startup_error = "runtime startup timed out after 20 seconds";
  EXPECT_EQ(runtime_smoke_report(waiting)["audio"], (nlohmann::json{{"state", "connecting"}}));
}

TEST(StartupCancelReport, HealthyOnlyWhenAcknowledgedWithinASecond) {
  struct Case {
    bool acknowledged;
    std::uint64_t millis;
    bool healthy;
  };
  // The limit is exclusive: 999 ms passes and 1000 ms does not. The last case is fast at 20 ms but
  // unacknowledged, so speed alone is not enough.
  for (const Case c : {Case{true, 950, true}, Case{true, 999, true}, Case{true, 1000, false}, Case{false, 20, false}}) {
    const nlohmann::json report = startup_cancel_report({c.acknowledged, c.millis});
    EXPECT_EQ(report["healthy"], c.healthy) << c.millis;
    EXPECT_EQ(report["elapsedMillis"], c.millis);
    EXPECT_EQ(report["schema"], "corvina.startup-cancel-smoke.v1");
  }
  // Part milliseconds are cut off, not rounded: 1,999,999 ns is 1.999999 ms and gives 1.
  EXPECT_EQ(whole_millis(std::chrono::nanoseconds(1'999'999)), 1u);
  EXPECT_EQ(whole_millis(std::chrono::seconds(2)), 2000u);
}

}  // namespace
}  // namespace corvina::smoke
