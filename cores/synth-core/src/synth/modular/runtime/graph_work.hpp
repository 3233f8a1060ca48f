#pragma once
// Adding work records: every counter saturates at 2^64 - 1 instead of
// wrapping, and the total remembers that it saturated.
#include "synth/instrument/render_outcome.hpp"
#include "synth/phase_reconstruction/records/phase_mixture.hpp"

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

// Counter 0 counts node steps; a "moment20" sample's 32 integration counters
// follow it in their declaration order, so they fill the record exactly.
inline constexpr std::size_t kPhaseMixtureWorkFirstCounter = 1;
static_assert(kPhaseMixtureWorkFirstCounter + PhaseMixtureWork::kCounters == std::size(GraphWork{}.counters));

// Audio render thread; no alloc, no lock. Adds one sample's counters, each
// widened to 64 bits, with the saturation and flag of saturating_add; the
// caller adds them whether the sample succeeded or failed.
inline void add_phase_mixture_work(GraphWork& total, const PhaseMixtureWork& work) noexcept {
  GraphWork item{};
  for (std::size_t i = 0; i < PhaseMixtureWork::kCounters; ++i)
    item.counters[kPhaseMixtureWorkFirstCounter + i] = work.counter(i);
  saturating_add(total, item);
}

}  // namespace corvina::synth
