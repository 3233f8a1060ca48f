#pragma once
// The result of one render of the engine.
#include <cstdint>

namespace corvina::synth {

// 33 saturating work counters and an overflow flag (staged hosts add to it).
struct GraphWork {
  std::uint64_t counters[33] = {};
  bool overflow = false;
};

struct EventOffsetError {
  enum class Kind : std::uint8_t { OffsetOutOfRange, DescendingOffsets };
  Kind kind = Kind::OffsetOutOfRange;
  std::uint64_t index = 0;
  std::uint64_t offset = 0;
  std::uint64_t frames = 0;    // OffsetOutOfRange
  std::uint64_t previous = 0;  // DescendingOffsets
};

struct RenderOutcome {
  // SourceRefused: the output renderer refused the call for its source
  // programs (reason 0 the event block exceeded the callback budget, 1 input
  // touched a reserved track, 2 the cursor rejected its applied prefix).
  enum class Kind : std::uint8_t { Completed, InvalidEvents, Stopped, SourceRefused };
  Kind kind = Kind::Completed;
  std::uint64_t completed_frames = 0;
  std::uint64_t committed_events = 0;
  EventOffsetError invalid{};  // InvalidEvents only
  std::uint64_t failed_offset = 0;  // Stopped only
  GraphWork work{};
  std::uint8_t source_reason = 0;       // SourceRefused only
  std::uint64_t source_identity = 0;    // SourceRefused only
  std::uint64_t source_generation = 0;  // SourceRefused only
};

}  // namespace corvina::synth
