#pragma once
// The delayed reads a patch graph may ask for: the graph order lets a
// delayed cable close a loop, and the timed-loop transport keeps the history
// they read.
#include <cstdint>
#include <vector>

namespace corvina::synth {

// A cable (index into the document's cables) that reads its source `frames`
// graph steps back; 0 reads the current step.
struct DelayedCable {
  std::uint64_t cable = 0;
  std::uint16_t frames = 0;
};

// An unconnected gate input (node index as `GraphOrder::ids`) that reads the
// voice's gate `frames` graph steps back.
struct DelayedGate {
  std::uint64_t node = 0;
  std::uint8_t input = 0;
  std::uint16_t frames = 0;
};

// The delayed reads of a graph. Patch documents have no way to ask for them
// yet, so the compiler passes none and builds no timed loop.
struct TimedLoopRequest {
  std::vector<DelayedCable> cables;
  std::vector<DelayedGate> gates;
};

}  // namespace corvina::synth
