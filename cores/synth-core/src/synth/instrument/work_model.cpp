/*
 * Scales and sums work counters dimension by dimension, saturating at each step so that a huge
 * total stays at the maximum instead of wrapping to a small one.
 */
#include "synth/instrument/work_model.hpp"

#include "sync/saturating.hpp"

namespace corvina::synth {

WorkModel scaled(const WorkModel& model, std::uint64_t n) noexcept {
  WorkModel out;
  for (std::size_t i = 0; i < kWorkDimensions; ++i) out.counters[i] = sync::sat_mul(model.counters[i], n);
  return out;
}

void add_saturating(WorkModel& total, const WorkModel& addend) noexcept {
  for (std::size_t i = 0; i < kWorkDimensions; ++i)
    total.counters[i] = sync::sat_add(total.counters[i], addend.counters[i]);
}

}  // namespace corvina::synth
