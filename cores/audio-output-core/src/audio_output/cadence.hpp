#pragma once
// Cadence supervision: the first callbacks tell a device that plays at its
// rate from one that swallows samples without a playback clock. The tracker
// runs in the render callback; the verdict is acted on by the output worker.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "audio_output/rtkit.hpp"

namespace corvina::audio {

struct ThreadInfoUnavailable {};
struct NoPlaybackClock {};
using CadenceValue = std::variant<std::monostate, ThreadInfo, ThreadInfoUnavailable, NoPlaybackClock>;

struct CadenceSlot {
  std::mutex lock;
  CadenceValue value;
};

// Monotonic clock, injectable so tests can replay callback timings.
using MonotonicClock = std::function<std::chrono::nanoseconds()>;
std::chrono::nanoseconds steady_now();

class CadenceTracker {
 public:
  enum class Verdict : std::uint8_t { None, RealTime, TooFast };
  enum class State : std::uint8_t { Measuring, DecidedRealTime, DecidedTooFast };

  explicit CadenceTracker(std::shared_ptr<CadenceSlot> slot, std::chrono::nanoseconds (*clock)() = nullptr,
                          std::expected<ThreadInfo, std::string> (*thread_info)() noexcept = nullptr);

  // callback thread; no alloc. Gives false once the verdict is published and
  // the tracker is to be dropped. Publishing locks the slot once.
  bool observe(std::uint64_t frames, std::uint32_t sample_rate);

  State state() const { return state_; }

 private:
  std::optional<std::chrono::nanoseconds> window_start_;
  std::uint64_t window_frames_ = 0;
  std::uint64_t largest_callback_ = 0;
  std::uint64_t window_callbacks_ = 0;
  Verdict last_verdict_ = Verdict::None;
  State state_ = State::Measuring;
  std::shared_ptr<CadenceSlot> slot_;
  std::chrono::nanoseconds (*clock_)();
  std::expected<ThreadInfo, std::string> (*thread_info_)() noexcept;
};

// Shared by the stream handle, the worker and the stream's error callback.
struct OutputHealth {
  std::mutex detail_lock;
  std::optional<std::string> detail;
  std::atomic<std::uint8_t> status{0};
  // Recovered underruns: added by the stream's callback thread, read by the
  // stream's owner to count and log them.
  std::atomic<std::uint64_t> underruns{0};
};

// status codes of OutputHealth
inline constexpr std::uint8_t kHealthy = 0;
inline constexpr std::uint8_t kDeviceGone = 1;
inline constexpr std::uint8_t kStreamError = 2;
inline constexpr std::uint8_t kNoPlaybackClock = 3;
inline constexpr std::uint8_t kCadencePending = 4;

std::optional<std::string> health_message(std::uint8_t status);

// What the supervisor watches of a stream.
enum class SupervisionMode : std::uint8_t { CadenceOnly = 0, CadenceAndPromotion = 1, None = 2 };

struct StreamSupervision {
  std::shared_ptr<CadenceSlot> slot;  // absent without supervision
  std::uint32_t buffer_frames = 0;
  std::uint32_t sample_rate = 0;
  SupervisionMode mode = SupervisionMode::None;
};

struct PreparedSupervision {
  std::optional<CadenceTracker> tracker;
  StreamSupervision supervision;
};

PreparedSupervision prepare_supervision(bool realtime, std::uint32_t buffer_frames, std::uint32_t sample_rate);

// What the worker waits on: a stop message, or the end of the wait.
class StopSignal {
 public:
  // Waits up to `timeout` (forever when none); true when stop was asked.
  virtual bool wait(std::optional<std::chrono::milliseconds> timeout) = 0;
  virtual ~StopSignal() = default;
};

// The worker's side of the supervision: polls the slot every 10 ms until a
// verdict or a stop; promotes the callback thread where mode 1 allows. A stop
// is noticed within 10 ms also while the bus calls of a promotion wait; once
// promoted, a withdrawal by the CPU limit becomes the detail text.
void promote_audio_thread(StopSignal& stop, const StreamSupervision& supervision, OutputHealth& health,
                          RealtimeKitClient* client);

inline constexpr const char* kRealtimeWithdrawn =
    "realtime audio scheduling withdrawn: the audio thread reached its real-time CPU limit";

// Writes "velmora: {}" to standard error and keeps the text as the detail.
void warn_output(OutputHealth& health, const std::string& message);

}  // namespace corvina::audio
