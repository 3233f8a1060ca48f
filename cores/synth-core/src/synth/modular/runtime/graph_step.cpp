#include "synth/modular/runtime/graph_step.hpp"

#include <algorithm>
#include <bit>
#include <bitset>
#include <cmath>
#include <cstring>
#include <memory>

#include <immintrin.h>

#include "dsp/numerics/cpu_features.hpp"
#include "sync/fatal.hpp"
#include "synth/envelope/model_envelope.hpp"
#include "synth/modular/nodes/span_columns.hpp"
#include "synth/modular/runtime/modulation.hpp"
#include "synth/modular/runtime/program.hpp"
#include "synth/modular/runtime/span_hold.hpp"

namespace corvina::synth {

namespace {

float narrowed(const ParameterValue& value) noexcept {
  return value.is_binary64() ? static_cast<float>(value.binary64) : value.binary32;
}

// Non-finite 0, else within ±1e6: the rule node outputs follow too.
float held_within_range(float x) noexcept {
  sanitize_outputs_f32(std::span<float>(&x, 1));
  return x;
}

bool any_dirty(const NodeStorageRow& row) noexcept { return row.dirty_first != 0 || row.dirty_summary != 0; }

// Restores a modulated row's bases, moves its smoothers and modulates again
// from this step's signals; returns whether the node must re-read controls.
bool update_controls(const CompiledNode& node, NodeStorageRow& row, std::span<const float> signals) noexcept {
  if (row.overlay) {
    sync::ensure(node.modulation.has_value(), "compiled modulation plan");
    const ModulationPlan& plan = *node.modulation;
    row.overlay->restore(row.controls32, plan);
    if (any_dirty(row)) row.smoothers.advance_f32(row.controls32, row.dirty());
    row.overlay->apply(row.controls32, plan, signals);
    return true;
  }
  if (!any_dirty(row)) return false;
  row.smoothers.advance_f32(row.controls32, row.dirty());
  return true;
}

FrameContext32 frame_context(const PerformanceInputs& p) noexcept {
  return FrameContext32{p.transport,
                        {p.frequency, p.note_pitch, p.gate, p.velocity, p.column1, p.column2, p.column0, p.column3},
                        p.note_pitch};
}

// Bit for bit, the transport included (a copied voice has its own).
bool same_context(const FrameContext32& a, const FrameContext32& b) noexcept {
  if (a.transport != b.transport || std::bit_cast<std::uint32_t>(a.note) != std::bit_cast<std::uint32_t>(b.note))
    return false;
  for (std::size_t i = 0; i < 8; ++i)
    if (std::bit_cast<std::uint32_t>(a.figures[i]) != std::bit_cast<std::uint32_t>(b.figures[i])) return false;
  return true;
}

std::span<float> output_span(std::span<float> signals, const CompiledNode& node) noexcept {
  sync::ensure(node.first_output_slot <= signals.size() && node.output_count <= signals.size() - node.first_output_slot,
               "index out of bounds: node output slots");
  return signals.subspan(node.first_output_slot, node.output_count);
}

}  // namespace

namespace {
using span_columns::Float4;
using span_columns::held;
using span_columns::held4;

bool one_value(const float* column, std::size_t steps) noexcept {
  // A moving column mostly shows it at its last step already.
  if (std::bit_cast<std::uint32_t>(column[steps - 1]) != std::bit_cast<std::uint32_t>(column[0])) return false;
  return span_columns::same_bits(column + 1, column, steps - 1);
}

void fill_column(float* column, std::size_t steps, float v) noexcept { envelope_detail::fill(column, steps, v); }

}  // namespace

namespace graph_step {

void hold_in_range(std::span<float> column) noexcept { span_columns::hold(column.data(), column.size()); }

}  // namespace graph_step

namespace {
constexpr std::uint32_t kNegativeZeroBits = 0x80000000u;
constexpr std::uint32_t kMagnitude = 0x7fffffffu;
constexpr std::uint32_t kBoundBits = 0x49742400u;  // 1e6f

// The values from t on one at a time, then the verdict of the lanes'
// folds (`out` beyond the range, `differ` from the first, `zero` a −0).
[[gnu::always_inline]] inline bool finish_marks(const float* c, std::size_t t, std::size_t n, std::uint32_t b,
                                                std::uint32_t out, std::uint32_t differ, std::uint32_t zero,
                                                graph_step::HeldColumn& held) noexcept {
  for (; t < n; ++t) {
    const std::uint32_t w = std::bit_cast<std::uint32_t>(c[t]);
    out |= (w & kMagnitude) > kBoundBits ? 1u : 0u;
    differ |= w ^ b;
    zero |= w == kNegativeZeroBits ? 1u : 0u;
  }
  if (out != 0) return false;
  held = {differ == 0, zero != 0};
  return true;
}

// Mostly every value is within range already, so the hold would change
// nothing: one pass tests the range, the bits against the first and −0,
// `Lanes` values at a time. Within range is |x| ≤ 1e6 on the magnitude's
// bits (a NaN's and an infinity's lie above the bound's). False with
// nothing told when some value is out of range.
template <class Words, class Signed>
[[gnu::always_inline]] inline bool marked_when_within(const float* c, std::size_t n,
                                                      graph_step::HeldColumn& held) noexcept {
  constexpr std::size_t Lanes = sizeof(Words) / sizeof(std::uint32_t);
  const std::uint32_t b = std::bit_cast<std::uint32_t>(c[0]);
  const Words first = Words{} + b, magnitude = Words{} + kMagnitude, negative_zero = Words{} + kNegativeZeroBits;
  const Signed bound = Signed{} + static_cast<std::int32_t>(kBoundBits);
  Words lanes = {}, zeros = {};
  Signed beyond = {};
  std::size_t t = 0;
  for (; t + Lanes <= n; t += Lanes) {
    Words w;
    std::memcpy(&w, c + t, sizeof w);
    beyond |= reinterpret_cast<Signed>(w & magnitude) > bound;
    lanes |= w ^ first;
    zeros |= reinterpret_cast<Words>(w == negative_zero);
  }
  std::uint32_t out = 0, differ = 0, zero = 0;
  for (std::size_t k = 0; k < Lanes; ++k) {
    out |= static_cast<std::uint32_t>(beyond[k]);
    differ |= lanes[k];
    zero |= zeros[k];
  }
  return finish_marks(c, t, n, b, out, differ, zero, held);
}

bool marked_when_within4(const float* c, std::size_t n, graph_step::HeldColumn& held) noexcept {
  return marked_when_within<std::uint32_t __attribute__((vector_size(16))), std::int32_t __attribute__((vector_size(16)))>(c, n, held);
}

// The same eight lanes at a time; each verdict leaves the lanes by one test
// instead of a fold of shuffles.
__attribute__((target("avx2"))) bool marked_when_within8(const float* c, std::size_t n,
                                                          graph_step::HeldColumn& held) noexcept {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(c[0]);
  const __m256i first = _mm256_set1_epi32(static_cast<std::int32_t>(b));
  const __m256i magnitude = _mm256_set1_epi32(static_cast<std::int32_t>(kMagnitude));
  const __m256i bound = _mm256_set1_epi32(static_cast<std::int32_t>(kBoundBits));
  const __m256i negative_zero = _mm256_set1_epi32(static_cast<std::int32_t>(kNegativeZeroBits));
  __m256i beyond = _mm256_setzero_si256(), lanes = beyond, zeros = beyond;
  std::size_t t = 0;
  for (; t + 8 <= n; t += 8) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + t));
    beyond = _mm256_or_si256(beyond, _mm256_cmpgt_epi32(_mm256_and_si256(w, magnitude), bound));
    lanes = _mm256_or_si256(lanes, _mm256_xor_si256(w, first));
    zeros = _mm256_or_si256(zeros, _mm256_cmpeq_epi32(w, negative_zero));
  }
  std::uint32_t out = _mm256_testz_si256(beyond, beyond) ? 0u : 1u;
  std::uint32_t differ = _mm256_testz_si256(lanes, lanes) ? 0u : 1u;
  std::uint32_t zero = _mm256_testz_si256(zeros, zeros) ? 0u : 1u;
  return finish_marks(c, t, n, b, out, differ, zero, held);
}
}  // namespace

namespace graph_step {

HeldColumn hold_in_range_marked(std::span<float> column, std::uint8_t vector_path) noexcept {
  if (column.empty()) return {};
  float* const c = column.data();
  const std::size_t n = column.size();
  HeldColumn held;
  if (vector_path == 1 ? marked_when_within8(c, n, held) : marked_when_within4(c, n, held)) return held;
  hold_in_range(column);
  return {one_value(c, n), std::find_if(c, c + n, [](float x) {
                             return std::bit_cast<std::uint32_t>(x) == kNegativeZeroBits;
                           }) != c + n};
}

bool hold_in_range_uniform(std::span<float> column) noexcept { return hold_in_range_marked(column, 0).one_value; }

const CompiledNode& compiled_node(const ModularProgram& program, std::uint64_t index) noexcept {
  sync::ensure(index < program.nodes.size(), "index out of bounds: compiled node");
  return program.nodes[index];
}

NodeStorageRow& node_row(GraphState& graph, std::uint64_t index) noexcept {
  sync::ensure(index < graph.nodes.size(), "index out of bounds: voice node row");
  return graph.nodes[index];
}

void tick(GraphState& graph) noexcept {
  ModularTransport& t = graph.transport;
  if (!graph.has_musical_clock || !t.running) return;
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  if (t.frames == kMax) {
    t.beat_position += t.tempo_bpm * 0x1p128 / (t.rate_hz * 60.0);
    t.frames = 1;
  } else {
    t.frames += 1;
  }
}

std::span<const float> gather(const CompiledNode& node, std::span<const float> signals,
                              const PerformanceInputs& performance, std::span<float> inputs) noexcept {
  const std::size_t count = node.inputs.size();
  sync::ensure(count <= inputs.size(), "index out of bounds: input scratch");
  for (std::size_t i = 0; i < count; ++i) {
    const CompiledInput& input = node.inputs[i];
    if (!input.terms.empty()) {
      float v = -0.0f;
      for (const WideInputTerm& term : input.terms) {
        sync::ensure(term.source < signals.size(), "index out of bounds: input term source");
        v = v + (narrowed(term.scale) * signals[term.source] + narrowed(term.offset));
      }
      inputs[i] = held_within_range(v);
      continue;
    }
    inputs[i] = default_input(input, performance.frequency, performance.gate, std::span<const float>(inputs), count);
  }
  return inputs.first(count);
}

namespace {

// Both steps: `timed` reads and records `history`, which the voice must
// then have. A checked source's failure ends the step at once, before the
// unit delays capture and the transport moves.
std::expected<std::array<float, 2>, CheckedSourceError> step(const ModularProgram& program, GraphState& graph,
                                                             bool timed, TimingHistory* history,
                                                             const PerformanceInputs& performance,
                                                             CheckedResources* resources) noexcept {
  const std::span<float> signals = graph.signals;
  const TransportMetadata* metadata = nullptr;
  if (timed) {
    if (!history) sync::fatal("timed loop owns transport");
    sync::ensure(program.transport.has_value(), "compiled transport");
    metadata = &*program.transport;
    if (metadata->gate_history) history->record(metadata->gate_base, performance.gate);
  }
  const auto record_taps = [&](std::uint64_t n) {
    if (!metadata || n >= metadata->taps.size()) return;
    for (const HistoryTap& tap : metadata->taps[n]) {
      sync::ensure(tap.slot < signals.size(), "index out of bounds: history tap slot");
      history->record(tap.base, signals[tap.slot]);
    }
  };
  const auto gather_of = [&](std::uint64_t n, const CompiledNode& node) {
    return history ? gather_timed(program, n, *history, signals, performance, graph.input_scratch)
                   : gather(node, signals, performance, graph.input_scratch);
  };

  for (const std::uint64_t u : program.unit_delays) {
    const CompiledNode& node = graph_step::compiled_node(program, u);
    NodeStorageRow& row = graph_step::node_row(graph, u);
    sync::ensure(node.first_output_slot < signals.size(), "index out of bounds: unit delay slot");
    const auto* delay = std::get_if<UnitDelayNode>(&row.node.state);
    signals[node.first_output_slot] = delay ? delay->held : 0.0f;
    record_taps(u);
  }

  const FrameContext32 context = frame_context(performance);
  for (const std::uint64_t n : program.graph_order) {
    const CompiledNode& node = graph_step::compiled_node(program, n);
    NodeStorageRow& row = graph_step::node_row(graph, n);
    const std::span<const float> inputs = gather_of(n, node);
    const bool controls_changed = update_controls(node, row, signals);
    const std::span<float> outputs = output_span(signals, node);
    // The dispatch clears the span, runs the node and holds its outputs
    // finite and within ±1e6.
    const FrameResult result = render_frame_checked(row, inputs, controls_changed, context, graph.graph_rate,
                                                    node.option != 0, outputs, resources);
    if (!result) return std::unexpected(CheckedSourceError{node.id, result.error().reason});
    record_taps(n);
  }

  for (const std::uint64_t u : program.unit_delays) {
    const CompiledNode& node = graph_step::compiled_node(program, u);
    NodeStorageRow& row = graph_step::node_row(graph, u);
    const std::span<const float> inputs = gather_of(u, node);
    sync::ensure(!inputs.empty(), "unit delay has an input");
    if (auto* delay = std::get_if<UnitDelayNode>(&row.node.state)) delay->held = held_within_range(inputs[0]);
  }

  if (timed) {
    if (!history) sync::fatal("timed loop owns transport");
    history->advance();
  }
  graph_step::tick(graph);

  const CompiledNode& out = graph_step::compiled_node(program, program.output_node);
  sync::ensure(out.first_output_slot < signals.size() && signals.size() - out.first_output_slot >= 2,
               "index out of bounds: output node slots");
  return std::array<float, 2>{signals[out.first_output_slot], signals[out.first_output_slot + 1]};
}

std::array<float, 2> ordinary(std::expected<std::array<float, 2>, CheckedSourceError> sample) noexcept {
  if (!sample) sync::fatal("ordinary graphs contain no checked source");
  return *sample;
}

}  // namespace

std::span<const float> gather_timed(const ModularProgram& program, std::size_t index, const TimingHistory& history,
                                    std::span<const float> signals, const PerformanceInputs& performance,
                                    std::span<float> inputs) noexcept {
  const CompiledNode& node = graph_step::compiled_node(program, index);
  sync::ensure(program.transport.has_value(), "compiled transport");
  const TransportMetadata& metadata = *program.transport;
  const bool delayed = index < metadata.routes.size() && !metadata.routes[index].empty();
  const bool gated = index < metadata.gate_delays.size() && !metadata.gate_delays[index].empty();
  if (!delayed && !gated) return gather(node, signals, performance, inputs);
  const std::size_t count = node.inputs.size();
  sync::ensure(count <= inputs.size(), "index out of bounds: input scratch");
  for (std::size_t i = 0; i < count; ++i) {
    const CompiledInput& input = node.inputs[i];
    if (!input.terms.empty()) {
      std::span<const WideRoute> routes{};
      if (delayed) {
        sync::ensure(i < metadata.routes[index].size(), "index out of bounds: input routes");
        routes = metadata.routes[index][i];
        sync::ensure(routes.size() == input.terms.size(), "index out of bounds: input routes");
      }
      float v = -0.0f;
      for (std::size_t k = 0; k < input.terms.size(); ++k) {
        const WideInputTerm& term = input.terms[k];
        float cell;
        const WideRoute route = routes.empty() ? WideRoute{} : routes[k];
        if (route.delay != 0) {
          cell = history.read(route.offset, route.delay);
        } else {
          sync::ensure(term.source < signals.size(), "index out of bounds: input term source");
          cell = signals[term.source];
        }
        v = v + (narrowed(term.scale) * cell + narrowed(term.offset));
      }
      inputs[i] = held_within_range(v);
      continue;
    }
    const std::uint16_t gate_delay = gated && i < metadata.gate_delays[index].size() ? metadata.gate_delays[index][i] : 0;
    if (input.fallback == InputDefault::Gate && gate_delay != 0) {
      sync::ensure(metadata.gate_history, "compiler bound gate history");
      inputs[i] = history.read(metadata.gate_base, gate_delay);
      continue;
    }
    inputs[i] = default_input(input, performance.frequency, performance.gate, std::span<const float>(inputs), count);
  }
  return inputs.first(count);
}

namespace {

// Programs whose nodes read slots of earlier steps never run spans.
bool spans_possible(const ModularProgram& program) noexcept {
  if (!program.unit_delays.empty() || program.transport.has_value() || program.output_cells == 0) return false;
  for (const CompiledNode& node : program.nodes)
    if (node.kind.tag == NodeKindTag::MusicalClock) return false;
  return true;
}

// Whether a node's ports fit the span columns: at most NodeSpan::kPorts
// inputs and outputs, and copied ports reading ports gathered before them.
bool ports_fit_columns(const CompiledNode& node) noexcept {
  if (node.inputs.size() > NodeSpan::kPorts || node.output_count > NodeSpan::kPorts) return false;
  for (std::size_t i = 0; i < node.inputs.size(); ++i) {
    const CompiledInput& input = node.inputs[i];
    if (input.terms.empty() && input.fallback == InputDefault::CopyInput && input.copy_index >= i) return false;
  }
  return true;
}

// Whether a modulation restores no parameter twice (a second restore of
// one parameter would move its base), among few enough targets.
constexpr std::size_t kSteadyTargets = 16;
bool distinct_targets(const ModulationPlan& plan) noexcept {
  if (!plan.groups.empty()) {
    if (plan.groups.size() > kSteadyTargets) return false;
    for (std::size_t j = 0; j < plan.groups.size(); ++j)
      for (std::size_t i = 0; i < j; ++i) {
        const DenseTargetGroup &a = plan.groups[i], &b = plan.groups[j];
        if (a.first < b.first + b.length && b.first < a.first + a.length) return false;
      }
    return true;
  }
  if (plan.targets.size() > kSteadyTargets) return false;
  for (std::size_t j = 0; j < plan.targets.size(); ++j)
    for (std::size_t i = 0; i < j; ++i)
      if (plan.targets[i].parameter == plan.targets[j].parameter) return false;
  return true;
}

}  // namespace

std::uint64_t span_scratch_bytes(const ModularProgram& program) noexcept {
  if (!spans_possible(program)) return 0;
  const bool wide = program.signal_precision == GraphPrecision::Binary64;
  const std::uint64_t cell = wide ? sizeof(double) : sizeof(float);
  return BlockPlan::kSteps * program.output_cells * cell + (wide ? 0 : program.output_cells);
}

std::uint64_t span_scratch_allocations(const ModularProgram& program) noexcept {
  if (!spans_possible(program)) return 0;
  return program.signal_precision == GraphPrecision::Binary64 ? 1 : 2;
}

void plan_blocks(const ModularProgram& program, GraphState& graph, std::size_t wide_slots) {
  BlockPlan& plan = graph.block;
  plan = BlockPlan{};
  plan.vector_path = dsp::vector_path_byte();
  const std::size_t slots = wide_slots != 0 ? wide_slots : graph.signals.size();
  if (graph.has_musical_clock || !spans_possible(program) || slots == 0 || slots != program.output_cells ||
      program.nodes.size() > kPlanMaxNodes)
    return;
  // The scratch is the voice's one block; until the plan is made it marks
  // the slots the graph order has written.
  std::span<float> marks;
  if (wide_slots != 0) {
    plan.wide_signals.assign(BlockPlan::kSteps * slots, 0.0);
  } else {
    plan.signals.assign(BlockPlan::kSteps * slots, 0.0f);
    plan.slot_flags.assign(slots, 0);
    marks = std::span(plan.signals).first(slots);
  }
  std::vector<double>& wide = plan.wide_signals;
  const auto mark = [&](std::size_t k) {
    if (wide_slots != 0) wide[k] = 1.0;
    else marks[k] = 1.0f;
  };
  const auto is_written = [&](std::size_t k) { return wide_slots != 0 ? wide[k] != 0.0 : marks[k] != 0.0f; };
  const auto clear_marks = [&] {
    if (wide_slots != 0) std::fill_n(wide.begin(), slots, 0.0);
    else std::fill(marks.begin(), marks.end(), 0.0f);
  };
  std::bitset<kPlanMaxNodes> seen;
  const auto ready = [&](const std::vector<WideInputTerm>& terms) {
    for (const WideInputTerm& term : terms)
      if (term.source >= slots || !is_written(term.source)) return false;
    return true;
  };
  const auto refuse = [&] { clear_marks(); };
  for (const std::uint64_t n : program.graph_order) {
    if (n >= program.nodes.size() || n >= graph.nodes.size() || seen[n]) return refuse();
    seen[n] = true;
    const CompiledNode& node = program.nodes[n];
    if (node.kind.tag == NodeKindTag::MusicalClock) return refuse();
    for (std::size_t i = 0; i < node.inputs.size(); ++i) {
      const CompiledInput& input = node.inputs[i];
      if (!ready(input.terms)) return refuse();
      // A copy of a port not yet gathered reads what the previous node left.
      if (input.terms.empty() && input.fallback == InputDefault::CopyInput && input.copy_index >= i) return refuse();
    }
    if (node.modulation)
      for (const ModulationExpression& expression : node.modulation->expressions)
        if (!ready(expression.terms)) return refuse();
    if (node.first_output_slot > slots || node.output_count > slots - node.first_output_slot) return refuse();
    for (std::uint64_t k = 0; k < node.output_count; ++k) mark(node.first_output_slot + k);
  }
  if (program.output_node >= program.nodes.size()) return refuse();
  const std::uint64_t s = program.nodes[program.output_node].first_output_slot;
  const bool output_written = s + 1 < slots && is_written(s) && is_written(s + 1);
  clear_marks();
  plan.eligible = output_written;
  if (!plan.eligible || wide_slots != 0) return;
  // What the span reads of each slot besides its last step.
  const auto read = [&](const std::vector<WideInputTerm>& terms) {
    for (const WideInputTerm& term : terms) plan.slot_flags[term.source] = BlockPlan::kRead;
  };
  for (const std::uint64_t n : program.graph_order) {
    const CompiledNode& node = program.nodes[n];
    for (const CompiledInput& input : node.inputs) read(input.terms);
    if (node.modulation)
      for (const ModulationExpression& expression : node.modulation->expressions) read(expression.terms);
    plan.column_ports[n] = ports_fit_columns(node);
    plan.distinct_targets[n] = node.modulation && distinct_targets(*node.modulation);
  }
  plan.slot_flags[s] = plan.slot_flags[s + 1] = BlockPlan::kRead;
}

template <typename T>
void keep_last_step(const ModularProgram& program, std::span<T> signals, const T* last) noexcept {
  for (const std::uint64_t n : program.graph_order) {
    const CompiledNode& node = program.nodes[n];
    std::copy_n(last + node.first_output_slot, node.output_count, signals.begin() + node.first_output_slot);
  }
}
template void keep_last_step(const ModularProgram&, std::span<double>, const double*) noexcept;

namespace {

// One node's inputs resolved for a span: constant ports filled once, each
// cabled port's terms as pointers to their source columns, then the
// frequency, gate and copied ports.
struct SpanInputs {
  static constexpr std::size_t kPorts = 32;
  struct Term {
    const float* source;
    float scale;
    float offset;
  };
  struct Summed {
    std::uint8_t port;
    std::uint8_t first;
    std::uint8_t count;
  };
  std::array<float, kPorts> values{};
  std::array<Term, kPorts> terms;
  std::array<std::uint8_t, kPorts> single_terms, single_ports, frequency_ports, gate_ports, copy_ports, copy_from;
  std::array<Summed, kPorts> summed;
  std::size_t count = 0, singles = 0, sums = 0, frequencies = 0, gates = 0, copies = 0;
  bool resolved = false;  // false: more ports or terms than fit; the step's gather runs

  SpanInputs(const CompiledNode& node, const float* base, std::size_t slots) noexcept {
    count = node.inputs.size();
    if (count > kPorts) return;
    std::size_t k = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const CompiledInput& input = node.inputs[i];
      const auto port = static_cast<std::uint8_t>(i);
      if (input.terms.size() > kPorts - k) return;
      if (input.terms.empty()) {
        switch (input.fallback) {
          case InputDefault::Zero: values[i] = 0.0f; break;
          case InputDefault::One: values[i] = 1.0f; break;
          case InputDefault::Frequency: frequency_ports[frequencies++] = port; break;
          case InputDefault::Gate: gate_ports[gates++] = port; break;
          case InputDefault::CopyInput:
            sync::ensure(input.copy_index < count, "index out of bounds: copied input");
            copy_from[copies] = input.copy_index;
            copy_ports[copies++] = port;
            break;
        }
        continue;
      }
      if (input.terms.size() == 1) {
        single_terms[singles] = static_cast<std::uint8_t>(k);
        single_ports[singles++] = port;
      }
      else summed[sums++] = Summed{port, static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(input.terms.size())};
      for (const WideInputTerm& term : input.terms) {
        sync::ensure(term.source < slots, "index out of bounds: input term source");
        terms[k++] = Term{base + term.source * BlockPlan::kSteps, narrowed(term.scale), narrowed(term.offset)};
      }
    }
    resolved = true;
  }

  // The ports of step t. One term: −0 + x is x, so the sum from −0 is the
  // term itself.
  std::span<const float> gather(std::size_t t, const PerformanceInputs& p) noexcept {
    for (std::size_t j = 0; j < singles; ++j) {
      const Term& term = terms[single_terms[j]];
      values[single_ports[j]] = held(term.scale * term.source[t] + term.offset);
    }
    for (std::size_t j = 0; j < sums; ++j) {
      float v = -0.0f;
      for (std::size_t k = summed[j].first; k < std::size_t{summed[j].first} + summed[j].count; ++k)
        v = v + (terms[k].scale * terms[k].source[t] + terms[k].offset);
      values[summed[j].port] = held(v);
    }
    for (std::size_t j = 0; j < frequencies; ++j) values[frequency_ports[j]] = p.frequency;
    for (std::size_t j = 0; j < gates; ++j) values[gate_ports[j]] = p.gate;
    for (std::size_t j = 0; j < copies; ++j) values[copy_ports[j]] = values[copy_from[j]];
    return std::span<const float>(values.data(), count);
  }

};

// Step t of the slots `node`'s modulation reads (and its cables' sources
// with `cables`), from the columns into `row`, for the laws that read one
// step's slots.
void fill_row(const CompiledNode& node, const float* base, std::size_t t, std::span<float> row, bool cables) noexcept {
  const auto fill = [&](const std::vector<WideInputTerm>& terms) {
    for (const WideInputTerm& term : terms) {
      sync::ensure(term.source < row.size(), "index out of bounds: input term source");
      row[term.source] = base[term.source * BlockPlan::kSteps + t];
    }
  };
  if (cables)
    for (const CompiledInput& input : node.inputs) fill(input.terms);
  if (node.modulation)
    for (const ModulationExpression& expression : node.modulation->expressions) fill(expression.terms);
}

template <NodeVariant V>
auto& state_of(NodeStorageRow& row) noexcept {
  return *std::get_if<static_cast<std::size_t>(V)>(&row.node.state);
}

// With the bases at rest, every step's modulated values at once from the
// sources' columns; false, with nothing touched, for any other row.
bool modulation_over_span(const CompiledNode& node, NodeStorageRow& row, const float* base, std::size_t slots,
                          std::size_t steps, ModulationSpan& modulation) noexcept {
  return row.overlay && !any_dirty(row) && node.modulation &&
         modulation.prepare(*row.overlay, *node.modulation, row.controls32, base, slots, steps);
}

// Whether the control update of the span's first step stands for every
// step: no smoother moves, every modulation source holds one value over the
// span, and no parameter is restored twice (`distinct`, from the plan).
// Restore and apply from the same bits then leave the same controls, bases
// and offsets on every step.
bool steady_modulation(const CompiledNode& node, const NodeStorageRow& row, const std::uint8_t* flags,
                       std::size_t slots, bool distinct) noexcept {
  if (!distinct || !row.overlay || any_dirty(row) || !node.modulation) return false;
  for (const ModulationExpression& expression : node.modulation->expressions)
    for (const WideInputTerm& term : expression.terms)
      if (term.source >= slots || (flags[term.source] & BlockPlan::kUniform) == 0) return false;
  return true;
}

// All steps of the span for one node, with `kernel` writing the cleared
// outputs of one step as the binary32 dispatch would, into the carried
// signals (the row of the step), then into the columns.
// `assigned`: how many leading outputs the kernel writes on every step; the
// rest stay cleared, as the dispatch clears them.
template <class Kernel>
void node_steps(const CompiledNode& node, NodeStorageRow& row, GraphState& graph,
                std::span<const PerformanceInputs> performance, bool one_performance,
                std::span<const FrameContext32> contexts, std::size_t assigned, Kernel kernel) noexcept {
  const std::size_t slots = graph.signals.size();
  const std::size_t steps = performance.size();
  float* const base = graph.block.signals.data();
  std::uint8_t* const flags = graph.block.slot_flags.data();
  SpanInputs resolved(node, base, slots);
  const std::size_t first = node.first_output_slot, count = node.output_count;
  sync::ensure(first <= slots && count <= slots - first, "index out of bounds: node output slots");
  sync::ensure(node.inputs.size() <= graph.input_scratch.size(), "index out of bounds: input scratch");
  const std::span<float> out = std::span<float>(graph.signals).subspan(first, count);
  if (assigned < count) std::fill(out.begin() + static_cast<std::ptrdiff_t>(assigned), out.end(), 0.0f);
  const bool moving = row.overlay != nullptr || any_dirty(row);
  ModulationSpan modulation;
  const bool modulated_span = modulation_over_span(node, row, base, slots, steps, modulation);
  // The gather of a node beyond the resolved ports and the overlay's apply
  // read one step's slots.
  const bool row_read = !resolved.resolved || (moving && !modulated_span && row.overlay != nullptr);
  std::span<const float> inputs;
  for (std::size_t t = 0; t < steps; ++t) {
    if (row_read) fill_row(node, base, t, graph.signals, !resolved.resolved);
    const PerformanceInputs& p = performance[one_performance ? 0 : t];
    inputs = resolved.resolved ? resolved.gather(t, p) : gather(node, graph.signals, p, graph.input_scratch);
    if (modulated_span) modulation.write(t);
    // Settled smoothers stay settled within a span: only moving rows update.
    const bool controls_changed = modulated_span || (moving && update_controls(node, row, graph.signals));
    kernel(inputs, controls_changed, contexts[t], out);
    for (std::size_t k = 0; k < count; ++k) {
      const float v = held(out[k]);
      out[k] = v;
      base[(first + k) * BlockPlan::kSteps + t] = v;
    }
  }
  for (std::size_t k = 0; k < count; ++k) flags[first + k] &= BlockPlan::kRead;
  // The scratch as the last step's gather left it.
  if (resolved.resolved) std::copy(inputs.begin(), inputs.end(), graph.input_scratch.begin());
}

// Whether node n's ports fit the span columns (from the plan) and a moving
// row's controls the per-step copies.
constexpr std::size_t kSpanControls = 16;
bool fits_columns(const BlockPlan& plan, std::uint64_t n, const NodeStorageRow& row, bool moving) noexcept {
  return plan.column_ports[n] && (!moving || row.controls32.size() <= kSpanControls);
}

// The flags of a read column once held.
std::uint8_t read_flags(graph_step::HeldColumn held) noexcept {
  return static_cast<std::uint8_t>(BlockPlan::kRead | (held.one_value ? BlockPlan::kUniform : 0) |
                                   (held.negative_zero ? 0 : BlockPlan::kNoNegativeZero));
}

// Columns of a constant an unconnected port reads, shared by every node.
template <int V>
constexpr std::array<float, NodeSpan::kSteps> kConstantColumn = [] {
  std::array<float, NodeSpan::kSteps> c{};
  c.fill(static_cast<float>(V));
  return c;
}();

// The commonest ports, inline: an unconnected constant, or one cable at
// scale 1 and offset +0 from a column without −0 (held already, so the
// gather's 1 · x + 0 and its hold change nothing), read as they are. False,
// with nothing set, for any other port.
[[gnu::always_inline]] inline bool column_as_is(const CompiledInput& input, const float* base,
                                                const std::uint8_t* flags, std::size_t slots, const float*& column,
                                                bool& one) noexcept {
  if (input.terms.empty()) {
    if (input.fallback != InputDefault::Zero && input.fallback != InputDefault::One) return false;
    column = input.fallback == InputDefault::Zero ? kConstantColumn<0>.data() : kConstantColumn<1>.data();
    one = true;
    return true;
  }
  if (input.terms.size() != 1) return false;
  const WideInputTerm& term = input.terms.front();
  if (term.source >= slots || (flags[term.source] & BlockPlan::kNoNegativeZero) == 0 ||
      narrowed(term.scale) != 1.0f || std::bit_cast<std::uint32_t>(narrowed(term.offset)) != 0)
    return false;
  column = base + term.source * BlockPlan::kSteps;
  one = (flags[term.source] & BlockPlan::kUniform) != 0;
  return true;
}

// Port i's column over the span into columns[i], the gather's sums and
// defaults step by step; sums held in range over the whole column. A
// column the port reads as it is (the source's own, a shared constant, a
// copied port's) is not copied; any other is worked out into `scratch`'s
// column i. True when the column holds one value: a default that does not
// move, a copy of such a port, or a sum whose every source column holds one
// value (worked out once). `one_performance`: every step has the first
// step's figures.
bool gather_column(const CompiledInput& input, std::size_t i, std::size_t count, const float* base,
                   const std::uint8_t* flags, std::size_t slots, std::span<const PerformanceInputs> performance,
                   bool one_performance, std::uint32_t uniform, float* scratch, const float** columns) noexcept {
  const std::size_t steps = performance.size();
  float* const col = scratch + i * NodeSpan::kSteps;
  columns[i] = col;
  if (input.terms.empty()) {
    switch (input.fallback) {
      case InputDefault::Zero: columns[i] = kConstantColumn<0>.data(); return true;
      case InputDefault::One: columns[i] = kConstantColumn<1>.data(); return true;
      case InputDefault::Frequency:
        if (one_performance) {
          fill_column(col, steps, performance[0].frequency);
          return true;
        }
        for (std::size_t t = 0; t < steps; ++t) col[t] = performance[t].frequency;
        return one_value(col, steps);
      case InputDefault::Gate:
        if (one_performance) {
          fill_column(col, steps, performance[0].gate);
          return true;
        }
        for (std::size_t t = 0; t < steps; ++t) col[t] = performance[t].gate;
        return one_value(col, steps);
      case InputDefault::CopyInput:
        sync::ensure(input.copy_index < count && input.copy_index < i, "index out of bounds: copied input");
        columns[i] = columns[input.copy_index];
        return ((uniform >> input.copy_index) & 1u) != 0;
    }
    columns[i] = kConstantColumn<0>.data();
    return true;
  }
  bool steady = true;
  for (const WideInputTerm& term : input.terms) {
    sync::ensure(term.source < slots, "index out of bounds: input term source");
    steady = steady && (flags[term.source] & BlockPlan::kUniform) != 0;
  }
  if (input.terms.size() == 1) {
    // One term: −0 + x is x, so the sum from −0 is the term itself.
    const WideInputTerm& term = input.terms.front();
    const float* src = base + term.source * BlockPlan::kSteps;
    const float scale = narrowed(term.scale), offset = narrowed(term.offset);
    if (scale == 1.0f && std::bit_cast<std::uint32_t>(offset) == 0) {
      // A read column is held already: 1 · x + 0 is x (−0 becoming 0), and
      // holding it again changes nothing. Without a −0 it reads in place.
      if (flags[term.source] & BlockPlan::kNoNegativeZero) {
        columns[i] = src;
        return steady;
      }
      if (!steady) {
        const Float4 zero = {};
        std::size_t t = 0;
        for (; t + 4 <= steps; t += 4) {
          Float4 x;
          std::memcpy(&x, src + t, sizeof x);
          x = x + zero;
          std::memcpy(col + t, &x, sizeof x);
        }
        for (; t < steps; ++t) col[t] = src[t] + 0.0f;
        return false;
      }
    }
  }
  if (steady) {
    float v = -0.0f;
    for (const WideInputTerm& term : input.terms)
      v = v + (narrowed(term.scale) * base[term.source * BlockPlan::kSteps] + narrowed(term.offset));
    fill_column(col, steps, held(v));
    return true;
  }
  if (input.terms.size() == 1) {
    const WideInputTerm& term = input.terms.front();
    const float* src = base + term.source * BlockPlan::kSteps;
    const float scale = narrowed(term.scale), offset = narrowed(term.offset);
    std::size_t t = 0;
    if (std::fabs(scale) <= 1.0f && offset == 0.0f) {
      // A held x times at most 1 in size, plus ±0, is finite and within
      // ±1e6 already: holding it changes nothing.
      for (; t + 4 <= steps; t += 4) {
        Float4 x;
        std::memcpy(&x, src + t, sizeof x);
        x = scale * x + offset;
        std::memcpy(col + t, &x, sizeof x);
      }
      for (; t < steps; ++t) col[t] = scale * src[t] + offset;
      return false;
    }
    for (; t + 4 <= steps; t += 4) {
      Float4 x;
      std::memcpy(&x, src + t, sizeof x);
      const Float4 v = held4(scale * x + offset);
      std::memcpy(col + t, &v, sizeof v);
    }
    for (; t < steps; ++t) col[t] = held(scale * src[t] + offset);
    return false;
  }
  bool first = true;
  for (const WideInputTerm& term : input.terms) {
    const float* src = base + term.source * BlockPlan::kSteps;
    const float scale = narrowed(term.scale), offset = narrowed(term.offset);
    // The sum from −0: −0 + x is x, so the first term starts it.
    if (first)
      for (std::size_t t = 0; t < steps; ++t) col[t] = scale * src[t] + offset;
    else
      for (std::size_t t = 0; t < steps; ++t) col[t] = col[t] + (scale * src[t] + offset);
    first = false;
  }
  graph_step::hold_in_range(std::span<float>(col, steps));
  return false;
}

// All steps of the span for one node through a span kernel: inputs as
// columns (marked where they hold one value), the controls of each step
// (the update runs for every step first when the row moves, once when it
// provably repeats; it reads only earlier nodes' slots), outputs written
// straight into the node's slot columns. A column some node of the span
// reads is held in range whole and marked when it holds one value; of the
// others only the last step, which the carried signals keep, is held.
// False, with nothing done, when the ports do not fit the columns.
template <class Kernel>
bool node_columns(std::uint64_t index, const CompiledNode& node, NodeStorageRow& row, GraphState& graph,
                  std::span<const PerformanceInputs> performance, bool one_performance,
                  std::span<const FrameContext32> contexts, std::size_t assigned, Kernel kernel) noexcept {
  const bool moving = row.overlay != nullptr || any_dirty(row);
  if (!fits_columns(graph.block, index, row, moving)) return false;
  const std::size_t slots = graph.signals.size();
  const std::size_t steps = performance.size();
  float* const base = graph.block.signals.data();
  std::uint8_t* const flags = graph.block.slot_flags.data();
  const std::size_t first = node.first_output_slot, count = node.output_count, inputs = node.inputs.size();
  sync::ensure(first <= slots && count <= slots - first, "index out of bounds: node output slots");
  sync::ensure(inputs <= graph.input_scratch.size(), "index out of bounds: input scratch");

  alignas(32) std::array<float, NodeSpan::kPorts * NodeSpan::kSteps> in;
  alignas(32) std::array<float, kSpanControls * NodeSpan::kSteps> moved;
  NodeSpan span;
  std::uint32_t uniform = 0;
  for (std::size_t i = 0; i < inputs; ++i) {
    const CompiledInput& input = node.inputs[i];
    bool one = false;
    if (!column_as_is(input, base, flags, slots, span.input_columns[i], one))
      one = gather_column(input, i, inputs, base, flags, slots, performance, one_performance, uniform, in.data(),
                          span.input_columns);
    if (one) uniform |= 1u << i;
  }

  span.input_count = inputs;
  span.uniform_inputs = uniform;
  span.control_count = row.controls32.size();
  span.contexts = contexts.data();
  span.one_context = graph.block.same_contexts >= steps;
  span.outputs = base + first * NodeSpan::kSteps;
  span.output_count = count;
  span.steps = steps;
  span.controls = row.controls32.data();
  if (moving && steady_modulation(node, row, flags, slots, graph.block.distinct_targets[index])) {
    fill_row(node, base, 0, graph.signals, false);
    update_controls(node, row, graph.signals);
  } else if (moving) {
    const std::size_t n = row.controls32.size();
    ModulationSpan modulation;
    const bool modulated_span = modulation_over_span(node, row, base, slots, steps, modulation);
    for (std::size_t t = 0; t < steps; ++t) {
      if (modulated_span) {
        modulation.write(t);
      } else {
        if (row.overlay) fill_row(node, base, t, graph.signals, false);
        update_controls(node, row, graph.signals);
      }
      for (std::size_t k = 0; k < n; ++k) moved[t * n + k] = row.controls32[k];
    }
    span.controls = moved.data();
    span.control_stride = n;
  }

  for (std::size_t k = assigned; k < count; ++k) fill_column(span.output(k), steps, 0.0f);
  kernel(span);
  for (std::size_t k = 0; k < count; ++k) {
    float* const col = span.output(k);
    std::uint8_t& flag = flags[first + k];
    if (flag & BlockPlan::kRead) {
      // A column the kernel marked is held already.
      const std::uint32_t bit = 1u << k;
      flag = read_flags(span.marks.checked & bit
                            ? graph_step::HeldColumn{(span.marks.one_value & bit) != 0,
                                                     (span.marks.negative_zero & bit) != 0}
                            : graph_step::hold_in_range_marked(std::span<float>(col, steps), graph.block.vector_path));
      graph.signals[first + k] = col[steps - 1];
    } else {
      graph.signals[first + k] = held(col[steps - 1]);
    }
  }
  // The scratch as the last step's gather left it.
  for (std::size_t i = 0; i < inputs; ++i) graph.input_scratch[i] = span.input(i, steps - 1);
  return true;
}

// The performance node's outputs are the steps' figures (any further
// output cleared): only the columns the span reads are written, of the
// others just the last step the carried signals keep. False, with nothing
// done, for a node with inputs or moving controls.
bool performance_columns(const CompiledNode& node, const NodeStorageRow& row, GraphState& graph,
                         std::span<const FrameContext32> contexts, bool one_performance) noexcept {
  const std::size_t slots = graph.signals.size(), steps = contexts.size();
  const std::size_t first = node.first_output_slot, count = node.output_count;
  if (!node.inputs.empty() || count < 8 || count > NodeSpan::kPorts || row.overlay || any_dirty(row)) return false;
  sync::ensure(first <= slots && count <= slots - first, "index out of bounds: node output slots");
  float* const base = graph.block.signals.data();
  std::uint8_t* const flags = graph.block.slot_flags.data();
  for (std::size_t k = 0; k < count; ++k) {
    std::uint8_t& flag = flags[first + k];
    if ((flag & BlockPlan::kRead) == 0) {
      graph.signals[first + k] = k < 8 ? held(contexts[steps - 1].figures[k]) : 0.0f;
      continue;
    }
    float* const col = base + (first + k) * BlockPlan::kSteps;
    if (k < 8 && one_performance) {
      // One figure held is the held column's every value.
      const float v = held(contexts[0].figures[k]);
      fill_column(col, steps, v);
      flag = read_flags({true, std::bit_cast<std::uint32_t>(v) == 0x80000000u});
      graph.signals[first + k] = col[steps - 1];
      continue;
    }
    if (k < 8)
      for (std::size_t t = 0; t < steps; ++t) col[t] = contexts[t].figures[k];
    else
      fill_column(col, steps, 0.0f);
    flag = read_flags(graph_step::hold_in_range_marked(std::span<float>(col, steps), graph.block.vector_path));
    graph.signals[first + k] = col[steps - 1];
  }
  return true;
}

}  // namespace

void run_block(const ModularProgram& program, GraphState& graph, std::span<const PerformanceInputs> performance,
               std::span<float> left, std::span<float> right, bool one_performance) noexcept {
  BlockPlan& plan = graph.block;
  const std::size_t steps = performance.size();
  const std::size_t slots = graph.signals.size();
  sync::ensure(plan.eligible, "a span of graph steps needs an eligible plan");
  sync::ensure(steps <= BlockPlan::kSteps && left.size() >= steps && right.size() >= steps &&
                   plan.signals.size() == BlockPlan::kSteps * slots && plan.slot_flags.size() == slots,
               "index out of bounds: graph step span");
  if (steps == 0) return;
  // Only the span's steps are built; a steady voice's spans mostly repeat
  // the last span's one context.
  FrameContext32* const built = plan.contexts.data();
  if (one_performance) {
    const FrameContext32 c = frame_context(performance[0]);
    if (plan.same_contexts < steps || !same_context(built[0], c)) {
      std::fill_n(built, steps, c);
      plan.same_contexts = steps;
    }
  } else {
    for (std::size_t t = 0; t < steps; ++t) built[t] = frame_context(performance[t]);
    plan.same_contexts = 0;
  }
  const std::span<const FrameContext32> contexts(built, steps);
  const float rate = graph.graph_rate;
  float* const base = plan.signals.data();
  const std::span<const std::uint64_t> order = program.graph_order;
  for (std::size_t o = 0; o < order.size(); ++o) {
    const std::uint64_t n = order[o];
    const CompiledNode& node = graph_step::compiled_node(program, n);
    NodeStorageRow& row = graph_step::node_row(graph, n);
    // The next row's head, state and tail lines are far apart: fetch them
    // while this node runs.
    if (o + 1 < order.size() && order[o + 1] < graph.nodes.size()) {
      const NodeStorageRow& next = graph.nodes[order[o + 1]];
      __builtin_prefetch(&next);
      __builtin_prefetch(&next.node);
      __builtin_prefetch(&next.overlay);
    }
    const std::span<const float> controls = row.controls32;
    switch (row.node.variant()) {
      case NodeVariant::Oscillator: {
        OscillatorNode& oscillator = state_of<NodeVariant::Oscillator>(row);
        if (node_columns(n, node, row, graph, performance, one_performance, contexts, 1,
                         [&](const NodeSpan& span) { oscillator.render_span(span); }))
          break;
        node_steps(node, row, graph, performance, one_performance, contexts, 1,
                   [&](std::span<const float> in, bool, const FrameContext32&, std::span<float> out) {
                     sync::ensure(!out.empty(), "internal error: entered unreachable code: oscillator output index");
                     out[0] = oscillator.frame_f32(in, controls);
                   });
        break;
      }
      case NodeVariant::Filter: {
        FilterNode& filter = state_of<NodeVariant::Filter>(row);
        if (node_columns(n, node, row, graph, performance, one_performance, contexts, 1,
                         [&](const NodeSpan& span) { filter.render_span(span); }))
          break;
        node_steps(node, row, graph, performance, one_performance, contexts, 1,
                   [&](std::span<const float> in, bool, const FrameContext32& c, std::span<float> out) {
                     sync::ensure(!out.empty(), "internal error: entered unreachable code: filter node port index");
                     out[0] = filter.process_sample(controls, in, c.note);
                   });
        break;
      }
      case NodeVariant::FmOperatorSource: {
        FmOperatorNode& fm = state_of<NodeVariant::FmOperatorSource>(row);
        if (node_columns(n, node, row, graph, performance, one_performance, contexts, 1,
                         [&](const NodeSpan& span) { fm.render_span(span); }))
          break;
        node_steps(node, row, graph, performance, one_performance, contexts, 1,
                   [&](std::span<const float> in, bool, const FrameContext32&, std::span<float> out) {
                     sync::ensure(!out.empty(), "internal error: entered unreachable code: fm operator output index");
                     out[0] = fm.render_sample(in, controls);
                   });
        break;
      }
      case NodeVariant::Envelope: {
        EnvelopeNode& envelope = state_of<NodeVariant::Envelope>(row);
        const bool modulated = row.overlay != nullptr;
        if (node_columns(n, node, row, graph, performance, one_performance, contexts, 1,
                         [&](const NodeSpan& span) { envelope_adapter::render_span(envelope, span, modulated); }))
          break;
        node_steps(node, row, graph, performance, one_performance, contexts, 1,
                   [&](std::span<const float> in, bool, const FrameContext32&, std::span<float> out) {
                     sync::ensure(!in.empty() && !out.empty(),
                                  "internal error: entered unreachable code: envelope port index");
                     out[0] = envelope_adapter::render(envelope, controls, modulated, in[0]);
                   });
        break;
      }
      case NodeVariant::Utility: {
        UtilityNode& utility = state_of<NodeVariant::Utility>(row);
        // The performance figures fill eight outputs, the output node two,
        // every other utility its first.
        const std::size_t assigned = utility.kind == UtilityKind::Performance ? 8
                                     : utility.kind == UtilityKind::Output    ? 2
                                                                              : 1;
        if (utility.kind == UtilityKind::Performance &&
            performance_columns(node, row, graph, contexts, one_performance))
          break;
        if (node_columns(n, node, row, graph, performance, one_performance, contexts, assigned,
                         [&](const NodeSpan& span) { utility.render_span(span); }))
          break;
        node_steps(node, row, graph, performance, one_performance, contexts, assigned,
                   [&](std::span<const float> in, bool, const FrameContext32& c, std::span<float> out) {
                     utility.render(in, controls, c, out);
                   });
        break;
      }
      default:
        // The dispatch clears the whole span itself.
        node_steps(node, row, graph, performance, one_performance, contexts, node.output_count,
                   [&](std::span<const float> in, bool changed, const FrameContext32& c, std::span<float> out) {
                     const FrameResult result =
                         render_frame_checked(row, in, changed, c, rate, node.option != 0, out, nullptr);
                     if (!result) sync::fatal("ordinary graphs contain no checked source");
                   });
        break;
    }
  }
  // Every node has left its outputs' last step in the carried signals.
  const std::uint64_t s = graph_step::compiled_node(program, program.output_node).first_output_slot;
  sync::ensure(s + 1 < slots, "index out of bounds: output node slots");
  std::copy_n(base + s * BlockPlan::kSteps, steps, left.begin());
  std::copy_n(base + (s + 1) * BlockPlan::kSteps, steps, right.begin());
}

std::array<float, 2> run(const ModularProgram& program, GraphState& graph, const PerformanceInputs& performance) noexcept {
  return ordinary(step(program, graph, false, nullptr, performance, nullptr));
}

std::expected<std::array<float, 2>, CheckedSourceError> run_checked(const ModularProgram& program, GraphState& graph,
                                                                     const PerformanceInputs& performance,
                                                                     CheckedResources* resources) noexcept {
  return step(program, graph, false, nullptr, performance, resources);
}

std::array<float, 2> run_timed(const ModularProgram& program, GraphState& graph, TimingHistory* history,
                               const PerformanceInputs& performance) noexcept {
  return ordinary(step(program, graph, true, history, performance, nullptr));
}

std::expected<std::array<float, 2>, CheckedSourceError> run_timed_checked(const ModularProgram& program,
                                                                           GraphState& graph, TimingHistory* history,
                                                                           const PerformanceInputs& performance,
                                                                           CheckedResources* resources) noexcept {
  return step(program, graph, true, history, performance, resources);
}

}  // namespace graph_step

}  // namespace corvina::synth
