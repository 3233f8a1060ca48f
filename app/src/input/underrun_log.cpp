/*
 * Turns a running underrun total into rate-limited log text; the stored total moves only when a
 * line is returned, so underruns held back are counted in the next line.
 */
#include "input/underrun_log.hpp"

#include "sync/text.hpp"

namespace corvina::app {

std::optional<std::string> UnderrunLog::update(std::uint64_t total, Instant now) {
  if (total <= logged_) return std::nullopt;
  if (last_line_ && now - *last_line_ < interval_) return std::nullopt;
  std::string line = sync::fill("audio output underruns: {} more, {} in all; the device ran out of frames and was recovered",
                                total - logged_, total);
  logged_ = total;
  last_line_ = now;
  return line;
}

}  // namespace corvina::app
