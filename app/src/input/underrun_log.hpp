#pragma once
// The log's view of the output devices' underruns: the first one at once,
// then at most one line per interval, with what came since the last line.
// The audio thread only counts; the actor reads the count and logs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "input/clock.hpp"

namespace corvina::app {

inline constexpr std::string_view kAudioOutputLogTarget = "corvina::app::audio_output";

class UnderrunLog {
 public:
  explicit UnderrunLog(Duration interval = std::chrono::seconds(10)) : interval_(interval) {}

  // actor thread. The line to log for the running total at `now`, if one is due.
  std::optional<std::string> update(std::uint64_t total, Instant now);

 private:
  Duration interval_;
  std::uint64_t logged_ = 0;
  std::optional<Instant> last_line_;
};

}  // namespace corvina::app
