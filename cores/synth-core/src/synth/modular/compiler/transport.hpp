#pragma once
// The timing history of a patch whose cables read earlier graph steps: which
// signals it keeps, where each one's ring of cells starts, and the sizes the
// storage plan and the voices build it to.
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "synth/modular/compiler/graph_order.hpp"
#include "synth/modular/compiler/node_ports.hpp"
#include "synth/modular/compiler/timed_loop_request.hpp"
#include "synth/modular/runtime/program.hpp"

namespace corvina::synth {

struct TimedLoopTransport {
  // history_frames is a power of two above the longest delay, so a read t
  // steps back never meets this step's write; history_cells is one ring of
  // that many cells per delayed signal, and one for the gate when it is read.
  TransportMetadata metadata{};
  bool gate_history = false;
  std::uint64_t gate_base = 0;
  std::vector<std::vector<HistoryTap>> taps;  // per node, ascending slot
  // Per document cable: the base of its source's ring when it is delayed,
  // and its delay (0: reads the current step).
  std::vector<std::uint64_t> cable_bases;
  std::vector<std::uint16_t> cable_delays;
  // Latency the loop adds to the voice's output, in 1/32 graph steps. A
  // delayed cable is part of the sound (an echo, a feedback path), not a
  // processing delay to align tracks for, so this is 0; so is the return
  // length, the gain-alignment cells of a reconstructed return.
  std::uint32_t latency_word = 0;
};

// None when nothing is read at a delay. Rings are laid out in ascending slot
// order, the gate's ring last. Refuses a delayed cable the document does not
// have, a delayed gate on an input that is connected or does not default to
// the gate, and a history too large to address.
// Control thread; allocates.
std::expected<std::optional<TimedLoopTransport>, PatchAdmissionError> build_transport(
    const PatchDocument& document, const GraphOrder& graph, const PortPlan& ports, const TimedLoopRequest& request);

// Moves a built transport into `program` (whose nodes are indexed like
// `graph.ids`): the metadata with its taps, and per node the term routes and
// gate delays the timed steps read. Control thread; allocates.
void install_transport(ModularProgram& program, const PatchDocument& document, const GraphOrder& graph,
                       const TimedLoopRequest& request, TimedLoopTransport transport);

}  // namespace corvina::synth
