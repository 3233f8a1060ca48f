#pragma once
// One binary64 graph step ("wide epoch") of a voice whose graph signals are
// binary64: the same order as the binary32 step (unit delays publish, nodes
// in graph order, unit delays capture, history position, transport tick,
// output pair) over the carrier's binary64 cells. In checked mode the first
// node that reports ends the epoch with its report instead of a sample.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "synth/modular/laws/wide_input.hpp"
#include "synth/modular/nodes/node_runtime.hpp"
#include "synth/modular/runtime/graph_step.hpp"

namespace corvina::synth {

class WideCarrier;

// The binary64 twin of PerformanceInputs, in the same order.
struct WidePerformanceInputs {
  const ModularTransport* transport = nullptr;
  double frequency = 440.0;
  double note_pitch = 69.0;
  double gate = 0.0;
  double velocity = 0.0;
  double column1 = 0.0;
  double column2 = 0.0;
  double column0 = 0.0;  // the pitch bend in semitones
  double column3 = 0.0;
};

struct WideEpochResult {
  enum class Kind : std::uint8_t { CheckedReport = 1, Sample = 2 };
  Kind kind = Kind::Sample;
  std::uint32_t node = 0;  // CheckedReport: the reporting node's id
  CheckedSourceError report{};
  float left = 0.0f;
  float right = 0.0f;
};

// A voice's views of its program's history routes: per node, one span of
// routes per input (empty for a node without delayed cables). Built with
// the voice; the program owns the routes.
struct WideHistoryViews {
  std::vector<std::vector<std::span<const WideRoute>>> routes;

  // Control thread; allocates.
  static WideHistoryViews make(const ModularProgram& program);
};

namespace wide_step {
// Audio thread; no alloc, no lock. Steps 5 to 12 of an epoch: the voice has
// already stepped its expression, tuning offset and pitch into
// `performance`. `history` is null for the form without history; checked
// mode hands `resources` to the nodes' checked sources; every index the
// program names is checked (fatal).
WideEpochResult run(const ModularProgram& program, GraphState& graph, WideCarrier& carrier,
                    const WidePerformanceInputs& performance, const WideHistoryViews* history, bool checked,
                    CheckedResources* resources = nullptr) noexcept;

// Audio thread; no alloc, no lock. Node `node`'s inputs into the front of
// `inputs`, summed by `law` (0 compensated binary64 additions, 1 the exact
// double-double sum); with `history` (node index `index`) delayed terms
// read the carrier's ring and a delayed gate default the gate history.
std::span<const double> gather(const ModularProgram& program, std::size_t index, std::span<const double> signals,
                               const WidePerformanceInputs& performance, std::span<double> inputs,
                               const WideTransport* ring, const WideHistoryViews* history) noexcept;
// Audio thread; no alloc, no lock. performance.size() (at most
// BlockPlan::kSteps) ordinary epochs without history, node by node over the
// span, with the same bits as as many calls to `run`; the narrowed output
// pairs go to `left`/`right`. Fatal unless the voice's plan is eligible.
void run_block(const ModularProgram& program, GraphState& graph, WideCarrier& carrier,
               std::span<const WidePerformanceInputs> performance, std::span<float> left,
               std::span<float> right) noexcept;

}  // namespace wide_step

}  // namespace corvina::synth
