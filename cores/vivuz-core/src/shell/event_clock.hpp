#pragma once
// Pointer-button times on the frame clock. SDL stamps an event when it reads
// it from the window system, which a slow frame delays; the X server stamps
// it when it happened, in its own milliseconds. Differences of server stamps
// are exact, so a server stamp is placed by the smallest lag seen between a
// stamp and its read (an event read at once), never after its own read.
#include <algorithm>
#include <cstdint>
#include <optional>

namespace corvina::kit {

class EventClock {
 public:
  // SDL's millisecond ticks and the frame clock, read together. 32-bit
  // stamps wrap, so they are placed relative to this pair.
  void sync_ticks(std::uint32_t ticks_now, double now) {
    ticks_ref_ = ticks_now;
    ticks_ref_time_ = now;
  }
  // Where SDL read an event stamped `ticks` (the frame clock).
  double from_ticks(std::uint32_t ticks) const {
    return ticks_ref_time_ + double(std::int32_t(ticks - ticks_ref_)) / 1000.0;
  }

  // Where an event stamped `server_ms` by the X server happened, given that
  // it was read at `read_at`.
  double from_server(std::uint32_t server_ms, double read_at) {
    if (!server_ref_) server_ref_ = server_ms;
    server_seconds_ += double(std::int32_t(server_ms - *server_ref_)) / 1000.0;
    server_ref_ = server_ms;
    const double lag = read_at - server_seconds_;
    // A stamp far behind the lag seen so far means the server's clock moved
    // (or this is the first): start from this read again.
    if (!offset_ || lag < *offset_ || lag - *offset_ > kStale) offset_ = lag;
    return std::min(server_seconds_ + *offset_, read_at);
  }

  // No reading lags this long behind its event; past it the read time holds.
  static constexpr double kStale = 1.0;

 private:
  std::uint32_t ticks_ref_ = 0;
  double ticks_ref_time_ = 0.0;
  std::optional<std::uint32_t> server_ref_;
  double server_seconds_ = 0.0;  // the server's clock, unwrapped
  std::optional<double> offset_;
};

}  // namespace corvina::kit
