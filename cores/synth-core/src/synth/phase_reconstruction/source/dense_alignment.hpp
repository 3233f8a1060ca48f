#pragma once
// A 28-sub-sample delay of both prefiltered streams (values and enclosures),
// exact: each output sample is decimated from the last 28 sub-samples of the
// previous sample and the first 4 of the current one.
// Audio thread of the voice; no alloc, no lock.
#include <array>
#include <expected>

#include "dsp/interval/interval.hpp"
#include "synth/phase_reconstruction/prefilter/prefilter.hpp"

namespace corvina::synth {

struct AlignmentHistory {
  std::array<dsp::Interval, 28> enclosures{};  // sub-samples 4..31 of the previous sample
  std::array<double, 28> values{};
};

struct AlignedBlock {
  std::array<dsp::Interval, 32> enclosures{};
  std::array<double, 32> values{};
  AlignmentHistory next;

  // Values are checked before enclosures; the history is trusted (it passed
  // these checks when it was new).
  static std::expected<AlignedBlock, SubSampleFailure> align(const AlignmentHistory& history,
                                                             const std::array<dsp::Interval, 32>& enclosures,
                                                             const std::array<double, 32>& values) noexcept;
};

}  // namespace corvina::synth
