#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "alsa_fixture.hpp"
#include "audio_output/output_worker.hpp"

using namespace corvina::audio;
using namespace std::chrono_literals;

namespace {

class SineFeed final : public CallbackFeed {
 public:
  double phase = 0;
  void render_entry(std::span<float> left, std::span<float> right) override {
    for (std::size_t i = 0; i < left.size(); ++i) {
      left[i] = right[i] = static_cast<float>(0.3 * std::sin(phase));
      phase += 2 * M_PI * 261.6256 / 48000.0;
    }
  }
  void set_playback_estimate(std::optional<std::chrono::nanoseconds>) override {}
};

PrepareAudioSide sine() {
  return [](const OutputStreamInfo&) -> std::expected<AudioSide, OutputError> {
    return AudioSide{std::make_unique<SineFeed>(), nullptr};
  };
}

std::uint8_t wait_for_verdict(const OutputStream& stream, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (stream.status() == kCadencePending && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  return stream.status();
}

std::function<std::unique_ptr<RealtimeKitClient>()> no_bus() {
  return [] { return std::make_unique<RealtimeKitClient>(std::string("unix:path=/nonexistent/corvina")); };
}

}  // namespace

TEST(OutputWorkerOnAlsa, PacedDeviceIsJudgedRealTime) {
  auto stream = spawn_output_worker({std::string("paced_capture"), std::nullopt, 512, true}, sine(), {nullptr, 5000ms, no_bus()});
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  EXPECT_EQ(stream->info().device_name, "paced_capture");
  EXPECT_EQ(stream->info().sample_rate, 48000u);
  EXPECT_EQ(wait_for_verdict(*stream, 5000ms), kHealthy);
  EXPECT_EQ(stream->health_message(), std::nullopt);
  // Not a direct hardware device: no promotion was tried, so no warning.
  EXPECT_EQ(stream->detail(), std::nullopt);
}

TEST(OutputWorkerOnAlsa, NullDeviceHasNoPlaybackClock) {
  const auto start = std::chrono::steady_clock::now();
  auto stream = spawn_output_worker({std::string("unpaced"), std::nullopt, 512, true}, sine(), {nullptr, 5000ms, no_bus()});
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  EXPECT_EQ(wait_for_verdict(*stream, 5000ms), kNoPlaybackClock);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(stream->health_message(), "audio output device is consuming samples without a playback clock");
  stream->stop();  // the worker has already given the stream up
}

// A device whose buffer has room for one period of the asked size: the
// stream still gets two periods, and the info says what the device holds.
TEST(OutputWorkerOnAlsa, InfoReportsWhatTheDeviceHolds) {
  auto stream = spawn_output_worker({std::string("paced_small"), std::nullopt, 512, false}, sine(), {nullptr, 5000ms, no_bus()});
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  const OutputStreamInfo& info = stream->info();
  EXPECT_EQ(info.buffer_frames, 512u);  // what was chosen
  EXPECT_GT(info.device_period_frames, 0u);
  EXPECT_GE(info.device_buffer_frames, 2 * info.device_period_frames);
  EXPECT_LE(info.device_buffer_frames, 512u);  // 4096 bytes of stereo float
}

// What the device's faults make of the stream's health: recovered underruns
// are counted and leave it healthy; a device that plays no more after its
// recoveries is reported gone.
TEST(OutputWorkerOnAlsa, DeviceFaultsReachTheHealth) {
  struct Case {
    const char* device;
    std::uint8_t status;
    bool underruns;
  } cases[] = {{"paced_underruns", kHealthy, true}, {"paced_gone", kDeviceGone, false}};
  for (const Case& c : cases) {
    auto stream = spawn_output_worker({std::string(c.device), std::nullopt, 256, false}, sine(), {nullptr, 5000ms, no_bus()});
    ASSERT_TRUE(stream.has_value()) << c.device << ": " << stream.error().display();
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < end && stream->status() == kHealthy && stream->underruns() < 3) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(stream->status(), c.status) << c.device;
    EXPECT_EQ(stream->underruns() >= 3, c.underruns) << c.device << ": " << stream->underruns();
    if (c.status == kDeviceGone) {
      EXPECT_EQ(stream->health_message(), "audio output device is no longer available");
    }
  }
}
