#pragma once
// The history ring of a graph with a timed loop (cables delayed by whole
// frames): each delayed source owns a run of `frames` cells from its base;
// the current frame's value sits at base + position, the value of t frames
// ago at base + ((position − t) & mask). Also the gathering of a binary32
// node's inputs from the current cells, the ring and the voice's signals.
// Construction on the control thread (allocates the cells); the rest:
// audio thread; no alloc, no lock.
#include <cstdint>
#include <span>
#include <vector>

namespace corvina::synth {

template <class Cell>
struct BasicTimingHistory {
  std::vector<Cell> cells;
  std::uint64_t cell_count = 0;
  std::uint64_t position = 0;
  std::uint64_t mask = 0;  // frame count − 1

  // The plan and the compiled transport metadata must agree on the cell and
  // frame counts, and the frame count must be a power of two (fatal).
  static BasicTimingHistory make(std::uint64_t planned_cells, std::uint64_t planned_frames,
                                 std::uint64_t metadata_cells, std::uint64_t metadata_frames);

  Cell read(std::uint64_t base, std::uint64_t delay) const noexcept;
  // The current frame's value of the source whose run starts at `base`.
  void record(std::uint64_t base, Cell value) noexcept;
  // After every graph step (each oversampling sub-step).
  void advance() noexcept { position = (position + 1) & mask; }
  void clear() noexcept;
};
using TimingHistory = BasicTimingHistory<float>;
using WideTimingHistory = BasicTimingHistory<double>;

// One cable into a timed input: delay 0 reads the current cell `source`,
// else the ring run at `base`.
struct TimedCable {
  std::uint64_t source = 0;
  std::uint16_t delay = 0;
  std::uint64_t base = 0;
  float gain = 1.0f;
  float offset = 0.0f;
};
enum class TimedSource : std::uint8_t { None = 0, Frequency = 1, Gate = 2, One = 3, Alias = 4 };
struct TimedInput {
  std::uint32_t cable_count = 0;
  TimedSource source = TimedSource::None;  // without cables
  std::uint8_t alias = 0;                  // Alias: the earlier input it copies
  std::uint16_t gate_delay = 0;            // Gate: frames back in the gate history
};
struct GateHistoryBinding {
  bool bound = false;
  std::uint64_t base = 0;
};
struct TimedVoiceSignals {
  float frequency = 440.0f;
  float gate = 0.0f;
};

namespace timing_history {
// One value per input below min(input count, inputs, cable lists): the sum
// of gain × cell + offset (from −0.0) clamped to ±1e6 (non-finite 0), or the
// unconnected source. Index failures are fatal.
void gather_inputs(const TimingHistory& history, std::span<const TimedInput> inputs, std::size_t input_count,
                   std::span<const std::span<const TimedCable>> cable_lists, GateHistoryBinding gate,
                   std::span<const float> current, TimedVoiceSignals voice, std::span<float> out) noexcept;
}  // namespace timing_history

}  // namespace corvina::synth
