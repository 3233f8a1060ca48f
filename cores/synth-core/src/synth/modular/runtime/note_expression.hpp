#pragma once
// A voice's per-note expression as the binary64 render reads it: the
// performance signals' base, note and expression layers of one column,
// stepped and summed with compensation. Audio thread; no alloc, no lock.
#include <cstddef>
#include <span>

#include "synth/modular/nodes/node_inputs.hpp"

namespace corvina::synth {

namespace performance_signals {
// Steps the layers in use of column c once (the note layer while it is set,
// the expression layer too while active) and returns their sum; column 0
// (bend in semitones) as it is, columns 1..3 clamped to 0..1. A column
// above 3 is fatal.
double advance_column(PerformanceSignals& expression, std::size_t column) noexcept;
// `out.size()` steps of column c, the value of each narrowed into `out`:
// the bits of as many advance_column calls. A step that leaves every layer
// as it was ends the work: the later ones would repeat it.
void advance_column_span(PerformanceSignals& expression, std::size_t column, std::span<float> out) noexcept;
void advance_column_span(PerformanceSignals& expression, std::size_t column, std::span<double> out) noexcept;
}  // namespace performance_signals

}  // namespace corvina::synth
