#pragma once
// sin(2 pi x) for 32 phases in turns by cubic interpolation in the shared
// sine table. The table's `sine_path` picks the scalar, 256-bit or 512-bit
// form; every form performs the same separately rounded steps per phase and
// gives the same bits. Stateless. Audio thread; no alloc, no lock.
#include <array>

#include "synth/phase_reconstruction/interpolation/subsample.hpp"
#include "synth/phase_reconstruction/kernels/kernels.hpp"

namespace corvina::synth::sine_kernel {

using Block32 = std::array<double, kSubSamples>;

// A non-finite phase gives +0.
void evaluate32(const ReconstructionKernels& table, const Block32& phases, Block32& out) noexcept;

inline constexpr double kTurnRadians = 6.283185307179586;

// One FM sample's sub-samples: amplitude x sin(2 pi (modulation / 2 pi +
// phase)) at each position, rounded step by step as written, in the table's
// form.
void evaluate_channels(const ReconstructionKernels& table, const SubSampleChannels& channels, Block32& out) noexcept;
// out[i] = evaluate_channels(channels[i]) for i < n, several at a time.
void evaluate_channels_span(const ReconstructionKernels& table, const SubSampleChannels* channels, std::size_t n,
                            Block32* out) noexcept;

// One phase, the scalar form every path reproduces.
double evaluate_one(const ReconstructionKernels& table, double x) noexcept;

}  // namespace corvina::synth::sine_kernel
