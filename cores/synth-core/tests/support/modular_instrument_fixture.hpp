#pragma once
// Playing an instrument as the engine does: blocks of at most 256 frames.
#include <algorithm>
#include <span>
#include <vector>

#include "synth/instrument/instrument.hpp"

namespace corvina::synth::test {

// The left channel of `frames` frames rendered in 256-frame blocks.
inline std::vector<float> render_blocks(Instrument& instrument, std::size_t frames) {
  std::vector<float> left(frames, 0.0f), right(frames, 0.0f);
  for (std::size_t at = 0; at < frames; at += 256) {
    const std::size_t n = std::min<std::size_t>(256, frames - at);
    instrument.render(std::span(left).subspan(at, n), std::span(right).subspan(at, n));
  }
  return left;
}

}  // namespace corvina::synth::test
