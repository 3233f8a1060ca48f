#pragma once
// One binary32 graph step of a voice: unit delays publish last step's
// sample, every node of the graph order gathers its inputs, updates its
// controls and runs once, unit delays capture this step's input, and the
// output node's first two slots are the step's stereo sample.
#include <array>
#include <bitset>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "sync/fatal.hpp"
#include "synth/modular/nodes/node_runtime.hpp"
#include "synth/modular/nodes/resources.hpp"
#include "synth/modular/runtime/compiled_input.hpp"
#include "synth/modular/runtime/modular_transport.hpp"
#include "synth/modular/runtime/timing_history.hpp"

namespace corvina::synth {

class ModularProgram;
struct CompiledNode;

// What every node of one step reads besides its inputs, in the order the
// performance node outputs them.
struct PerformanceInputs {
  const ModularTransport* transport = nullptr;
  float frequency = 440.0f;
  float note_pitch = 69.0f;
  float gate = 0.0f;
  float velocity = 0.0f;
  float column1 = 0.0f;
  float column2 = 0.0f;
  float column0 = 0.0f;  // the pitch bend in semitones
  float column3 = 0.0f;
};

// How a voice's graph runs a span of steps node by node: possible when no
// node reads a slot before this step wrote it (no unit delay, no history,
// no musical clock), so each node can take all steps of the span in turn.
struct BlockPlan {
  static constexpr std::size_t kSteps = 64;  // graph steps per span at most
  // Per slot of binary32 signals: kRead when a node, a modulation or the
  // output reads it within the span (fixed by the plan); kUniform when this
  // span's column holds one value, kNoNegativeZero when it holds no −0 (both
  // set as the column is written; clear means nothing is known).
  static constexpr std::uint8_t kRead = 1, kUniform = 2, kNoNegativeZero = 4;
  bool eligible = false;
  std::vector<float> signals;        // one column per slot: slot s, step t at [s * kSteps + t]
  std::vector<double> wide_signals;  // a binary64 carrier's slots, step by step: [t * slots + s]
  std::vector<std::uint8_t> slot_flags;  // binary32: one per slot
  // Binary32: the step contexts of the last span; the first `same_contexts`
  // hold one context, which a span of one set of figures may reuse.
  std::array<FrameContext32, kSteps> contexts{};
  std::size_t same_contexts = 0;
  std::uint8_t vector_path = 0;  // binary32: dsp::vector_path_byte() for the column tests
  // Binary32, per node, fixed by the program: its ports fit the span
  // columns; its modulation restores no parameter twice.
  std::bitset<kPlanMaxNodes> column_ports, distinct_targets;
};

// The part of a voice one step reads and writes.
struct GraphState {
  std::vector<NodeStorageRow> nodes;  // one per compiled node, in node order
  std::vector<float> signals;         // one slot per node output
  std::vector<float> input_scratch;   // the inputs of the node being run
  ModularTransport transport{};
  bool has_musical_clock = false;
  float graph_rate = 48000.0f;
  BlockPlan block{};  // scratch of run_block, sized by plan_blocks
};

namespace graph_step {
// Shared by the binary32 and binary64 steps; audio thread; no alloc, no lock.
// A node record and a node row by index (fatal past the end).
const CompiledNode& compiled_node(const ModularProgram& program, std::uint64_t index) noexcept;
NodeStorageRow& node_row(GraphState& graph, std::uint64_t index) noexcept;
// One graph step of the transport while a musical clock reads it and it runs.
void tick(GraphState& graph) noexcept;
// What an input without cables reads; `gathered` holds the inputs before it.
template <class F>
F default_input(const CompiledInput& input, F frequency, F gate, std::span<const F> gathered,
                std::size_t count) noexcept {
  switch (input.fallback) {
    case InputDefault::Zero: return F(0);
    case InputDefault::Frequency: return frequency;
    case InputDefault::Gate: return gate;
    case InputDefault::One: return F(1);
    case InputDefault::CopyInput:
      sync::ensure(input.copy_index < count && input.copy_index < gathered.size(), "index out of bounds: copied input");
      return gathered[input.copy_index];
  }
  return F(0);
}

// Audio thread; no alloc, no lock. The plain step (no timed loop); every
// index the program names is checked (fatal).
std::array<float, 2> run(const ModularProgram& program, GraphState& graph, const PerformanceInputs& performance) noexcept;
// Audio thread; no alloc, no lock. The same step on the checked path: the
// nodes' checked sources use `resources` (null: a checked source is fatal).
// A checked source's failure ends the step at once and comes back with the
// node's id; the nodes before it have run, the unit delays and the
// transport are untouched.
std::expected<std::array<float, 2>, CheckedSourceError> run_checked(const ModularProgram& program, GraphState& graph,
                                                                     const PerformanceInputs& performance,
                                                                     CheckedResources* resources) noexcept;

// Audio thread; no alloc, no lock. The timed step: cables the program
// delays read `history`, every history tap is recorded after its node ran,
// and the history position moves on once per step. Fatal "timed loop owns
// transport" without the voice's history, "compiled transport" when the
// program has no transport metadata.
std::array<float, 2> run_timed(const ModularProgram& program, GraphState& graph, TimingHistory* history,
                               const PerformanceInputs& performance) noexcept;
std::expected<std::array<float, 2>, CheckedSourceError> run_timed_checked(const ModularProgram& program,
                                                                           GraphState& graph, TimingHistory* history,
                                                                           const PerformanceInputs& performance,
                                                                           CheckedResources* resources) noexcept;

// Control thread; allocates. Decides whether `graph` (rows and signals
// built, has_musical_clock set) can run spans node by node, and sizes the
// span's signal slices when it can. `wide_slots`: the binary64 carrier's
// slot count, 0 for binary32 signals.
void plan_blocks(const ModularProgram& program, GraphState& graph, std::size_t wide_slots = 0);
// The span scratch a voice of this program holds (one block of kSteps
// slices, of doubles for binary64 signals, and the slot flags of binary32
// signals), none when no span can run; the storage plan counts the same.
std::uint64_t span_scratch_bytes(const ModularProgram& program) noexcept;
std::uint64_t span_scratch_allocations(const ModularProgram& program) noexcept;
// What a span of step-major slices (the binary64 span's) leaves in the
// carried signals: every slot the graph order writes, as its last step
// wrote it. Built for double signals.
template <typename T>
void keep_last_step(const ModularProgram& program, std::span<T> signals, const T* last) noexcept;
// Audio thread; no alloc, no lock. performance.size() (at most
// BlockPlan::kSteps) plain steps, node by node over the span, with the same
// bits as as many calls to `run`; the output pairs go to `left`/`right`.
// Fatal unless the plan is eligible. `one_performance`: every step has the
// figures of performance[0] (not checked), the only entry then read, so
// their columns hold one value without a look.
void run_block(const ModularProgram& program, GraphState& graph, std::span<const PerformanceInputs> performance,
               std::span<float> left, std::span<float> right, bool one_performance) noexcept;

// Audio thread; no alloc, no lock. Node `node`'s inputs into the front of
// `inputs`: cables summed in binary32 (non-finite 0, else within ±1e6),
// unconnected ports by their default. Returns the filled span.
std::span<const float> gather(const CompiledNode& node, std::span<const float> signals,
                              const PerformanceInputs& performance, std::span<float> inputs) noexcept;

// Audio thread; no alloc, no lock. As gather, for node index `index` of a
// timed program: a term with a delay reads the ring, and an unconnected gate
// input with a gate delay reads the gate history.
std::span<const float> gather_timed(const ModularProgram& program, std::size_t index, const TimingHistory& history,
                                    std::span<const float> signals, const PerformanceInputs& performance,
                                    std::span<float> inputs) noexcept;
}  // namespace graph_step

}  // namespace corvina::synth
