/*
 * Derives the sizes of a voice's wide carrier from a compiled program in one pass, leaving the
 * layout at its defaults unless the signals are binary64.
 */
#include "synth/modular/compiler/carrier_layout.hpp"

#include <algorithm>

#include "synth/modular/nodes/wide_carrier.hpp"

namespace corvina::synth {

CarrierLayoutProgram carrier_layout_of(const ModularProgram& program) noexcept {
  CarrierLayoutProgram layout;
  if (program.signal_precision != GraphPrecision::Binary64) return layout;
  layout.wide_carrier = true;
  layout.signal_slots = program.output_cells;
  layout.second_slots = program.input_cells;
  // The widest node sets the size for all: nodes with 1, 6 and 2 outputs need 6 cells, not 9.
  for (const CompiledNode& node : program.nodes) layout.node_cells = std::max(layout.node_cells, node.output_count);
  if (program.transport && program.transport->history_cells != 0) {
    layout.transport = true;
    layout.transport_cells = program.transport->history_cells;
    layout.transport_frames = program.transport->history_frames;
  }
  layout.timing_kind = 3;
  layout.carrier_record_bytes = sizeof(WideCarrier);
  layout.timing_plan_bytes = 0;
  return layout;
}

}  // namespace corvina::synth
