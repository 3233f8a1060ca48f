#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "alsa_fixture.hpp"
#include "audio_output/output_worker.hpp"
#include "corvina_testing/thread_cpu_meter.hpp"

using namespace corvina::audio;
using namespace std::chrono_literals;

namespace {

class SineFeed final : public CallbackFeed {
 public:
  explicit SineFeed(std::atomic<std::uint64_t>* rendered = nullptr) : rendered_(rendered) {}
  double phase = 0;
  void render_entry(std::span<float> left, std::span<float> right) override {
    for (std::size_t i = 0; i < left.size(); ++i) {
      left[i] = right[i] = static_cast<float>(0.3 * std::sin(phase));
      phase += 2 * M_PI * 261.6256 / 48000.0;
    }
    if (rendered_) rendered_->fetch_add(left.size(), std::memory_order_relaxed);
  }
  void set_playback_estimate(std::optional<std::chrono::nanoseconds>) override {}

 private:
  std::atomic<std::uint64_t>* rendered_;
};

PrepareAudioSide sine(std::atomic<std::uint64_t>* rendered = nullptr) {
  return [rendered](const OutputStreamInfo&) -> std::expected<AudioSide, OutputError> {
    return AudioSide{std::make_unique<SineFeed>(rendered), nullptr};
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
  EXPECT_FALSE(stream->info().direct_hardware);
  EXPECT_EQ(wait_for_verdict(*stream, 5000ms), kHealthy);
  EXPECT_EQ(stream->health_message(), std::nullopt);
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!stream->detail() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  // Raised through a server too once the cadence is real: with no
  // RealtimeKit to ask, the stream plays on and says why it was not raised.
  auto detail = stream->detail();
  ASSERT_TRUE(detail.has_value());
  EXPECT_TRUE(detail->starts_with("realtime audio scheduling unavailable: ")) << *detail;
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
  auto stream = spawn_output_worker({std::string("paced_small"), std::nullopt, 1024, false}, sine(), {nullptr, 5000ms, no_bus()});
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  const OutputStreamInfo& info = stream->info();
  EXPECT_EQ(info.buffer_frames, 1024u);  // what was chosen
  EXPECT_GT(info.device_period_frames, 0u);
  EXPECT_GE(info.device_buffer_frames, 2 * info.device_period_frames);
  EXPECT_LE(info.device_buffer_frames, 1024u);  // 8192 bytes of stereo float
}

// What the device's faults make of the stream's health, one device each,
// played side by side. Underruns are counted and the sound goes on, also when
// the device is slow to play again after each one (a sound server after an
// xrun: every start runs dry again for 100, 400 or 900 ms); a device that
// plays no more after its recoveries is reported gone within 3 s, and the
// stream's thread sleeps meanwhile instead of spinning.
TEST(OutputWorkerOnAlsa, DeviceFaultsReachTheHealth) {
  struct Case {
    const char* device;
    bool gone;
  } cases[] = {{"paced_underruns", false}, {"paced_slow_100", false}, {"paced_slow_400", false},
               {"paced_slow_900", false},  {"paced_gone", true}};
  constexpr std::size_t kCases = std::size(cases);
  std::atomic<std::uint64_t> rendered[kCases];
  std::vector<OutputStream> streams;
  corvina::testing::ThreadCpuMeter audio_threads("corvina audio c");
  audio_threads.sample();
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kCases; ++i) {
    rendered[i] = 0;
    auto stream = spawn_output_worker({std::string(cases[i].device), std::nullopt, 256, false}, sine(&rendered[i]),
                                      {nullptr, 5000ms, no_bus()});
    ASSERT_TRUE(stream.has_value()) << cases[i].device << ": " << stream.error().display();
    streams.push_back(std::move(*stream));
  }
  // The first underrun comes after 9600 frames (0.2 s); the slowest device
  // plays again 0.9 s later, and its next underrun follows 0.2 s after that.
  std::optional<std::chrono::steady_clock::duration> gone_after[kCases];
  std::uint64_t rendered_at_1s[kCases] = {};
  bool took_1s = false;
  while (std::chrono::steady_clock::now() - start < 3200ms) {
    audio_threads.sample();
    const auto now = std::chrono::steady_clock::now() - start;
    for (std::size_t i = 0; i < kCases; ++i) {
      if (!gone_after[i] && streams[i].status() == kDeviceGone) gone_after[i] = now;
      if (!took_1s && now >= 1s) rendered_at_1s[i] = rendered[i].load();
    }
    if (now >= 1s) took_1s = true;
    std::this_thread::sleep_for(5ms);
  }
  for (std::size_t i = 0; i < kCases; ++i) {
    const Case& c = cases[i];
    if (c.gone) {
      ASSERT_TRUE(gone_after[i].has_value()) << c.device;
      EXPECT_LT(*gone_after[i], 3s) << c.device;
      EXPECT_EQ(streams[i].health_message(), "audio output device is no longer available");
      continue;
    }
    EXPECT_FALSE(gone_after[i].has_value()) << c.device << " was taken for gone";
    EXPECT_EQ(streams[i].status(), kHealthy) << c.device;
    EXPECT_GE(streams[i].underruns(), 1u) << c.device;
    EXPECT_GE(rendered[i].load() - rendered_at_1s[i], 9600u) << c.device << ": the sound stopped";
  }
  // Before, a gone device's recoveries took a whole core.
  EXPECT_LT(audio_threads.used(), 400ms) << "CPU time of the five streams' threads over 3.2 s";
}
