#pragma once
// RealtimeKit client: raises another thread of this process to real-time
// scheduling through the org.freedesktop.RealtimeKit1 service on the system bus.
//
// Every D-Bus call is made without blocking: the client waits for the reply in
// short rounds and asks `cancelled` between them, so a stop is never held up
// by a bus or a service that does not answer.
//
// The real-time CPU limit is set with its soft limit below the hard one. When
// the soft limit is reached the kernel sends SIGXCPU; the handler puts every
// promoted thread back to ordinary scheduling (so the hard limit, which kills
// the process, is never reached) and marks the promotion withdrawn.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace corvina::audio {

struct ThreadInfo {
  pid_t process = 0;
  pid_t thread = 0;
};

// any thread; no alloc, no lock
std::expected<ThreadInfo, std::string> current_thread_info() noexcept;

// A promotion that is undone by release().
struct RealtimeHandle {
  ThreadInfo thread;
  int previous_policy = 0;
  int previous_priority = 0;
  int guard_slot = -1;  // where the CPU-limit handler finds the thread
};

// Asked between the rounds of every wait for the bus; true ends the call.
using CancelCheck = std::function<bool()>;

class RealtimeKitClient {
 public:
  // The system bus by default; tests point it at a private bus address.
  explicit RealtimeKitClient(std::optional<std::string> bus_address = std::nullopt);

  // The priority and time limit asked for follow from one buffer's duration.
  // Error: the bus's or the service's text, or "cancelled".
  std::expected<RealtimeHandle, std::string> promote(const ThreadInfo& thread, std::uint32_t buffer_frames,
                                                     std::uint32_t sample_rate, const CancelCheck& cancelled = {});
  std::expected<void, std::string> release(const RealtimeHandle& handle);

  // True once the CPU-limit handler has put the handle's thread back to
  // ordinary scheduling. Any thread.
  static bool withdrawn(const RealtimeHandle& handle) noexcept;

  // The real-time priority asked of the service.
  static constexpr std::int32_t kPriority = 10;
  // The longest wait for one reply.
  static constexpr int kCallTimeoutMs = 5000;

 private:
  std::optional<std::string> bus_address_;
};

// The soft and hard real-time CPU limits (microseconds) for a buffer of
// `buffer_frames` at `sample_rate`, within the service's largest (none or
// 0: no bound). Soft is always below hard.
struct CpuLimits {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
};
CpuLimits realtime_cpu_limits(std::uint32_t buffer_frames, std::uint32_t sample_rate,
                              std::optional<std::int64_t> service_max);

}  // namespace corvina::audio
