#pragma once
// The render callback: takes the callback state on its first call, asks the
// engine's feed for planar stereo in chunks of the chosen buffer size, copies
// each chunk to the waveform capture and writes the device channels in the
// device's sample format.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio_output/cadence.hpp"
#include "audio_output/layer.hpp"
#include "sync/fatal.hpp"
#include "sync/saturating.hpp"

namespace corvina::audio {

// What the callback renders from: the output renderer, or the consumer of the
// render-ahead worker.
class CallbackFeed {
 public:
  virtual ~CallbackFeed() = default;
  // audio thread; no alloc, no lock. Fills exactly left.size() frames.
  virtual void render_entry(std::span<float> left, std::span<float> right) = 0;
  // audio thread; no alloc, no lock. When the next frames will be heard.
  virtual void set_playback_estimate(std::optional<std::chrono::nanoseconds> estimate) = 0;
};

// The scope's copy of what is played.
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  // audio thread; no alloc, no lock
  virtual void write(std::span<const float> left, std::span<const float> right, std::uint32_t sample_rate) = 0;
};

struct CallbackState {
  std::unique_ptr<CallbackFeed> feed;
  std::unique_ptr<CaptureSink> capture;
  std::uint32_t sample_rate = 48000;
  std::optional<CadenceTracker> cadence;
  std::vector<float> left;
  std::vector<float> right;
  std::uint64_t channels = 2;
  std::uint64_t chunk_frames = 512;
};

// Holds the state until the first callback of either stream build takes it.
struct CallbackHandoff {
  std::optional<CallbackState> state;
  std::atomic<std::uint8_t> taken{0};
};

// Channel layout: mono is the mean, then left, right and silence. Non-finite
// values become 0; the result is within -1..1.
inline float output_channel_sample(std::size_t channel, std::size_t channels, float left, float right) {
  float value;
  if (channels < 2) {
    value = (left + right) * 0.5f;
  } else {
    value = channel == 0 ? left : channel == 1 ? right : 0.0f;
  }
  if (!std::isfinite(value)) return 0.0f;
  return value < -1.0f ? -1.0f : value > 1.0f ? 1.0f : value;
}

template <SampleFormat F> struct SampleType;
template <> struct SampleType<SampleFormat::I8> { using type = std::int8_t; };
template <> struct SampleType<SampleFormat::I16> { using type = std::int16_t; };
template <> struct SampleType<SampleFormat::I32> { using type = std::int32_t; };
template <> struct SampleType<SampleFormat::I64> { using type = std::int64_t; };
template <> struct SampleType<SampleFormat::U8> { using type = std::uint8_t; };
template <> struct SampleType<SampleFormat::U16> { using type = std::uint16_t; };
template <> struct SampleType<SampleFormat::U32> { using type = std::uint32_t; };
template <> struct SampleType<SampleFormat::U64> { using type = std::uint64_t; };
template <> struct SampleType<SampleFormat::F32> { using type = float; };
template <> struct SampleType<SampleFormat::F64> { using type = double; };

// x within -1..1; float arithmetic, integers truncate toward zero.
template <SampleFormat F>
typename SampleType<F>::type convert_sample(float x) {
  using T = typename SampleType<F>::type;
  if constexpr (F == SampleFormat::I8) {
    float v = x * 128.0f;
    v = v < -128.0f ? -128.0f : v > 127.0f ? 127.0f : v;
    return static_cast<T>(v);
  } else if constexpr (F == SampleFormat::I16) {
    float v = x * 32768.0f;
    v = v < -32768.0f ? -32768.0f : v > 32767.0f ? 32767.0f : v;
    return static_cast<T>(v);
  } else if constexpr (F == SampleFormat::I32) {
    return sync::sat_cast<std::int32_t>(x * 2147483648.0f);
  } else if constexpr (F == SampleFormat::I64) {
    return sync::sat_cast<std::int64_t>(x * 9223372036854775808.0f);
  } else if constexpr (F == SampleFormat::U8) {
    return static_cast<T>(convert_sample<SampleFormat::I8>(x) + 128);
  } else if constexpr (F == SampleFormat::U16) {
    return static_cast<T>(static_cast<std::uint16_t>(convert_sample<SampleFormat::I16>(x)) ^ 0x8000u);
  } else if constexpr (F == SampleFormat::U32) {
    return static_cast<std::uint32_t>(convert_sample<SampleFormat::I32>(x)) + 2147483648u;
  } else if constexpr (F == SampleFormat::U64) {
    return static_cast<std::uint64_t>(convert_sample<SampleFormat::I64>(x)) ^ (std::uint64_t{1} << 63);
  } else if constexpr (F == SampleFormat::F32) {
    return x;
  } else {
    return static_cast<double>(x);
  }
}

template <SampleFormat F>
typename SampleType<F>::type silence_value() {
  return convert_sample<F>(0.0f);
}

// audio thread; no alloc, no lock (but the cadence verdict's one publication)
template <SampleFormat F>
void render_callback(std::span<typename SampleType<F>::type> buffer, CallbackState& state,
                     std::optional<std::chrono::nanoseconds> estimate, std::uint32_t sample_rate) {
  const std::size_t channels = state.channels < 1 ? 1 : static_cast<std::size_t>(state.channels);
  if (state.cadence) {
    if (!state.cadence->observe(buffer.size() / channels, sample_rate)) state.cadence.reset();
  }
  const std::uint64_t chunk_frames = state.chunk_frames < 1 ? 1 : state.chunk_frames;
  const std::size_t chunk = static_cast<std::size_t>(chunk_frames) * channels;
  sync::ensure(chunk != 0, "chunk size must be non-zero");
  const double rate = sample_rate < 1 ? 1.0 : static_cast<double>(sample_rate);
  const auto silence = silence_value<F>();
  std::size_t done = 0;
  for (std::uint64_t k = 0; done < buffer.size(); ++k) {
    const std::size_t n = std::min(chunk, buffer.size() - done);
    const std::size_t frames = n / channels;
    if (frames >= 1) {
      std::optional<std::chrono::nanoseconds> chunk_estimate;
      if (estimate) {
        const double offset = std::round(static_cast<double>(k) * static_cast<double>(chunk_frames) / rate * 1e9);
        const double total = static_cast<double>(estimate->count()) + offset;
        if (offset < 9.2e18 && total < 9.2e18) {
          chunk_estimate = *estimate + std::chrono::nanoseconds(static_cast<std::int64_t>(offset));
        }
      }
      state.feed->set_playback_estimate(chunk_estimate);
      sync::ensure(frames <= state.left.size() && frames <= state.right.size(),
                   "render chunk exceeds the callback's scratch buffers");
      std::span<float> left(state.left.data(), frames);
      std::span<float> right(state.right.data(), frames);
      state.feed->render_entry(left, right);
      if (state.capture) state.capture->write(left, right, sample_rate);
    }
    auto* out = buffer.data() + done;
    for (std::size_t i = 0; i < frames; ++i) {
      for (std::size_t j = 0; j < channels; ++j) {
        out[i * channels + j] = convert_sample<F>(output_channel_sample(j, channels, state.left[i], state.right[i]));
      }
    }
    for (std::size_t s = frames * channels; s < n; ++s) out[s] = silence;
    done += n;
  }
}

// The data callback handed to the layer. Destroying it destroys the state.
class OutputDataCallback {
 public:
  OutputDataCallback(std::shared_ptr<CallbackHandoff> handoff, std::uint32_t sample_rate,
                     std::chrono::nanoseconds (*clock)() = nullptr)
      : handoff_(std::move(handoff)), sample_rate_(sample_rate), clock_(clock ? clock : &steady_now) {}

  // audio thread; no alloc, no lock
  void operator()(DeviceBuffer buffer, CallbackTimes times);

  bool holds_state() const { return own_.has_value(); }

 private:
  std::shared_ptr<CallbackHandoff> handoff_;
  std::optional<CallbackState> own_;
  std::uint32_t sample_rate_;
  std::chrono::nanoseconds (*clock_)();
};

// Fills a device buffer with its format's silence.
void fill_silence(DeviceBuffer buffer);

}  // namespace corvina::audio
