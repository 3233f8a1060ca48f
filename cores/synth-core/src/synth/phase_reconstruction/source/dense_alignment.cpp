/*
 * Joins the stored tail of the previous sample to the head of the current one and hands back the
 * new tail, without changing the history it was given.
 */
#include "synth/phase_reconstruction/source/dense_alignment.hpp"

#include <algorithm>
#include <cmath>

namespace corvina::synth {

std::expected<AlignedBlock, SubSampleFailure> AlignedBlock::align(const AlignmentHistory& history,
                                                                  const std::array<dsp::Interval, 32>& enclosures,
                                                                  const std::array<double, 32>& values) noexcept {
  // SubSampleFailure's first field tells the caller which stream failed, 0 for values and 1 for
  // enclosures; the second is the first bad index.
  for (std::size_t i = 0; i < 32; ++i)
    if (!std::isfinite(values[i])) return std::unexpected(SubSampleFailure{0, i});
  for (std::size_t i = 0; i < 32; ++i)
    if (!std::isfinite(enclosures[i].lo) || !std::isfinite(enclosures[i].hi))
      return std::unexpected(SubSampleFailure{1, i});
  AlignedBlock out;
  std::copy(history.enclosures.begin(), history.enclosures.end(), out.enclosures.begin());
  std::copy(history.values.begin(), history.values.end(), out.values.begin());
  // Current sub-samples 0..3 fill output slots 28..31; 4..31 become slots 0..27 of the next block,
  // so sub-sample 4 comes out 28 positions late.
  std::copy(enclosures.begin(), enclosures.begin() + 4, out.enclosures.begin() + 28);
  std::copy(values.begin(), values.begin() + 4, out.values.begin() + 28);
  std::copy(enclosures.begin() + 4, enclosures.end(), out.next.enclosures.begin());
  std::copy(values.begin() + 4, values.end(), out.next.values.begin());
  return out;
}

}  // namespace corvina::synth
