#pragma once
// The certified twin of the point decimation chain: the same four halfband
// stages and final lowpass in outward-rounded interval arithmetic, returning
// an interval that contains the exact chain output for every signal inside
// the input enclosures. Exact [0, 0] operands are structural zeros.
// Audio thread of the owning voice; no alloc, no lock.
#include <array>
#include <cstdint>
#include <expected>

#include "dsp/interval/interval.hpp"
#include "synth/phase_reconstruction/kernels/kernels.hpp"
#include "synth/phase_reconstruction/records/phase_mixture.hpp"

namespace corvina::synth {

struct BoundHalfbandStage {
  std::array<dsp::Interval, 128> even_ring{};  // 64 entries, slot s mirrored at s + 64
  std::array<dsp::Interval, 32> odd_ring{};
  std::uint64_t position = 0;
};

// What one enclose writes into the state: the inputs of each stage in
// stage order (32, 16, 8 and 4), then the final ring's pair; `stored`
// counts the stages whose inputs went in (5 with the final ring) before a
// stage failed. Proposals carry this instead of a copy of the whole state.
struct BoundDecimatorStep {
  std::array<dsp::Interval, 60> stage_inputs{};
  std::array<dsp::Interval, 2> final_inputs{};
  std::uint64_t stored = 0;
};

struct BoundDecimator {
  std::array<BoundHalfbandStage, 4> stages{};
  std::array<dsp::Interval, 512> final_ring{};  // 256 entries, slot s mirrored at s + 256
  std::uint64_t final_position = 0;

  // Changes the state it is given (the caller passes a copy); a non-finite
  // input leaves it untouched.
  static std::expected<dsp::Interval, PhaseReturnFailure> enclose(BoundDecimator& state,
                                                                   const ReconstructionKernels& kernels,
                                                                   const std::array<dsp::Interval, 32>& inputs) noexcept;
  // enclose without writing: the state is only read and `step` holds what
  // enclose would write, so that a proposal need not copy the rings.
  static std::expected<dsp::Interval, PhaseReturnFailure> propose(const BoundDecimator& state,
                                                                   const ReconstructionKernels& kernels,
                                                                   const std::array<dsp::Interval, 32>& inputs,
                                                                   BoundDecimatorStep& step) noexcept;
  // Writes a step proposed from this very state: the state enclose leaves.
  static void commit(BoundDecimator& state, const BoundDecimatorStep& step) noexcept;
};

}  // namespace corvina::synth
