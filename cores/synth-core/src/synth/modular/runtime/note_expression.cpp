/*
 * Steps the smoothed layers of one expression column and sums those in use, either once or over a
 * span. Both span overloads run the same template, which calls advance_column for each element
 * until a step leaves the layers unchanged.
 */
#include "synth/modular/runtime/note_expression.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "sync/fatal.hpp"
#include "synth/modular/runtime/precise_pitch.hpp"

namespace corvina::synth::performance_signals {

double advance_column(PerformanceSignals& e, std::size_t column) noexcept {
  sync::ensure(column < 4, "index out of bounds: expression column");
  fx::step_parameter(e.base[column]);
  double value = e.base[column].current;
  // The expression layer counts only on top of a note layer: while note_layer_set is false,
  // expression_active has no effect and neither layer is stepped.
  if (e.note_layer_set) {
    fx::step_parameter(e.note[column]);
    if (e.expression_active) {
      fx::step_parameter(e.expression[column]);
      value = precise_pitch::compensated_sum3(value, e.note[column].current, e.expression[column].current);
    } else {
      value = value + e.note[column].current;  // a two-term sum is exact once rounded
    }
  }
  if (column == 0) return value;
  // NaN is tested first because fmax(0.0, NaN) returns 0.0 and would turn it into an ordinary
  // value.
  return std::isnan(value) ? value : std::fmin(1.0, std::fmax(0.0, value));
}

namespace {

template <class Out>
void column_span(PerformanceSignals& e, std::size_t column, std::span<Out> out) noexcept {
  sync::ensure(column < 4, "index out of bounds: expression column");
  // Bit patterns are compared so that a NaN equals itself and can end the span early, while 0.0
  // and -0.0 still count as a change.
  const auto bits = [&] {
    return std::array<std::uint64_t, 3>{std::bit_cast<std::uint64_t>(e.base[column].current),
                                        std::bit_cast<std::uint64_t>(e.note[column].current),
                                        std::bit_cast<std::uint64_t>(e.expression[column].current)};
  };
  std::array<std::uint64_t, 3> before = bits();
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<Out>(advance_column(e, column));
    const std::array<std::uint64_t, 3> after = bits();
    // A step is a function of the layers alone: one that changed nothing
    // gives every later step of the span the same value.
    if (after == before) {
      // With 64 elements and no change at i = 10, elements 11 to 63 copy element 10.
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(i) + 1, out.end(), out[i]);
      return;
    }
    before = after;
  }
}

}  // namespace

void advance_column_span(PerformanceSignals& e, std::size_t column, std::span<float> out) noexcept {
  column_span(e, column, out);
}

void advance_column_span(PerformanceSignals& e, std::size_t column, std::span<double> out) noexcept {
  column_span(e, column, out);
}

}  // namespace corvina::synth::performance_signals
