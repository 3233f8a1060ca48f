#pragma once
// A kernel set whose evaluators give back where they read: left = the frame
// the window centres on (channel 0 holds each frame's index) plus the phase,
// right = channel 1 at that frame. Each read is logged with its sinc level.
#include <vector>

#include "dsp/sample_sinc/reader.hpp"
#include "synth/sample/sample_levels.hpp"

namespace corvina::synth::sample_fixture {

struct ReadLog {
  int batches = 0;
  int reads = 0;
  double last_step_code = -1.0;  // sinc level + level fraction
};

inline dsp::SincStereo where(const dsp::SincAddress& a, const float* w0, const float* w1) {
  return {static_cast<float>(w0[31] + (a.phase_row + a.phase_fraction) / 512.0), w1[31]};
}
inline dsp::SincStereo evaluate_one(const void* context, const dsp::SincAddress& a, const float* w0,
                                    const float* w1) {
  auto* log = static_cast<ReadLog*>(const_cast<void*>(context));
  ++log->reads;
  log->last_step_code = a.level + a.level_fraction;
  return where(a, w0, w1);
}
template <int N>
void evaluate_n(const void* context, const dsp::SincAddress* a, const float* const* w0, const float* const* w1,
                dsp::SincStereo* out) {
  ++static_cast<ReadLog*>(const_cast<void*>(context))->batches;
  for (int i = 0; i < N; ++i) out[i] = where(a[i], w0[i], w1[i]);
}

inline std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

// The table the evaluators never weigh, shared by every fixture.
inline const std::vector<float>& blank_table() {
  static const std::vector<float> table(dsp::kSincTableFloats, 0.0f);
  return table;
}

inline dsp::SincKernelSet position_kernels(ReadLog* log) {
  return {blank_table(), evaluate_one, evaluate_n<4>, evaluate_n<8>, nullptr, log};
}

// A base-only sample of `frames` frames (channel 0 = frame index, channel 1 = 1).
inline SharedSampleLevels ramp_levels(std::size_t frames, std::uint32_t rate, SampleEdge edge, ReadLog* log) {
  auto levels = std::make_shared<SampleLevels>();
  levels->base = *PreparedSample::from_stereo(ramp(frames), std::vector<float>(frames, 1.0f), rate);
  levels->kernels = position_kernels(log);
  levels->edge = edge;
  return levels;
}

}  // namespace corvina::synth::sample_fixture
