#pragma once
// Adding work records: every counter saturates at 2^64 - 1 instead of
// wrapping, and the total remembers that it saturated.
#include "synth/engine/render_outcome.hpp"

namespace corvina::synth {

// Audio render thread; no alloc, no lock. total += item counter by counter;
// total's flag |= item's flag | any addition saturated.
inline void saturating_add(GraphWork& total, const GraphWork& item) noexcept {
  bool saturated = false;
  for (int i = 0; i < 33; ++i) {
    std::uint64_t sum;
    const bool over = __builtin_add_overflow(total.counters[i], item.counters[i], &sum);
    total.counters[i] = over ? ~std::uint64_t{0} : sum;
    saturated |= over;
  }
  total.overflow = total.overflow | item.overflow | saturated;
}

}  // namespace corvina::synth
