#pragma once
// A one-level wavetable bank for the node tests: a sine frame, then `second`
// (same length, a power of two).
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "synth/modular/nodes/wavetable_node.hpp"

namespace corvina::synth::test {

inline WavetableBankHandle sine_then(std::vector<float> second, std::uint64_t harmonics) {
  WavetableLevel level;
  level.harmonics = harmonics;
  std::vector<float> sine(second.size());
  for (std::size_t i = 0; i < sine.size(); ++i)
    sine[i] = static_cast<float>(std::sin(6.283185307179586 * static_cast<double>(i) / static_cast<double>(sine.size())));
  level.frames = {std::move(sine), std::move(second)};
  return WavetableBankHandle(std::make_shared<const WavetableBank>(WavetableBank{{level}}));
}

// 32 samples each: a sine and a square.
inline WavetableBankHandle sine_and_square() {
  std::vector<float> square(32);
  for (int i = 0; i < 32; ++i) square[i] = i < 16 ? 1.0f : -1.0f;
  return sine_then(std::move(square), 4);
}

}  // namespace corvina::synth::test
