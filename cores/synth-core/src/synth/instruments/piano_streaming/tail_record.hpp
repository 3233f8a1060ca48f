#pragma once
// One frame of a streamed tail as the worker hands it to a voice.
#include <cstddef>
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
// The worker builds records and the voices read them as four 32-bit vector
// lanes; a plain frame's status lane is zero in its low byte.
static_assert(offsetof(TailRecord, generation) == 0 && offsetof(TailRecord, left) == 4 &&
                  offsetof(TailRecord, right) == 8 && offsetof(TailRecord, status) == 12 &&
                  static_cast<std::uint8_t>(TailStatus::Frame) == 0,
              "tail records are four 32-bit lanes: generation, left, right, status");

}  // namespace corvina::synth
