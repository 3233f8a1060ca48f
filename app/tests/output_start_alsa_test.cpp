// The performance output on ALSA under the generated test configuration:
// ALSA reads its configuration once per process, so every test here uses the
// same one, written before the first ALSA call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "alsa_test_config.hpp"
#include "handle_support.hpp"
#include "audio_output/devices.hpp"
#include "input/handle.hpp"
#include "input/midi_backend.hpp"
#include "input/output_start.hpp"
#include "tuner/fft.hpp"

namespace corvina::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keeps one configuration for the whole suite in static members. Its directory carries the process
// id, so test processes running side by side do not write to the same capture file, and the suite
// teardown puts the environment back and removes the directory.
class OutputOnAlsa : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = std::filesystem::temp_directory_path() / ("corvina-output-alsa-" + std::to_string(::getpid()));
    config_ = new audio::testing::AlsaTestConfig(audio::testing::write_alsa_test_config(root_));
    // Saved before use_alsa_test_config is called, while the user's own values are still in place.
    // They are copied into strings because a pointer from getenv can go stale after a later
    // setenv, and an unset variable is kept as nullopt.
    for (const char* name : {"XDG_CONFIG_HOME", "HOME"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    audio::testing::use_alsa_test_config(*config_);
  }
  static void TearDownTestSuite() {
    for (const auto& [name, value] : saved_) {
      // A variable that was unset is removed again; setting it to empty text would not be the same
      // state.
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    saved_.clear();
    std::filesystem::remove_all(root_);
    delete config_;
    config_ = nullptr;
  }

  static inline std::filesystem::path root_;
  static inline audio::testing::AlsaTestConfig* config_ = nullptr;
  static inline std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

using testing::poll_until;
using testing::start_actor;

// The captured file's left channel as floats in -1..1.
std::vector<float> left_channel(const std::filesystem::path& file, audio::SampleFormat format, std::size_t channels) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out;
  // Takes the first sample of each frame and steps over the other channels. Stereo I16 has 4-byte
  // frames, so samples are read at bytes 0, 4, 8 and so on, and a frame cut short at the end is
  // left out. The unnamed first argument just carries the sample type.
  auto take = [&]<class T>(T, auto convert) {
    const std::size_t frame = sizeof(T) * channels;
    for (std::size_t at = 0; at + frame <= bytes.size(); at += frame) {
      T v;
      // The bytes are copied because a buffer of char need not be aligned for T.
      std::memcpy(&v, bytes.data() + at, sizeof v);
      out.push_back(convert(v));
    }
  };
  switch (format) {
    case audio::SampleFormat::F32: take(float{}, [](float v) { return v; }); break;
    // Signed samples are divided by the size of their lowest value, so -32768 gives -1 and 32767
    // stays just below 1. U8 is centred on 128 instead, so 0 gives -1 and 128 gives 0.
    case audio::SampleFormat::I16: take(std::int16_t{}, [](std::int16_t v) { return v / 32768.0f; }); break;
    case audio::SampleFormat::I32: take(std::int32_t{}, [](std::int32_t v) { return static_cast<float>(v / 2147483648.0); }); break;
    case audio::SampleFormat::U8: take(std::uint8_t{}, [](std::uint8_t v) { return (v - 128) / 128.0f; }); break;
    default: ADD_FAILURE() << "the paced device offers no such format";
  }
  return out;
}

TEST_F(OutputOnAlsa, MiddleCThroughTheActorIsCapturedAsC4) {
  PerformanceHandle handle = start_actor("paced_capture");
  // A failed open ends the wait too, so the test stops with the failure message instead of using
  // up the 15 s.
  ASSERT_TRUE(poll_until(handle, 15s, [](const PerformanceStatus& s) { return s.audio.ready() || s.audio.failed(); }));
  ASSERT_TRUE(handle.status().audio.ready()) << handle.status().audio.failed()->message;
  EXPECT_EQ(handle.status().audio.ready()->device_name, "paced_capture");
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(handle.send(PerformanceCommand::note_on(60, 0.8f, CommandSource::named("alsa-test"))));
  EXPECT_TRUE(poll_until(handle, 5s, [](const PerformanceStatus& s) { return s.figures.blocks_rendered > 0; }));
  // The note has to last long enough for the checks below, which want more than half a second in
  // the file and a third of a second after the onset.
  std::this_thread::sleep_for(1200ms);
  // The actor is shut down before the file is read, so the capture is complete by then.
  ASSERT_TRUE(handle.shutdown(5s));

  // The samples are read raw, so their format, rate and channel count are asked of the device
  // again. This relies on the actor having opened it with its default format.
  auto device = audio::find_output_device(audio::alsa_layer(), std::string("paced_capture"));
  ASSERT_TRUE(device);
  auto format = audio::default_output_format(**device, std::nullopt);
  ASSERT_TRUE(format);
  const std::vector<float> left = left_channel(config_->capture, format->sample_format, format->channels);
  ASSERT_GT(left.size(), format->sample_rate / 2);
  // From the note's onset, a third of a second of tone.
  std::size_t onset = 0;
  while (onset < left.size() && std::abs(left[onset]) < 0.01f) ++onset;
  // At 48 kHz this is 16000 samples, about 87 periods of a C4 near 261.6 Hz.
  const std::size_t length = format->sample_rate / 3;
  ASSERT_LT(onset + length, left.size()) << "the note was not captured";
  const std::span<const float> tone(left.data() + onset, length);
  auto estimate = pitch::estimate_pitch(tone, format->sample_rate, pitch::PitchConfig{200.0, 330.0, 0.0005, 0.0, 65536});
  ASSERT_TRUE(estimate.has_value());
  EXPECT_EQ(estimate->note, "C4") << estimate->frequency_hz << " Hz";
}

TEST_F(OutputOnAlsa, PacedDeviceReachesTheRealTimeVerdict) {
  OpenRequest request = build_open_request(std::string("paced"), 512, MasterGain{}, PatchId::ClassicEp, PianoSource{});
  StartEnvironment environment;
  environment.worker.realtime_client = [] {
    // Nothing listens at this bus path, so the scheduling request fails on every machine and the
    // detail text checked below can be expected.
    return std::make_unique<audio::RealtimeKitClient>(std::string("unix:path=/nonexistent/corvina"));
  };
  auto output = start_output(request, environment);
  ASSERT_TRUE(output) << output.error().display();
  // The status stays pending until the pacing has been judged. The loop ends on any verdict or
  // after 5 s, and the check after it tells which.
  const auto end = Clock::now() + 5s;
  while ((*output)->stream().status() == audio::kCadencePending && Clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_EQ((*output)->stream().status(), audio::kHealthy);
  EXPECT_EQ((*output)->failure_text(), std::nullopt);
  // Raised through a plugin too once the clock is real; the scheduler that
  // cannot be reached is said, and the sound goes on.
  const auto asked_by = Clock::now() + 5s;
  while (!(*output)->stream_detail() && Clock::now() < asked_by) std::this_thread::sleep_for(5ms);
  EXPECT_THAT((*output)->stream_detail(), ::testing::Optional(::testing::StartsWith("realtime audio scheduling unavailable: ")));
  EXPECT_GT((*output)->telemetry().rendered_blocks, 0u);
}

TEST_F(OutputOnAlsa, NullDeviceIsGivenUpAndTheActorReopens) {
  PerformanceHandle handle = start_actor("unpaced");
  ASSERT_TRUE(poll_until(handle, 15s, [](const PerformanceStatus& s) { return s.audio.ready() != nullptr; }));
  const auto ready_at = Clock::now();
  // Remembered while the output is ready, so that a higher count later shows a new open and not
  // the first one.
  const std::uint64_t opens = handle.status().figures.audio_opens_started;
  ASSERT_TRUE(poll_until(handle, 5s, [](const PerformanceStatus& s) { return s.audio.failed() != nullptr; }));
  // Counted from when the test saw the ready state, which can be a little after the output became
  // ready, so just an upper bound is checked.
  const auto lost_after = Clock::now() - ready_at;
  RecordProperty("lost_after_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(lost_after).count()));
  EXPECT_EQ(handle.status().audio.failed()->message, "audio output device is consuming samples without a playback clock");
  // Two 100 ms cadence windows and the supervision's 10 ms poll; the bound is
  // loose for loaded machines.
  EXPECT_LT(lost_after, 2s);
  // The lost output is retried after 0.25 s.
  EXPECT_TRUE(poll_until(handle, 5s, [&](const PerformanceStatus& s) { return s.figures.audio_opens_started > opens; }));
  EXPECT_TRUE(handle.shutdown(5s));
}

}  // namespace
}  // namespace corvina::app
