#pragma once
// The output worker: a thread that owns the output stream for its whole life.
// It finds the device and format, has the engine output prepared for the
// device's rate, builds and starts the stream, reports readiness, supervises
// the cadence and keeps the stream until it is told to stop.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "audio_output/cadence.hpp"
#include "audio_output/callback.hpp"
#include "audio_output/layer.hpp"
#include "audio_output/output_error.hpp"
#include "sync/thread.hpp"

namespace corvina::audio {

struct OutputRequest {
  std::optional<std::string> device;
  std::optional<std::uint32_t> sample_rate;
  std::uint32_t buffer_frames = 512;
  bool realtime = true;
};

struct OutputStreamInfo {
  std::string device_name;
  std::uint32_t sample_rate = 0;
  std::uint32_t buffer_frames = 0;
  std::uint16_t channels = 1;
  // What the device really holds once the stream is built; 0 when the layer
  // cannot tell.
  std::uint32_t device_period_frames = 0;
  std::uint32_t device_buffer_frames = 0;
  // Whether the device is direct hardware (planned_layout differs).
  bool direct_hardware = false;
  bool operator==(const OutputStreamInfo&) const = default;
};

// An engine error (its display text) or an error of the output core.
struct OutputError {
  std::variant<std::string, AudioOutputError> error;
  static OutputError engine(std::string text) { return {std::move(text)}; }
  static OutputError output(AudioOutputError e) { return {std::move(e)}; }
  std::string display() const;
  const AudioOutputError* output_error() const { return std::get_if<AudioOutputError>(&error); }
};

// What the engine side hands the callback: the feed and the optional capture.
struct AudioSide {
  std::unique_ptr<CallbackFeed> feed;
  std::unique_ptr<CaptureSink> capture;
};

// Builds the engine output for the stream; runs on the worker thread, and the
// time it takes does not count against the start budget.
using PrepareAudioSide = std::function<std::expected<AudioSide, OutputError>(const OutputStreamInfo&)>;

struct WorkerEnvironment {
  const OutputLayer* layer = nullptr;               // the ALSA layer when null
  std::chrono::milliseconds start_budget{5000};
  std::function<std::unique_ptr<RealtimeKitClient>()> realtime_client;  // system bus when empty
};

class OutputStream {
 public:
  OutputStream() = default;
  OutputStream(OutputStream&&) noexcept = default;
  OutputStream& operator=(OutputStream&&) noexcept;
  ~OutputStream();

  // Stops the stream and joins the worker; later calls return at once.
  void stop();
  std::optional<std::string> health_message() const;
  std::optional<std::string> detail() const;
  const OutputStreamInfo& info() const { return info_; }
  std::uint8_t status() const;
  // Underruns the device recovered from so far; any thread.
  std::uint64_t underruns() const;

  struct Shared;

 private:
  friend std::expected<OutputStream, OutputError> spawn_output_worker(const OutputRequest&, PrepareAudioSide,
                                                                      const WorkerEnvironment&);
  std::shared_ptr<Shared> shared_;
  OutputStreamInfo info_;
  std::shared_ptr<OutputHealth> health_;
  sync::NamedThread worker_;
};

// control thread; blocks until ready, failed, or the start budget ran out.
std::expected<OutputStream, OutputError> spawn_output_worker(const OutputRequest& request, PrepareAudioSide prepare,
                                                             const WorkerEnvironment& environment = {});

std::uint32_t choose_buffer_frames(std::uint32_t requested, std::optional<BufferSizeRange> range);

}  // namespace corvina::audio
