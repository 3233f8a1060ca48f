#pragma once
// One stereo sample pair, shared by the streamed piano and the latency
// alignment, so a file that needs both sees one type.

namespace corvina::synth {

struct StereoFrame {
  float left = 0.0f;
  float right = 0.0f;
};

}  // namespace corvina::synth
