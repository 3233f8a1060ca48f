#pragma once
// B-spline smoothing of one output sample's 32 sub-interval moment results
// into 32 sub-samples, twice: in binary64 from the midpoints and in interval
// arithmetic from the enclosures. Each sub-sample also reaches up to 7
// sub-intervals of the previous sample, kept in rings. Inputs are read only:
// the new ring states are returned for the source to commit.
// Audio thread of the voice; no alloc, no lock.
#include <array>
#include <cstdint>
#include <expected>

#include "dsp/interval/interval.hpp"
#include "synth/phase_reconstruction/prefilter/prefilter_kernel.hpp"
#include "synth/phase_reconstruction/records/phase_mixture.hpp"

namespace corvina::synth {

using MomentBlock = std::array<double, 8>;

struct PrefilterState {
  std::array<MomentBlock, 8> blocks{};  // midpoints of the 8 latest sub-intervals
  std::uint64_t position = 0;           // the block the next sub-interval overwrites
};

struct PrefilterHistory {
  std::array<std::array<dsp::Interval, 8>, 8> blocks{};  // last 8 sub-intervals of the previous sample
  std::uint64_t position = 0;                            // slot of the oldest of them
};

// kind 0: a binary64 value failed; 1: an interval failed. index: 0..31.
struct SubSampleFailure {
  std::uint8_t kind = 0;
  std::uint64_t index = 0;
  friend bool operator==(const SubSampleFailure&, const SubSampleFailure&) = default;
};

struct PrefilterResult {
  std::array<dsp::Interval, 32> enclosures{};
  std::array<double, 32> values{};
  PrefilterState state;
  PrefilterHistory history;
};

struct PrefilterStep {
  bool ok = false;
  double value = 0.0;
};

struct Prefilter {
  PrefilterKernelHandle kernel;
  PrefilterState state;

  static std::expected<PrefilterResult, SubSampleFailure> run(const Prefilter& prefilter,
                                                              const PrefilterHistory& history,
                                                              const std::array<SubIntervalMoments, 32>& moments) noexcept;
  // Changes the state only on success (a finite value).
  static PrefilterStep step(PrefilterState& state, const std::array<std::array<double, 8>, 8>& coefficients,
                            const MomentBlock& block) noexcept;
  // The interval part of run: fills result.enclosures and result.history.
  static std::expected<void, SubSampleFailure> enclose(const PrefilterKernel& kernel, std::uint64_t start,
                                                       const std::array<SubIntervalMoments, 32>& moments,
                                                       const PrefilterHistory& history,
                                                       PrefilterResult& result) noexcept;
};

}  // namespace corvina::synth
