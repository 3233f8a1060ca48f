/*
 * Turns requested delayed reads of cables and of the gate into a layout of history rings, then
 * writes that layout into the program. The build step checks the request, gives each distinct
 * source signal one ring of a common length, and records results per document cable. The install
 * step re-keys them by destination node, input and term. Both must be given the same document,
 * graph and request, because cable delays are found by cable index and gate delays are read from
 * the request again. The program's nodes and their terms must already be filled in, since they
 * size the tables.
 */
#include "synth/modular/compiler/transport.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "synth/modular/compiler/node_index.hpp"

namespace corvina::synth {

std::expected<std::optional<TimedLoopTransport>, PatchAdmissionError> build_transport(
    const PatchDocument& document, const GraphOrder& graph, const PortPlan& ports, const TimedLoopRequest& request) {
  auto refuse = [](std::string message) { return std::unexpected(PatchAdmissionError{std::move(message)}); };
  std::vector<std::uint16_t> delays(document.cables.size(), 0);
  std::uint64_t longest = 0;
  for (const DelayedCable& delayed : request.cables) {
    if (delayed.cable >= delays.size())
      return refuse("delayed cable " + std::to_string(delayed.cable) + " is not a cable of the patch");
    if (delays[delayed.cable] != 0) return refuse("cable " + std::to_string(delayed.cable) + " is delayed twice");
    delays[delayed.cable] = delayed.frames;
    longest = std::max<std::uint64_t>(longest, delayed.frames);
  }
  bool gate = false;
  for (const DelayedGate& delayed : request.gates) {
    const bool known = delayed.node < ports.nodes.size() && delayed.input < ports.nodes[delayed.node].inputs.size();
    const CompiledInput* input = known ? &ports.nodes[delayed.node].inputs[delayed.input] : nullptr;
    if (!input || !input->terms.empty() || input->fallback != InputDefault::Gate)
      return refuse("delayed gate on input " + std::to_string(delayed.input) + " of node index " +
                    std::to_string(delayed.node) + " needs an unconnected input that reads the gate");
    // A gate read of 0 frames still has to name a valid input, but it asks for no ring.
    gate |= delayed.frames != 0;
    longest = std::max<std::uint64_t>(longest, delayed.frames);
  }
  if (longest == 0) return std::nullopt;

  // The signals read at a delay, by slot.
  std::vector<std::uint64_t> sources(document.cables.size(), 0);
  std::vector<std::uint64_t> slots;
  for (std::size_t c = 0; c < document.cables.size(); ++c) {
    if (delays[c] == 0) continue;
    const PatchCable& cable = document.cables[c];
    const std::optional<std::uint64_t> from = node_index(graph.ids, cable.from.node);
    if (!from || *from >= ports.nodes.size() || cable.from.port >= ports.nodes[*from].output_count)
      return refuse("delayed cable " + std::to_string(c) + " reads a missing output port");
    sources[c] = ports.nodes[*from].first_output_slot + cable.from.port;
    slots.push_back(sources[c]);
  }
  // Cables that share a source share one ring. The ascending order matters twice below: the tap
  // walk only moves forward, and the base lookup is a binary search.
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());

  TimedLoopTransport t;
  // The extra step keeps the oldest read off the cell being written: a longest delay of 7 gives
  // rings of 8 cells, a delay of 8 gives 16.
  const std::uint64_t frames = std::bit_ceil(longest + 1);
  const std::uint64_t rings = slots.size() + (gate ? 1 : 0);
  std::uint64_t cells = 0;
  std::uint64_t bytes = 0;
  // Later offsets are all below this checked cell count, so they need no overflow test of their
  // own.
  if (__builtin_mul_overflow(rings, frames, &cells) || __builtin_mul_overflow(cells, sizeof(double), &bytes))
    return refuse("timing history of " + std::to_string(rings) + " signals over " + std::to_string(frames) +
                  " frames is too large to address");
  t.metadata.history_cells = cells;
  t.metadata.history_frames = frames;
  t.gate_history = gate;
  t.gate_base = gate ? slots.size() * frames : 0;

  t.taps.resize(ports.nodes.size());
  // One forward pass finds each slot's node, which relies on output slots ascending with node
  // index. Nodes without outputs are stepped over.
  std::size_t owner = 0;
  for (std::size_t k = 0; k < slots.size(); ++k) {
    while (slots[k] >= ports.nodes[owner].first_output_slot + ports.nodes[owner].output_count) ++owner;
    t.taps[owner].push_back({slots[k], k * frames});
  }
  t.cable_bases.assign(document.cables.size(), 0);
  // Every delayed source is in the list, so the search lands on its exact position. With slots 3
  // and 7 and 8-cell rings, a cable from slot 7 gets base 8, and a gate ring would start at 16.
  for (std::size_t c = 0; c < document.cables.size(); ++c)
    if (delays[c] != 0)
      t.cable_bases[c] = (std::lower_bound(slots.begin(), slots.end(), sources[c]) - slots.begin()) * frames;
  t.cable_delays = std::move(delays);
  return t;
}

void install_transport(ModularProgram& program, const PatchDocument& document, const GraphOrder& graph,
                       const TimedLoopRequest& request, TimedLoopTransport transport) {
  TransportMetadata metadata = transport.metadata;
  metadata.gate_history = transport.gate_history;
  metadata.gate_base = transport.gate_base;
  metadata.taps = std::move(transport.taps);
  metadata.taps.resize(program.nodes.size());
  metadata.latency_word = transport.latency_word;
  metadata.routes.resize(program.nodes.size());
  metadata.gate_delays.resize(program.nodes.size());

  // Terms sit in document cable order within each input, so the k-th cable
  // into an input is its k-th term.
  std::vector<std::vector<std::size_t>> seen(program.nodes.size());
  for (std::size_t n = 0; n < program.nodes.size(); ++n) seen[n].assign(program.nodes[n].inputs.size(), 0);
  for (std::size_t c = 0; c < document.cables.size(); ++c) {
    const PatchCable& cable = document.cables[c];
    const std::uint64_t to = *node_index(graph.ids, cable.to.node);
    // Counted before undelayed cables are skipped, because they occupy terms too: a delayed cable
    // that is second into its input must be routed at term 1, not 0.
    const std::size_t k = seen[to][cable.to.port]++;
    if (c >= transport.cable_delays.size() || transport.cable_delays[c] == 0) continue;
    std::vector<std::vector<WideRoute>>& routes = metadata.routes[to];
    // The table is sized on a node's first delayed cable, so nodes without one keep an empty list.
    if (routes.empty()) {
      routes.resize(program.nodes[to].inputs.size());
      for (std::size_t i = 0; i < routes.size(); ++i) routes[i].resize(program.nodes[to].inputs[i].terms.size());
    }
    routes[cable.to.port][k] = WideRoute{transport.cable_bases[c], transport.cable_delays[c]};
  }
  for (const DelayedGate& gate : request.gates) {
    if (gate.frames == 0) continue;
    std::vector<std::uint16_t>& delays = metadata.gate_delays[gate.node];
    // Inputs left at 0 read the current gate. If an input is listed more than once, its last
    // nonzero delay stands.
    if (delays.empty()) delays.assign(program.nodes[gate.node].inputs.size(), 0);
    delays[gate.input] = gate.frames;
  }
  program.transport = std::move(metadata);
}

}  // namespace corvina::synth
