#pragma once
// RealtimeKit client: raises another thread of this process to real-time
// scheduling through the org.freedesktop.RealtimeKit1 service on the system bus.
#include <sys/types.h>

#include <cstdint>
#include <expected>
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
};

class RealtimeKitClient {
 public:
  // The system bus by default; tests point it at a private bus address.
  explicit RealtimeKitClient(std::optional<std::string> bus_address = std::nullopt);

  // The priority and time limit asked for follow from one buffer's duration.
  std::expected<RealtimeHandle, std::string> promote(const ThreadInfo& thread, std::uint32_t buffer_frames,
                                                     std::uint32_t sample_rate);
  std::expected<void, std::string> release(const RealtimeHandle& handle);

  // The real-time priority asked of the service.
  static constexpr std::int32_t kPriority = 10;

 private:
  std::optional<std::string> bus_address_;
};

}  // namespace corvina::audio
