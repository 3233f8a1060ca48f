/*
 * Runs the output worker against a fake device layer and checks how a stream is opened, timed,
 * retried and stopped. The worker looks up the device, calls the prepare function for the audio
 * side, then builds the stream and plays it. From there FakeStream's own thread drives the data
 * callback, which ends in SilentFeed and raises a counter that the tests poll. The layer and the
 * counter are used from other threads through plain pointers, so tests declare them before the
 * stream and they outlive it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio_output/output_worker.hpp"

using namespace corvina::audio;
using namespace std::chrono_literals;

namespace {

class SilentFeed final : public CallbackFeed {
 public:
  // Not owned. It is atomic because the stream's thread raises it while the test thread reads it.
  std::atomic<int>* renders;
  explicit SilentFeed(std::atomic<int>* r) : renders(r) {}
  void render_entry(std::span<float> left, std::span<float> right) override {
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    // Counts render calls, not device buffers; one device buffer may take several calls.
    ++*renders;
  }
  void set_playback_estimate(std::optional<std::chrono::nanoseconds>) override {}
};

// A stream whose thread calls back with 1000-frame buffers every 5 ms.
class FakeStream final : public OutputStreamHandle {
 public:
  FakeStream(DataCallback data, std::uint16_t channels) : data_(std::move(data)), channels_(channels) {}
  ~FakeStream() override {
    // The flag has to be set before the join, or the loop would never end. The join may wait out a
    // callback and one 5 ms sleep. A stream that was never played has no thread, hence the
    // joinable check.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::expected<void, std::string> play() override {
    thread_ = std::thread([this] {
      std::vector<float> buffer(1000 * channels_);
      while (!stop_) {
        // The size passed is in samples, not frames: 1000 frames of two channels give 2000.
        data_(DeviceBuffer{buffer.data(), buffer.size(), SampleFormat::F32}, CallbackTimes{});
        std::this_thread::sleep_for(5ms);
      }
    });
    return {};
  }

 private:
  DataCallback data_;
  std::uint16_t channels_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Selects where opening goes wrong: a slow default-device lookup, a refused build with a fixed or
// with a default buffer size, or a stream that builds but will not play.
struct Behaviour {
  std::chrono::milliseconds lookup_stall{0};
  bool refuse_fixed = false;
  bool refuse_default = false;
  bool refuse_play = false;
};

class FakeDevice final : public OutputDevice {
 public:
  Behaviour behaviour;
  // Mutable because build_output_stream is const. It has no lock, so tests read it after
  // spawn_output_worker has returned.
  mutable std::vector<std::optional<std::uint32_t>> builds;
  std::expected<std::string, std::string> name() const override { return std::string("fake"); }
  std::expected<std::vector<SupportedOutputConfig>, std::string> supported_output_configs() const override {
    return std::vector<SupportedOutputConfig>{{2, SampleFormat::F32, 8000, 96000, BufferSizeRange{64, 8192}}};
  }
  std::expected<OutputFormat, std::string> default_output_config() const override {
    return OutputFormat{2, 48000, BufferSizeRange{64, 8192}, SampleFormat::F32};
  }
  std::expected<std::unique_ptr<OutputStreamHandle>, std::string> build_output_stream(const StreamConfig& config, DataCallback data,
                                                                                      ErrorCallback) const override {
    // Recorded before the refusals below, so failed attempts count too: a refused fixed size
    // followed by a default-size build leaves two entries.
    builds.push_back(config.fixed_buffer_frames);
    if (config.fixed_buffer_frames && behaviour.refuse_fixed) return std::unexpected(std::string("period refused"));
    if (!config.fixed_buffer_frames && behaviour.refuse_default) return std::unexpected(std::string("device busy"));
    if (behaviour.refuse_play) {
      // Building succeeds and only play() fails, which separates a start failure from a build
      // failure.
      class Unplayable final : public OutputStreamHandle {
        std::expected<void, std::string> play() override { return std::unexpected(std::string("cannot start")); }
      };
      return std::unique_ptr<OutputStreamHandle>(new Unplayable);
    }
    return std::unique_ptr<OutputStreamHandle>(new FakeStream(std::move(data), config.channels));
  }
};

class FakeLayer final : public OutputLayer {
 public:
  // The list and the default lookup hand out this same object, so a test can set its behaviour
  // beforehand and inspect its builds afterwards.
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  std::expected<std::vector<std::shared_ptr<OutputDevice>>, std::string> devices() const override {
    return std::vector<std::shared_ptr<OutputDevice>>{device};
  }
  std::shared_ptr<OutputDevice> default_output_device() const override {
    std::this_thread::sleep_for(device->behaviour.lookup_stall);
    return device;
  }
};

// Makes a prepare function that takes build_time to finish, in place of a real engine being built.
// The returned function keeps the counter's address, so the counter must live as long as the
// worker may still call it.
PrepareAudioSide feed_after(std::chrono::milliseconds build_time, std::atomic<int>* renders) {
  return [build_time, renders](const OutputStreamInfo&) -> std::expected<AudioSide, OutputError> {
    std::this_thread::sleep_for(build_time);
    return AudioSide{std::make_unique<SilentFeed>(renders), nullptr};
  };
}

}  // namespace

TEST(ChooseBufferFrames, Table) {
  const BufferSizeRange range{64, 8192};
  // A request of 0 selects 512. Other requests are clamped to the device's range, or to 16 to
  // 16384 when no range is known. A range whose minimum exceeds its maximum, such as 1024 to 256,
  // does not bind, so 300 stays 300.
  EXPECT_EQ(choose_buffer_frames(0, range), 512u);
  EXPECT_EQ(choose_buffer_frames(5, range), 64u);
  EXPECT_EQ(choose_buffer_frames(100000, range), 8192u);
  EXPECT_EQ(choose_buffer_frames(5, std::nullopt), 16u);
  EXPECT_EQ(choose_buffer_frames(100000, std::nullopt), 16384u);
  EXPECT_EQ(choose_buffer_frames(300, BufferSizeRange{1024, 256}), 300u);
}

TEST(OutputWorker, EngineBuildTimeDoesNotCountAgainstTheBudget) {
  FakeLayer layer;
  std::atomic<int> renders{0};
  // The budget is 200 ms while the audio side takes 600 ms to prepare, so the start succeeds only
  // if preparation is left out of the time measured.
  WorkerEnvironment environment{&layer, 200ms, {}};
  auto stream = spawn_output_worker({std::nullopt, std::nullopt, 256, false}, feed_after(600ms, &renders), environment);
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  EXPECT_EQ(stream->info(), (OutputStreamInfo{"fake", 48000, 256, 2}));
  // The first callback comes from another thread, so this polls for up to about 2 s (400 rounds of
  // 5 ms) and leaves at the first render.
  for (int i = 0; i < 400 && renders.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GT(renders.load(), 0);
  EXPECT_EQ(stream->health_message(), std::nullopt);
  stream->stop();
  // Stopping a second time must do no harm.
  stream->stop();
}

TEST(OutputWorker, StalledOpeningTimesOut) {
  auto layer = std::make_shared<FakeLayer>();
  layer->device->behaviour.lookup_stall = 500ms;
  std::atomic<int> renders{0};
  // The worker gets a plain pointer to the layer and is still inside the lookup when the 100 ms
  // budget runs out. The layer must therefore stay alive through the sleep below, which lasts past
  // the end of the 500 ms stall.
  WorkerEnvironment environment{layer.get(), 100ms, {}};
  auto stream = spawn_output_worker({std::nullopt, std::nullopt, 256, false}, feed_after(0ms, &renders), environment);
  ASSERT_FALSE(stream.has_value());
  ASSERT_NE(stream.error().output_error(), nullptr);
  EXPECT_EQ(stream.error().display(), "audio stream start timed out after 100 ms");
  // The abandoned worker finds nobody waiting and ends on its own.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(renders.load(), 0);
}

TEST(OutputWorker, StreamBuildFallbacksAndFailures) {
  struct Case {
    Behaviour behaviour;
    const char* error;  // nullptr: starts
    std::size_t builds;
  };
  // A refused fixed size leads to a second build with the device's default size, and if that fails
  // too, the error carries both reasons. A failure to play is not retried, so that case sees a
  // single build.
  const Case cases[] = {
      {{0ms, true, false, false}, nullptr, 2},
      {{0ms, true, true, false},
       "audio stream error: output stream failed with fixed buffer (audio stream error: period refused); default buffer also "
       "failed: audio stream error: device busy",
       2},
      {{0ms, false, false, true}, "audio stream error: could not start the output stream: cannot start", 1},
  };
  for (const auto& c : cases) {
    FakeLayer layer;
    layer.device->behaviour = c.behaviour;
    std::atomic<int> renders{0};
    auto stream = spawn_output_worker({std::nullopt, std::nullopt, 128, false}, feed_after(0ms, &renders), {&layer, 2000ms, {}});
    EXPECT_EQ(layer.device->builds.size(), c.builds);
    if (!c.error) {
      ASSERT_TRUE(stream.has_value()) << stream.error().display();
      // The reported size stays at the chosen 128 even though the stream was built with the
      // device's default size.
      EXPECT_EQ(stream->info().buffer_frames, 128u);
      // One 1000-frame buffer already needs eight chunks, since seven of 128 cover only 896
      // frames.
      for (int i = 0; i < 400 && renders.load() < 8; ++i) std::this_thread::sleep_for(5ms);
      // A 1000-frame device buffer still renders in chunks of the chosen 128.
      EXPECT_GE(renders.load(), 8);
    } else {
      ASSERT_FALSE(stream.has_value());
      EXPECT_EQ(stream.error().display(), c.error);
    }
  }
}

TEST(OutputWorker, EngineFailureIsPassedOn) {
  FakeLayer layer;
  auto stream = spawn_output_worker(
      {std::nullopt, std::nullopt, 128, false},
      [](const OutputStreamInfo&) -> std::expected<AudioSide, OutputError> {
        return std::unexpected(OutputError::engine("engine refused"));
      },
      {&layer, 2000ms, {}});
  ASSERT_FALSE(stream.has_value());
  // The engine's text arrives as it was given, without an audio device or stream prefix.
  EXPECT_EQ(stream.error().display(), "engine refused");
  // No build was attempted, which shows that the audio side is prepared before the device is asked
  // for a stream.
  EXPECT_TRUE(layer.device->builds.empty());
}

TEST(OutputWorker, RealtimeStartsPending) {
  FakeLayer layer;
  std::atomic<int> renders{0};
  // Asks for realtime scheduling with a client whose bus path does not exist. The start must
  // succeed all the same, and no health message is expected right after it.
  auto stream = spawn_output_worker({std::nullopt, std::nullopt, 128, true}, feed_after(0ms, &renders),
                                    {&layer, 2000ms, [] { return std::make_unique<RealtimeKitClient>(std::string("unix:path=/nonexistent")); }});
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->health_message(), std::nullopt);
}
