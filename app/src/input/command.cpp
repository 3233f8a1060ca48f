/*
 * Rounds a requested buffer size to one of four fixed sizes.
 */
#include "input/command.hpp"

#include <cmath>

namespace corvina::app {

std::uint32_t snap_buffer_frames(std::uint32_t frames) noexcept {
  constexpr std::uint32_t kSizes[] = {256, 512, 1024, 2048};
  std::uint32_t best = kSizes[0];
  std::uint64_t best_distance = UINT64_MAX;
  for (std::uint32_t size : kSizes) {
    const std::uint64_t distance = frames > size ? frames - size : size - frames;
    // Strictly less keeps the earlier size on a tie: 768 is 256 from both 512 and 1024, giving
    // 512.
    if (distance < best_distance) {
      best = size;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace corvina::app
