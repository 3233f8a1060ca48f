#pragma once
// One frame of a streamed tail as the worker hands it to a voice.
#include <cstdint>

namespace corvina::synth {

enum class TailStatus : std::uint8_t { Frame = 0, Ended = 1, Failed = 2 };

struct TailRecord {
  std::uint32_t generation = 0;
  float left = 0.0f;
  float right = 0.0f;
  std::uint8_t status = 0;
};
static_assert(sizeof(TailRecord) == 16, "tail records are counted as 16 bytes in the bank's memory figures");

}  // namespace corvina::synth
