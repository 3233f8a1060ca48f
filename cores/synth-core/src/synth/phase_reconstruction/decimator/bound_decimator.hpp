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

struct BoundDecimator {
  std::array<BoundHalfbandStage, 4> stages{};
  std::array<dsp::Interval, 512> final_ring{};  // 256 entries, slot s mirrored at s + 256
  std::uint64_t final_position = 0;

  // Changes the state it is given (the caller passes a copy); a non-finite
  // input leaves it untouched.
  static std::expected<dsp::Interval, PhaseReturnFailure> enclose(BoundDecimator& state,
                                                                   const ReconstructionKernels& kernels,
                                                                   const std::array<dsp::Interval, 32>& inputs) noexcept;
};

}  // namespace corvina::synth
