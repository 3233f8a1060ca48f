/*
 * Steps a compiled graph in binary64, with node outputs passing between nodes through numbered
 * signal slots. For one step, run publishes the unit delays' held values, then gathers, updates
 * controls and renders node by node in graph order, and last latches the delays and moves the
 * history cursor. run_block covers many steps by finishing each node for the whole span before the
 * next, in a slice of slots per step; it handles neither unit delays nor history, so it demands an
 * eligible plan. Both share the carrier's scratch and the state in the node rows, which moves on
 * with every step rendered.
 */
#include "synth/modular/runtime/wide_step.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "sync/fatal.hpp"
#include "synth/modular/laws/double_double.hpp"
#include "synth/modular/nodes/control_state.hpp"
#include "synth/modular/nodes/wide_carrier.hpp"
#include "synth/modular/runtime/modulation.hpp"
#include "synth/modular/runtime/program.hpp"

namespace corvina::synth {

namespace {

double held_within_range(double x) noexcept { return held_f64(x); }

// Term values added with TwoSum, the rounding errors kept aside and added
// back once.
template <class Read>
double compensated_terms(std::span<const WideInputTerm> terms, Read read) noexcept {
  double sum = 0.0, error = 0.0;
  for (std::size_t k = 0; k < terms.size(); ++k) {
    const WideInputTerm& term = terms[k];
    const double value = term.scale.wide() * read(k, term.source) + term.offset.wide();
    if (k == 0) {
      // The first value is assigned, not added to the initial 0.0, which would turn a −0 into +0.
      sum = value;
      continue;
    }
    // two_sum also returns what the rounded addition lost. Terms 1e16, 1 and −1e16 leave sum 0 and
    // error 1, so the result is 1, where plain addition would give 0.
    const DoubleDouble s = double_double::two_sum(sum, value);
    sum = s.high;
    error += s.low;
  }
  // A zero error is not added, since −0 + 0 is +0 and would change the sign of a −0 sum.
  return error != 0.0 ? sum + error : sum;
}

bool any_dirty(const NodeStorageRow& row) noexcept { return row.dirty_first != 0 || row.dirty_summary != 0; }

void narrow_controls(NodeStorageRow& row) noexcept {
  // Where the two lists differ in length, the extra controls of the longer one keep their values.
  const std::size_t n = std::min(row.controls32.size(), row.controls64.size());
  for (std::size_t i = 0; i < n; ++i) row.controls32[i] = static_cast<float>(row.controls64[i]);
}

// Brings a row's controls up to the current step and tells the renderer whether they may have
// changed. With an overlay the order matters: bases are put back first, the smoothers advance on
// those, and modulation from this step's signals goes on last, so it does not feed into the
// smoothing. That case returns true on every step even with nothing dirty, because the signals
// behind the modulation may differ from step to step.
bool update_controls(const CompiledNode& node, NodeStorageRow& row, std::span<const double> signals) noexcept {
  if (row.has_controls64()) {
    if (!row.overlay) return ControlRecurrence::advance_frame(row);
    sync::ensure(node.modulation.has_value(), "compiled modulation plan");
    PreciseParameters::write_bases(*row.overlay, row.controls64, *node.modulation);
    if (any_dirty(row)) row.smoothers.advance_f64(row.controls64, row.dirty());
    PreciseParameters::project(*row.overlay, row.controls64, *node.modulation, signals);
    narrow_controls(row);
    return true;
  }
  if (row.overlay) {
    sync::ensure(node.modulation.has_value(), "compiled modulation plan");
    row.overlay->restore(row.controls32, *node.modulation);
    if (any_dirty(row)) row.smoothers.advance_f32(row.controls32, row.dirty());
    row.overlay->apply_wide_signals(row.controls32, *node.modulation, signals);
    return true;
  }
  if (!any_dirty(row)) return false;
  row.smoothers.advance_f32(row.controls32, row.dirty());
  return true;
}

FrameContext frame_context(const WidePerformanceInputs& p) noexcept {
  // The inner braces fill their fields by position, so the column order 1, 2, 0, 3 is significant:
  // sorting it would send the values to other fields.
  return FrameContext{p.transport,
                      {p.frequency, p.note_pitch, p.gate, p.velocity, p.column1, p.column2, p.column0, p.column3},
                      p.note_pitch};
}

std::span<double> output_span(std::span<double> signals, const CompiledNode& node) noexcept {
  // The first comparison keeps the subtraction from wrapping: with 4 signals and first slot 5, 4 −
  // 5 would be a huge unsigned number and the second test would pass.
  sync::ensure(node.first_output_slot <= signals.size() && node.output_count <= signals.size() - node.first_output_slot,
               "index out of bounds: node output slots");
  return signals.subspan(node.first_output_slot, node.output_count);
}

// Copies a node's tapped slots into the ring at the cursor. It has to run after the node has
// written its slots and before the cursor moves, or a delayed read would find a stale value or one
// filed under the wrong step. A node beyond the tap table has nothing to record.
void record_taps(const TransportMetadata& metadata, std::uint64_t node, WideCarrier& carrier) noexcept {
  if (node >= metadata.taps.size()) return;
  const std::span<const double> signals = carrier.signals();
  WideTransport& ring = carrier.transport();
  const std::span<double> cells = carrier.transport_cells();
  for (const HistoryTap& tap : metadata.taps[node]) {
    sync::ensure(tap.slot < signals.size(), "index out of bounds: history tap slot");
    const std::uint64_t at = tap.base + ring.cursor;
    sync::ensure(at < cells.size(), "wide history cell index in bounds");
    cells[at] = signals[tap.slot];
  }
}

WideUnitDelay* wide_delay_of(NodeStorageRow& row) noexcept {
  auto* value = std::get_if<WideValueNode>(&row.node.state);
  return value ? value->unit_delay() : nullptr;
}

}  // namespace

// Builds, for each node, one view per input over the program's own route vectors, so the program
// must outlive the views and its routes must stay unchanged. It allocates, which is why run takes
// the finished views instead of building them. Without a transport each node still has an entry,
// an empty one.
WideHistoryViews WideHistoryViews::make(const ModularProgram& program) {
  WideHistoryViews views;
  views.routes.resize(program.nodes.size());
  if (!program.transport) return views;
  const auto& routes = program.transport->routes;
  for (std::size_t n = 0; n < program.nodes.size() && n < routes.size(); ++n)
    for (const std::vector<WideRoute>& input : routes[n]) views.routes[n].emplace_back(input);
  return views;
}

namespace wide_step {

// Fills the scratch with one value per input of a node and returns that part of it, valid until
// the next gather into the same scratch. An input with terms is summed under the program's law;
// one without takes a delayed gate or its default. With a null `history`, sources are read from
// the current signals and gate delays are ignored.
std::span<const double> gather(const ModularProgram& program, std::size_t index, std::span<const double> signals,
                               const WidePerformanceInputs& performance, std::span<double> inputs,
                               const WideTransport* ring, const WideHistoryViews* history) noexcept {
  const CompiledNode& node = graph_step::compiled_node(program, index);
  const std::size_t count = node.inputs.size();
  sync::ensure(count <= inputs.size(), "index out of bounds: wide input scratch");
  const TransportMetadata* metadata = history && program.transport ? &*program.transport : nullptr;
  const std::span<const std::span<const WideRoute>> routes =
      history && index < history->routes.size() ? std::span<const std::span<const WideRoute>>(history->routes[index])
                                                : std::span<const std::span<const WideRoute>>{};
  const std::span<const std::uint16_t> gate_delays =
      metadata && index < metadata->gate_delays.size() ? std::span<const std::uint16_t>(metadata->gate_delays[index])
                                                       : std::span<const std::uint16_t>{};
  std::size_t current = 0;
  // The context holds the address of `current`, so the assignment at the top of the loop is what
  // ties the history reads to the input being gathered. Without it every input would be read with
  // the routes of input 0.
  const WideHistoryContext context{ring, routes, &current, signals};
  const bool timed = !routes.empty();
  for (std::size_t i = 0; i < count; ++i) {
    current = i;
    const CompiledInput& input = node.inputs[i];
    if (!input.terms.empty()) {
      if (program.summation_law == 1) {
        inputs[i] = wide_input::input_value(timed ? wide_input::scaled_transport_value(input.terms, context)
                                                  : wide_input::scaled_value(input.terms, signals));
        continue;
      }
      const double sum = timed ? compensated_terms(input.terms,
                                                   [&](std::size_t k, std::uint64_t source) {
                                                     return WideTransport::read(context, k, source);
                                                   })
                               : compensated_terms(input.terms, [&](std::size_t, std::uint64_t source) {
                                   sync::ensure(source < signals.size(), "wide input source index in bounds");
                                   return signals[source];
                                 });
      inputs[i] = held_within_range(sum);
      continue;
    }
    if (input.fallback == InputDefault::Gate && i < gate_delays.size() && gate_delays[i] != 0) {
      sync::ensure(ring != nullptr, "compiled wide transport");
      sync::ensure(metadata->gate_history, "gate history");
      // Counts back from the cursor and wraps by the mask: cursor 1, delay 3 and mask 7 give frame
      // 6 of the gate's run. A delay of 0 does not come here and takes the live gate through the
      // default instead.
      const std::uint64_t cell = metadata->gate_base + ((ring->cursor - gate_delays[i]) & ring->mask);
      sync::ensure(cell < ring->cells.size(), "wide history cell index in bounds");
      inputs[i] = ring->cells[cell];
      continue;
    }
    // The scratch is passed as well because a default may copy an earlier input, which this loop
    // has already written.
    inputs[i] = graph_step::default_input(input, performance.frequency, performance.gate,
                                          std::span<const double>(inputs), count);
  }
  return inputs.first(count);
}

WideEpochResult run(const ModularProgram& program, GraphState& graph, WideCarrier& carrier,
                    const WidePerformanceInputs& performance, const WideHistoryViews* history, bool checked,
                    CheckedResources* resources) noexcept {
  const std::span<double> signals = carrier.signals();
  const TransportMetadata* metadata = nullptr;
  const WideTransport* ring = nullptr;
  if (history) {
    sync::ensure(program.transport.has_value(), "compiled wide timing");
    sync::ensure(carrier.has_transport(), "wide transport");
    metadata = &*program.transport;
    ring = &carrier.transport();
    // The gate goes into the ring before any node gathers, so the cell at the cursor already
    // belongs to this step when delays are counted back from it.
    if (metadata->gate_history) {
      const std::uint64_t at = metadata->gate_base + ring->cursor;
      sync::ensure(at < carrier.transport_cells().size(), "wide history cell index in bounds");
      carrier.transport_cells()[at] = performance.gate;
    }
  }

  // Delay outputs are published before any node renders, so a node reads the value latched in the
  // previous step wherever it stands in the graph order. This is what lets a loop through a unit
  // delay be computed without needing its own result.
  for (const std::uint64_t u : program.unit_delays) {
    const CompiledNode& node = graph_step::compiled_node(program, u);
    NodeStorageRow& row = graph_step::node_row(graph, u);
    sync::ensure(node.first_output_slot < signals.size(), "index out of bounds: unit delay slot");
    double value = 0.0;
    if (const WideUnitDelay* wide = wide_delay_of(row)) value = wide->value;
    else if (const auto* narrow = std::get_if<UnitDelayNode>(&row.node.state)) value = narrow->held;
    signals[node.first_output_slot] = value;
    if (metadata) record_taps(*metadata, u, carrier);
  }

  const FrameContext context = frame_context(performance);
  for (const std::uint64_t n : program.graph_order) {
    const CompiledNode& node = graph_step::compiled_node(program, n);
    NodeStorageRow& row = graph_step::node_row(graph, n);
    const std::span<const double> inputs =
        gather(program, n, signals, performance, carrier.seconds(), ring, history);
    const bool controls_changed = update_controls(node, row, signals);
    const std::span<double> outputs = output_span(signals, node);
    const FrameResult result = render_frame(row, inputs, controls_changed, context, graph.graph_rate, node.option != 0,
                                            outputs, carrier.second_words(), carrier.node_words(), resources, checked);
    // A reported failure ends the step on the spot: later nodes are not rendered, the unit delays
    // keep their old values, and neither the cursor nor the tick moves. Slots, controls and ring
    // cells written up to here stay written.
    if (!result) {
      WideEpochResult report;
      report.kind = WideEpochResult::Kind::CheckedReport;
      report.node = node.id;
      report.report = result.error();
      return report;
    }
    if (metadata) record_taps(*metadata, n, carrier);
  }

  // Latching waits until the whole graph has rendered, so each delay takes this step's value. The
  // loop changes held values and leaves the slots alone, so a delay fed by another delay still
  // sees that one's old output, and two in a row delay by two steps whatever their order in the
  // list.
  for (const std::uint64_t u : program.unit_delays) {
    NodeStorageRow& row = graph_step::node_row(graph, u);
    const std::span<const double> inputs =
        gather(program, u, signals, performance, carrier.seconds(), ring, history);
    sync::ensure(!inputs.empty(), "unit delay has an input");
    if (WideUnitDelay* wide = wide_delay_of(row)) {
      wide->value = held_within_range(inputs[0]);
    } else if (auto* narrow = std::get_if<UnitDelayNode>(&row.node.state)) {
      float x = static_cast<float>(inputs[0]);
      sanitize_outputs_f32(std::span<float>(&x, 1));
      narrow->held = x;
    }
  }

  // The cursor moves only after the latching gathers above, which still count their delays from
  // this step's frame.
  if (history) carrier.transport().cursor = (carrier.transport().cursor + 1) & carrier.transport().mask;
  graph_step::tick(graph);

  const CompiledNode& out = graph_step::compiled_node(program, program.output_node);
  sync::ensure(out.first_output_slot < signals.size() && signals.size() - out.first_output_slot >= 2,
               "index out of bounds: output node slots");
  WideEpochResult sample;
  sample.left = static_cast<float>(signals[out.first_output_slot]);
  sample.right = static_cast<float>(signals[out.first_output_slot + 1]);
  return sample;
}

// ---- spans of epochs, node by node

namespace {

// One node's inputs resolved for a span when each cabled port has one term:
// the term's source as a pointer into the first slice, read at step t
// through t × slot count. Under the compensated law the sum is the term
// itself; under the exact law it is the term's double-double value rounded
// once, which the columns take from the law's own routine.
struct WideSpanInputs {
  static constexpr std::size_t kPorts = 32;
  // Written for the node's ports only, each before it is read.
  struct Port {
    const double* source;  // null: the default source
    double scale;
    double offset;
    InputDefault fallback;
    std::uint8_t copy;
    const WideInputTerm* term;  // the exact law's term
  };
  std::array<Port, kPorts> ports;
  std::size_t count = 0;
  const double* base = nullptr;
  bool exact = false;     // the exact double-double law
  bool columns = false;   // false: the epoch's gather runs
  bool resolved = false;  // gather, one step at a time, runs too (the compensated law)

  // Resolves each port once for the span. An early return leaves `columns` and `resolved` false,
  // which sends the caller to the general gather; this happens with more than 32 ports, with a
  // port summing several terms, or with a copy that does not point to an earlier port.
  WideSpanInputs(const ModularProgram& program, const CompiledNode& node, const double* slices,
                 std::size_t slots) noexcept {
    count = node.inputs.size();
    base = slices;
    exact = program.summation_law == 1;
    if (count > kPorts) return;
    for (std::size_t i = 0; i < count; ++i) {
      const CompiledInput& input = node.inputs[i];
      if (input.terms.size() > 1) return;
      if (input.terms.empty()) {
        if (input.fallback == InputDefault::CopyInput && input.copy_index >= i) return;
        ports[i] = Port{nullptr, 0.0, 0.0, input.fallback, input.copy_index, nullptr};
        continue;
      }
      const WideInputTerm& term = input.terms.front();
      // The later reads through the pointer are unchecked, so the bound is proved here: with
      // source < slots, source + t × slots stays inside slice t.
      sync::ensure(term.source < slots, "wide input source index in bounds");
      ports[i] = Port{base + term.source, term.scale.wide(), term.offset.wide(), input.fallback, 0, &term};
    }
    columns = true;
    // The one-step gather below multiplies and adds in plain binary64, which need not round like
    // the double-double term, so under the exact law it is not offered.
    resolved = !exact;
  }

  // gather for every step of the span, port by port: port i, step t at
  // inputs[i * BlockPlan::kSteps + t].
  void gather_columns(std::span<const WidePerformanceInputs> performance, std::size_t slots,
                      double* inputs) const noexcept {
    const std::size_t steps = performance.size();
    for (std::size_t i = 0; i < count; ++i) {
      const Port& port = ports[i];
      double* const col = inputs + i * BlockPlan::kSteps;
      // The bit test lets only +0 through. With an offset of −0, a source of −0 must stay −0,
      // while the shortcut would make it +0.
      if (port.source && port.scale == 1.0 && std::bit_cast<std::uint64_t>(port.offset) == 0) {
        // Every slot holds a held value already: 1 · x + 0 is x (−0
        // becoming 0) under either law, and holding it again changes nothing.
        for (std::size_t t = 0; t < steps; ++t) col[t] = port.source[t * slots] + 0.0;
        continue;
      }
      if (port.source && exact) {
        wide_input::single_term_values(*port.term, base, slots, steps, col);
        continue;
      }
      if (port.source) {
        // Two steps at a time in lanes, each the scalar operations.
        const Double2 scale = {port.scale, port.scale}, offset = {port.offset, port.offset};
        std::size_t t = 0;
        // Five steps run as the pairs 0–1 and 2–3, and the scalar loop below takes step 4.
        for (; t + 2 <= steps; t += 2) {
          const Double2 x = {port.source[t * slots], port.source[(t + 1) * slots]};
          const Double2 y = held_f64x2(scale * x + offset);
          std::memcpy(col + t, &y, sizeof y);
        }
        for (; t < steps; ++t) col[t] = held_within_range(port.scale * port.source[t * slots] + port.offset);
        continue;
      }
      switch (port.fallback) {
        case InputDefault::Zero:
          for (std::size_t t = 0; t < steps; ++t) col[t] = 0.0;
          break;
        case InputDefault::Frequency:
          for (std::size_t t = 0; t < steps; ++t) col[t] = performance[t].frequency;
          break;
        case InputDefault::Gate:
          for (std::size_t t = 0; t < steps; ++t) col[t] = performance[t].gate;
          break;
        case InputDefault::One:
          for (std::size_t t = 0; t < steps; ++t) col[t] = 1.0;
          break;
        case InputDefault::CopyInput:
          // The copied column is complete because the constructor admits only a lower port: port 3
          // copying port 1 reads from 1 × kSteps + t.
          for (std::size_t t = 0; t < steps; ++t) col[t] = inputs[std::size_t{port.copy} * BlockPlan::kSteps + t];
          break;
      }
    }
  }

  // Gathers a single step, for nodes rendered one step at a time. `offset` is the start of the
  // step's slice, t × slots, as the port pointers lead into slice 0. It may be called only when
  // `resolved` is set, since otherwise the ports may not all be filled.
  std::span<const double> gather(std::size_t offset, const WidePerformanceInputs& p,
                                 std::span<double> inputs) const noexcept {
    sync::ensure(count <= inputs.size(), "index out of bounds: wide input scratch");
    for (std::size_t i = 0; i < count; ++i) {
      const Port& port = ports[i];
      if (port.source) {
        inputs[i] = held_within_range(port.scale * port.source[offset] + port.offset);
        continue;
      }
      switch (port.fallback) {
        case InputDefault::Zero: inputs[i] = 0.0; break;
        case InputDefault::Frequency: inputs[i] = p.frequency; break;
        case InputDefault::Gate: inputs[i] = p.gate; break;
        case InputDefault::One: inputs[i] = 1.0; break;
        case InputDefault::CopyInput: inputs[i] = inputs[port.copy]; break;
      }
    }
    return inputs.first(count);
  }
};

// One node over the whole span through its span form: every step's inputs
// gathered first (they read only slots earlier nodes wrote for every step
// already), then every step's control update (read back per step when the
// row moves), then the node's steps in one call writing into the slices; the
// input scratch left as the last step's gather leaves it. False, with
// nothing done, for a node without a span form.
constexpr std::size_t kSpanControls = 16;
// Input columns are laid out here with a stride of BlockPlan::kSteps, so the span form must count
// on the same stride.
static_assert(WideNodeSpan::kSteps == BlockPlan::kSteps);
bool node_span(const ModularProgram& program, std::uint64_t n, const CompiledNode& node, NodeStorageRow& row,
               WideCarrier& carrier, double* base, std::size_t slots, std::span<const WidePerformanceInputs> performance,
               const FrameContext* contexts, const FrameContext32* contexts32, const WideSpanInputs& resolved) noexcept {
  constexpr std::size_t kSteps = BlockPlan::kSteps;
  const std::size_t ic = node.inputs.size(), oc = node.output_count, steps = performance.size();
  if (!has_span_form(row, ic, oc)) return false;
  const bool moving = row.overlay != nullptr || any_dirty(row);
  const std::size_t n32 = row.controls32.size(), n64 = row.controls64.size();
  // This refusal, like the one above, comes before any control update. The caller answers false by
  // running the steps itself, so smoothers already advanced here would advance twice.
  if (moving && (n32 > kSpanControls || n64 > kSpanControls)) return false;
  const std::span<double> scratch = carrier.seconds();
  sync::ensure(ic <= scratch.size(), "index out of bounds: wide input scratch");
  sync::ensure(node.first_output_slot <= slots && oc <= slots - node.first_output_slot,
               "index out of bounds: node output slots");

  alignas(32) std::array<double, NodeSpan::kPorts * kSteps> in;
  if (resolved.columns) {
    resolved.gather_columns(performance, slots, in.data());
  } else {
    for (std::size_t t = 0; t < steps; ++t) {
      // The result lies in the scratch, which the next step overwrites, so each value is moved to
      // its column at once. The null ring and history make this a read of slice t alone.
      const std::span<const double> step_in = gather(program, n, std::span<const double>(base + t * slots, slots),
                                                     performance[t], scratch, nullptr, nullptr);
      for (std::size_t i = 0; i < ic; ++i) in[i * kSteps + t] = step_in[i];
    }
  }

  WideNodeSpan span;
  alignas(32) std::array<float, kSpanControls * kSteps> moved32;
  alignas(32) std::array<double, kSpanControls * kSteps> moved64;
  if (moving) {
    for (std::size_t t = 0; t < steps; ++t) {
      // Each update overwrites the row's controls, so they are copied out before the next one.
      // Rows are packed by the actual count, not by kSpanControls: with 3 binary32 controls, step
      // 2 starts at entry 6, and the strides set below say so.
      update_controls(node, row, std::span<const double>(base + t * slots, slots));
      std::copy_n(row.controls32.begin(), n32, moved32.begin() + static_cast<std::ptrdiff_t>(t * n32));
      std::copy_n(row.controls64.begin(), n64, moved64.begin() + static_cast<std::ptrdiff_t>(t * n64));
    }
    span.controls32 = moved32.data();
    span.controls64 = moved64.data();
    span.stride32 = n32;
    span.stride64 = n64;
  }
  span.inputs = in.data();
  span.input_count = ic;
  span.contexts = contexts;
  span.contexts32 = contexts32;
  span.outputs = base + node.first_output_slot;
  span.output_stride = slots;
  span.output_count = oc;
  span.steps = steps;
  render_span_ordinary(row, span, carrier.second_words(), carrier.node_words());
  if (steps != 0)
    for (std::size_t i = 0; i < ic; ++i) scratch[i] = in[i * kSteps + steps - 1];
  return true;
}

}  // namespace

// Renders a span of steps and writes one left and right sample per step. The value of slot s at
// step t lies at base[t × slots + s], so a node can read what earlier nodes wrote for any step of
// the span. The plan must be eligible, and its buffer must hold kSteps full slices.
void run_block(const ModularProgram& program, GraphState& graph, WideCarrier& carrier,
               std::span<const WidePerformanceInputs> performance, std::span<float> left,
               std::span<float> right) noexcept {
  BlockPlan& plan = graph.block;
  const std::size_t steps = performance.size();
  const std::span<double> carried = carrier.signals();
  const std::size_t slots = carried.size();
  sync::ensure(plan.eligible, "a span of graph steps needs an eligible plan");
  sync::ensure(steps <= BlockPlan::kSteps && left.size() >= steps && right.size() >= steps &&
                   plan.wide_signals.size() == BlockPlan::kSteps * slots,
               "index out of bounds: graph step span");
  // An empty span has to leave here, because `steps - 1` further down would wrap.
  if (steps == 0) return;
  // Built once for the span, not per node and step.
  union Contexts {
    // The empty constructor leaves the array unbuilt, so a short span pays only for the contexts
    // it starts with construct_at. Entries from `steps` on hold no object and must not be read.
    Contexts() noexcept {}
    FrameContext at[BlockPlan::kSteps];
  } contexts;
  for (std::size_t t = 0; t < steps; ++t) std::construct_at(&contexts.at[t], frame_context(performance[t]));
  union Narrowed {
    Narrowed() noexcept {}
    FrameContext32 at[BlockPlan::kSteps];
  } narrowed;
  narrow_contexts(std::span<const FrameContext>(contexts.at, steps), narrowed.at);
  double* const base = plan.wide_signals.data();
  for (const std::uint64_t n : program.graph_order) {
    const CompiledNode& node = graph_step::compiled_node(program, n);
    NodeStorageRow& row = graph_step::node_row(graph, n);
    const WideSpanInputs resolved(program, node, base, slots);
    if (node_span(program, n, node, row, carrier, base, slots, performance, contexts.at, narrowed.at, resolved))
      continue;
    // Settled binary32 smoothers stay settled within a span.
    const bool moving = row.has_controls64() || row.overlay != nullptr || any_dirty(row);
    // Steps run in ascending order because the node's own state and its smoothers carry over from
    // one step to the next.
    for (std::size_t t = 0; t < steps; ++t) {
      const std::span<double> signals(base + t * slots, slots);
      const WidePerformanceInputs& p = performance[t];
      const std::span<const double> inputs = resolved.resolved
                                                 ? resolved.gather(t * slots, p, carrier.seconds())
                                                 : gather(program, n, signals, p, carrier.seconds(), nullptr, nullptr);
      // A settled row skips the update entirely. Rows with binary64 controls count as moving even
      // when nothing is dirty, so update_controls decides for them at each step.
      const bool controls_changed = moving && update_controls(node, row, signals);
      render_frame_ordinary(row, inputs, controls_changed, contexts.at[t], graph.graph_rate, node.option != 0,
                            output_span(signals, node), carrier.second_words(), carrier.node_words());
    }
  }
  const std::uint64_t s = graph_step::compiled_node(program, program.output_node).first_output_slot;
  sync::ensure(s < slots && slots - s >= 2, "index out of bounds: output node slots");
  for (std::size_t t = 0; t < steps; ++t) {
    left[t] = static_cast<float>(base[t * slots + s]);
    right[t] = static_cast<float>(base[t * slots + s + 1]);
  }
  // With 4 steps and 10 slots the last slice starts at entry 30.
  const double* last = base + (steps - 1) * slots;
  graph_step::keep_last_step(program, carried, last);
}

}  // namespace wide_step

}  // namespace corvina::synth
