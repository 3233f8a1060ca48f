/*
 * Supplies the process-wide steady clock: one stateless object, created on the first call and
 * shared by all later callers.
 */
#include "input/clock.hpp"

namespace corvina::app {

namespace {
class SteadyClock final : public MonotonicClock {
 public:
  Instant now() const noexcept override { return std::chrono::steady_clock::now(); }
};
}  // namespace

std::shared_ptr<const MonotonicClock> system_clock() {
  static const std::shared_ptr<const MonotonicClock> clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace corvina::app
