#pragma once
// The windowed-sinc kernel family the sample readers weigh their windows with.
//
// Level t (0..31) is a lowpass for read steps up to s_t = 1 + (t + 1) / 32
// source frames per output frame: its stopband starts at the output's Nyquist
// frequency 0.5 / s_t (cycles per source frame), so the top of each level's
// step band aliases nothing above the window's side lobes. Row r (0..512)
// places the read position r / 512 of a frame after tap 31. Each tap is
// 2 fc sinc(2 fc x) times a Kaiser window (beta 8.6, side lobes near -86 dB,
// half width 32), x the tap's distance from the position; each row is scaled
// to a DC gain of 1.
//
// The evaluators interpolate linearly between rows r and r + 1 by the phase
// fraction and use level t as it is (its band's top), in binary64 sums
// rounded once to binary32.
#include <cstdint>
#include <vector>

#include "dsp/sample_sinc/reader.hpp"

namespace corvina::dsp {

inline constexpr double kSincKaiserBeta = 8.6;
// Half of the Kaiser window's transition width for 64 taps at beta 8.6, in
// cycles per source frame: (A - 8) / (2.285 * 63 * 2 pi) / 2 with A = 86.7 dB.
inline constexpr double kSincHalfTransition = 0.0431;

// The step a level is designed for, and its cutoff in cycles per source frame.
double sinc_level_step(std::size_t level) noexcept;
double sinc_level_cutoff(std::size_t level) noexcept;

// Control thread; may allocate. The whole table, kSincTableFloats taps.
std::vector<float> build_sinc_kernel_table();

// FNV-1a over the bit patterns of one level's 513 x 64 taps.
std::uint64_t sinc_level_fingerprint(const std::vector<float>& table, std::size_t level) noexcept;

// The kernel set over the table, built on the first call (control thread; may
// allocate); later calls are wait-free. Reads through it are audio-thread safe.
// Its batch evaluators take the AVX2 path when the processor has it; every
// path gives the scalar evaluator's bits.
const SincKernelSet& windowed_sinc_kernels();
// The same table with the batch evaluators of one path: 0 scalar, 1 AVX2
// (callers check the processor first).
const SincKernelSet& windowed_sinc_kernels_on(std::uint8_t path);

namespace sinc_avx2 {
void evaluate_x4(const void* context, const SincAddress* addresses, const float* const* windows0,
                 const float* const* windows1, SincStereo* out);
void evaluate_x8(const void* context, const SincAddress* addresses, const float* const* windows0,
                 const float* const* windows1, SincStereo* out);
}  // namespace sinc_avx2

}  // namespace corvina::dsp
