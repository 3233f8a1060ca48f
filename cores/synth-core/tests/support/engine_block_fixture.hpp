#pragma once
// One engine block with sentinel-filled outputs, rendered under the
// audio-path counter.
#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "corvina_testing/audio_path_counter.hpp"
#include "synth/engine/engine.hpp"

namespace corvina::synth::test {

struct Block {
  std::vector<float> left, right;
  explicit Block(std::size_t n) : left(n, 7.0f), right(n, 7.0f) {}
};

// Renders under the audio-path counter and checks the call stayed clean.
inline RenderOutcome render(SynthEngine& engine, Block& block, std::span<const ScheduledEvent> events = {}) {
  corvina::testing::AudioPathCounter counter;
  const RenderOutcome outcome = engine.render_block(block.left, block.right, events);
  EXPECT_TRUE(counter.clean()) << counter.describe();
  return outcome;
}

}  // namespace corvina::synth::test
