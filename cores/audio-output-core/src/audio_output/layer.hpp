#pragma once
// The audio output layer: what the device lookup, the output worker and the
// render callback need of a sound system. AlsaLayer is the one the program
// uses; tests substitute their own.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvina::audio {

// In this order; the render callback has one instance per format.
enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
inline constexpr int kSampleFormatCount = 10;

struct BufferSizeRange {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  bool operator==(const BufferSizeRange&) const = default;
};

struct OutputFormat {
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 48000;
  std::optional<BufferSizeRange> buffer_size;  // none: unknown
  SampleFormat sample_format = SampleFormat::F32;
  bool operator==(const OutputFormat&) const = default;
};

struct SupportedOutputConfig {
  std::uint16_t channels = 2;
  SampleFormat sample_format = SampleFormat::F32;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  std::optional<BufferSizeRange> buffer_size;
};

// Timestamps of one data callback on the stream's clock.
struct CallbackTimes {
  std::chrono::nanoseconds callback{0};
  std::chrono::nanoseconds playback{0};
};

// The device buffer of one callback: interleaved samples of the stream format.
struct DeviceBuffer {
  void* data = nullptr;
  std::size_t samples = 0;
  SampleFormat format = SampleFormat::F32;
};

// Underrun: the device ran dry, the stream recovered and the device takes
// frames again; it is a count, not a failure. The others end the stream.
enum class StreamErrorKind : std::uint8_t { DeviceNotAvailable, Other, Underrun };

// callback thread; no alloc, no lock
using DataCallback = std::function<void(DeviceBuffer, CallbackTimes)>;
// callback thread
using ErrorCallback = std::function<void(StreamErrorKind, const std::string&)>;

struct StreamConfig {
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 48000;
  std::optional<std::uint32_t> fixed_buffer_frames;  // none: the layer's default
  SampleFormat sample_format = SampleFormat::F32;
};

// What the device really holds for a built stream; 0 when the layer cannot tell.
struct StreamLayout {
  std::uint32_t period_frames = 0;
  std::uint32_t buffer_frames = 0;
  bool operator==(const StreamLayout&) const = default;
};

// A buffer of one period underruns at every period: at least two. On direct
// hardware two do, as the card's own clock wakes the stream.
inline constexpr std::uint32_t kMinPeriods = 2;
// Through a sound server the stream is one client among others, woken late
// on a busy desktop: four periods give it three to catch up in.
inline constexpr std::uint32_t kServerPeriods = 4;
// Through a server, periods of 256 frames (four of them, 21 ms) were heard
// in pieces on both PipeWire and PulseAudio; 512 holds there.
inline constexpr std::uint32_t kSmallestServerPeriod = 512;

// What a stream with a fixed buffer size asks of the device: the size sets
// the period, raised to what a server can keep fed, in two periods on
// direct hardware and four through a server. The device may grant less.
constexpr StreamLayout planned_layout(std::uint32_t frames, bool direct_hardware) {
  const std::uint32_t period = direct_hardware || frames >= kSmallestServerPeriod ? frames : kSmallestServerPeriod;
  const std::uint64_t buffer = std::uint64_t{period} * (direct_hardware ? kMinPeriods : kServerPeriods);
  return {period, buffer > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(buffer)};
}

// A running or built stream; destroying it stops and joins its callback thread.
class OutputStreamHandle {
 public:
  virtual ~OutputStreamHandle() = default;
  virtual std::expected<void, std::string> play() = 0;
  virtual StreamLayout layout() const { return {}; }
};

class OutputDevice {
 public:
  virtual ~OutputDevice() = default;
  virtual std::expected<std::string, std::string> name() const = 0;
  virtual std::expected<std::vector<SupportedOutputConfig>, std::string> supported_output_configs() const = 0;
  virtual std::expected<OutputFormat, std::string> default_output_config() const = 0;
  virtual std::expected<std::unique_ptr<OutputStreamHandle>, std::string> build_output_stream(
      const StreamConfig& config, DataCallback data, ErrorCallback error) const = 0;
  // True when the device exists but another stream holds it: it is still an
  // output device, and opening it tells that it is busy.
  virtual bool in_use() const { return false; }
};

class OutputLayer {
 public:
  virtual ~OutputLayer() = default;
  virtual std::expected<std::vector<std::shared_ptr<OutputDevice>>, std::string> devices() const = 0;
  virtual std::shared_ptr<OutputDevice> default_output_device() const = 0;
};

// The ALSA layer of the program; one instance serves the whole process.
const OutputLayer& alsa_layer();

// A device counts as an output when its configurations can be read and hold
// at least one entry, or when it is in use by another stream.
bool is_output_device(const OutputDevice& device);

}  // namespace corvina::audio
