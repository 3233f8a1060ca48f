#pragma once
// The FM operators' sine, many frames at a time. Each lane does exactly the
// arithmetic of fast_sine::sin on one frame, so every path gives the bits of
// the scalar loop; the paths differ only in lanes per instruction.
#include <cstddef>

#include "synth/instruments/models/sine_kernels.hpp"

namespace corvina::synth {

// out[i] = float(sin(2π·phase[i] + double(modulation[i]))) · level[i] · amplitude
// for i < n. Audio thread; no alloc, no lock.
void fm_operator_frames(KernelPath path, const double* phase, const float* modulation, const float* level,
                        float amplitude, float* out, std::size_t n) noexcept;

// One voice's self-modulating operator over a span: frame by frame,
//   m = feedback · (history0 + history1)
//   out[i] = float(sin(2π·phase[i] + double(m))) · level[i] · amplitude
//   history1 = history0, history0 = out[i]
// for i < n, leaving the history where the chain ended.
struct FmFeedbackLane {
  const double* phase = nullptr;
  const float* level = nullptr;
  float* out = nullptr;
  std::size_t n = 0;
  float amplitude = 0.0f;
  float feedback = 0.0f;
  float history0 = 0.0f;
  float history1 = 0.0f;
};

// The chain is serial within a voice, so up to this many voices' chains run
// side by side in vector lanes; each lane gives the scalar chain's bits.
inline constexpr std::size_t kFmFeedbackLanes = 16;

// Runs lanes[0..count) (count ≤ kFmFeedbackLanes). Audio thread; no alloc, no lock.
void fm_feedback_frames(KernelPath path, FmFeedbackLane* lanes, std::size_t count) noexcept;

}  // namespace corvina::synth
