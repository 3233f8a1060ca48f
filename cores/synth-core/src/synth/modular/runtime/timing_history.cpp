/*
 * Keeps past values of graph sources in one flat vector of cells, so cables can read them whole
 * frames later, and turns those cables into node input values. All runs share a single position:
 * record writes the current frame there, read counts back from it, and advance moves every run on
 * together. A source therefore has to be recorded before the advance that ends its frame.
 * gather_inputs walks the inputs in order, mixing ring reads with the current cells and the
 * voice's signals.
 */
#include "synth/modular/runtime/timing_history.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "sync/fatal.hpp"

namespace corvina::synth {

template <class Cell>
BasicTimingHistory<Cell> BasicTimingHistory<Cell>::make(std::uint64_t planned_cells, std::uint64_t planned_frames,
                                                        std::uint64_t metadata_cells,
                                                        std::uint64_t metadata_frames) {
  sync::ensure(planned_cells == metadata_cells, "assertion `left == right` failed: timing history cells");
  sync::ensure(metadata_frames == planned_frames, "assertion `left == right` failed: timing history frames");
  // Masking replaces a modulo only for a power of two: 8 frames give mask 7, which wraps any
  // position into 0..7.
  sync::ensure(std::has_single_bit(planned_frames), "compiled transport frame count");
  BasicTimingHistory h;
  h.cells.assign(planned_cells, Cell(0));
  h.cell_count = planned_cells;
  h.mask = planned_frames - 1;
  return h;
}

template <class Cell>
Cell BasicTimingHistory<Cell>::read(std::uint64_t base, std::uint64_t delay) const noexcept {
  // The unsigned subtraction may wrap below zero and the mask still lands on the right cell: with
  // mask 7, position 2 and delay 5, 2 − 5 masks to 5.
  const std::uint64_t at = base + ((position - delay) & mask);
  sync::ensure(at < cells.size(), "index out of bounds: timing history cell");
  return cells[at];
}

template <class Cell>
void BasicTimingHistory<Cell>::record(std::uint64_t base, Cell value) noexcept {
  const std::uint64_t at = base + position;
  sync::ensure(at < cells.size(), "index out of bounds: timing history cell");
  cells[at] = value;
}

template <class Cell>
void BasicTimingHistory<Cell>::clear() noexcept {
  std::fill(cells.begin(), cells.end(), Cell(0));
  position = 0;
}

template struct BasicTimingHistory<float>;
template struct BasicTimingHistory<double>;

namespace timing_history {

void gather_inputs(const TimingHistory& history, std::span<const TimedInput> inputs, std::size_t input_count,
                   std::span<const std::span<const TimedCable>> cable_lists, GateHistoryBinding gate,
                   std::span<const float> current, TimedVoiceSignals voice, std::span<float> out) noexcept {
  const std::size_t n = std::min(input_count, cable_lists.size());
  for (std::size_t i = 0; i < n; ++i) {
    sync::ensure(i < inputs.size() && i < out.size(), "index out of bounds: timed input");
    const TimedInput& input = inputs[i];
    const std::span<const TimedCable> cables = cable_lists[i];
    if (input.cable_count > 0) {
      // −0.0 leaves whatever is added to it unchanged, so a lone cable that yields −0 keeps its
      // sign; starting from +0.0 would turn it into +0.
      float s = -0.0f;
      const std::size_t count = std::min<std::size_t>(input.cable_count, cables.size());
      for (std::size_t c = 0; c < count; ++c) {
        const TimedCable& cable = cables[c];
        float cell;
        if (cable.delay > 0) {
          cell = history.read(cable.base, cable.delay);
        } else {
          sync::ensure(cable.source < current.size(), "index out of bounds: timed input source");
          cell = current[cable.source];
        }
        s += cable.gain * cell + cable.offset;
      }
      // Finiteness is tested first because NaN fails both comparisons and would pass through the
      // clamp, and an infinity has to become 0, not ±1e6.
      out[i] = !std::isfinite(s) ? 0.0f : (s < -1e6f ? -1e6f : (s > 1e6f ? 1e6f : s));
      continue;
    }
    switch (input.source) {
      case TimedSource::Frequency:
        out[i] = voice.frequency;
        break;
      case TimedSource::Gate:
        if (input.gate_delay == 0) {
          out[i] = voice.gate;
        } else {
          sync::ensure(gate.bound, "compiler bound gate history");
          out[i] = history.read(gate.base, input.gate_delay);
        }
        break;
      case TimedSource::One:
        out[i] = 1.0f;
        break;
      case TimedSource::Alias:
        // Only an earlier input has its value in `out` by now, so an alias to itself or to a later
        // one is fatal.
        sync::ensure(input.alias < i, "index out of bounds: timed input alias");
        out[i] = out[input.alias];
        break;
      default:
        out[i] = 0.0f;
        break;
    }
  }
}

}  // namespace timing_history

}  // namespace corvina::synth
