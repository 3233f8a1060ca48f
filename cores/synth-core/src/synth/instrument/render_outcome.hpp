#pragma once
// The result of one render of the engine.
#include <array>
#include <cstdint>
#include <optional>

namespace corvina::synth {

// 33 saturating work counters and an overflow flag (staged hosts add to it).
struct GraphWork {
  std::uint64_t counters[33] = {};
  bool overflow = false;
};

// The staged host that failed a frame: its place in the engine and the
// frame's outcome as the host reported it.
struct StagedHostFailure {
  std::uint64_t frame = 0;  // within the staged block
  std::uint64_t track = 0;
  bool old_tail = false;
  std::uint64_t slot = 0;        // old-tail slot; 0 for the track's own instrument
  std::uint64_t generation = 0;  // the track's, or the replaced part's
  std::uint32_t status = 0;      // the host's frame status; 0 instrument-level
  std::array<std::uint64_t, 2> identity{};  // voice index, node id
  std::uint64_t payload = 0;
  std::uint8_t code = 0;  // 16 a non-finite sum, 17 the work total overflowed
  bool right_channel = false;
  bool from_voice = false;
};

// Frames every staged host completed in one segment, and the failure that
// ended it early.
struct StagedHostBlock {
  std::uint64_t frames = 0;
  std::optional<StagedHostFailure> failure;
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
  StagedHostFailure staged_failure{};  // Stopped only
  GraphWork work{};
  std::uint8_t source_reason = 0;       // SourceRefused only
  std::uint64_t source_identity = 0;    // SourceRefused only
  std::uint64_t source_generation = 0;  // SourceRefused only
};

}  // namespace corvina::synth
