#include "synth/modular/runtime/note_expression.hpp"

#include <cmath>

#include "sync/fatal.hpp"
#include "synth/modular/runtime/precise_pitch.hpp"

namespace corvina::synth::performance_signals {

double advance_column(PerformanceSignals& e, std::size_t column) noexcept {
  sync::ensure(column < 4, "index out of bounds: expression column");
  fx::step_parameter(e.base[column]);
  double value = e.base[column].current;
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
  return std::isnan(value) ? value : std::fmin(1.0, std::fmax(0.0, value));
}

}  // namespace corvina::synth::performance_signals
