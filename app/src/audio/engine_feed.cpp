/*
 * Adapts the engine's output renderer and the waveform writer to the two interfaces the audio
 * callback drives, so the callback side needs neither type. Each factory moves its argument into
 * the adapter it returns, and the caller owns that adapter.
 */
#include "audio/engine_feed.hpp"

namespace corvina::app {

namespace {

class EngineFeed final : public audio::CallbackFeed {
 public:
  explicit EngineFeed(synth::OutputFeed feed) : feed_(std::move(feed)) {}
  void render_entry(std::span<float> left, std::span<float> right) override {
    synth::output_render_entry(feed_, left, right);
  }
  void set_playback_estimate(std::optional<std::chrono::nanoseconds> estimate) override {
    if (!estimate) {
      feed_.set_driver_estimate(std::nullopt);
      return;
    }
    // The cast is explicit because the steady clock's tick need not be a nanosecond, and chrono
    // does not convert to a coarser tick implicitly.
    feed_.set_driver_estimate(
        synth::FrameClockInstant(std::chrono::duration_cast<std::chrono::steady_clock::duration>(*estimate)));
  }

 private:
  synth::OutputFeed feed_;
};

class ScopeSink final : public audio::CaptureSink {
 public:
  explicit ScopeSink(std::shared_ptr<pcm::WaveformCapture> capture) : writer_(std::move(capture)) {}
  void write(std::span<const float> left, std::span<const float> right, std::uint32_t sample_rate) override {
    (void)writer_.write(left, right, sample_rate);
  }

 private:
  pcm::WaveformCaptureWriter writer_;
};

}  // namespace

std::unique_ptr<audio::CallbackFeed> make_engine_feed(synth::OutputFeed feed) {
  return std::make_unique<EngineFeed>(std::move(feed));
}

std::unique_ptr<audio::CaptureSink> make_scope_sink(std::shared_ptr<pcm::WaveformCapture> capture) {
  return std::make_unique<ScopeSink>(std::move(capture));
}

}  // namespace corvina::app
