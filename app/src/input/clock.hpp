#pragma once
// The monotonic clock the actor and its workers read, injectable so that the
// back-off ladders (0.25 s doubling to 8 s) can be driven in tests.
#include <chrono>
#include <memory>

namespace corvina::app {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  // any thread; wait-free.
  virtual Instant now() const noexcept = 0;
};

// The steady clock of the system.
std::shared_ptr<const MonotonicClock> system_clock();

}  // namespace corvina::app
