// Effect runtime: preparation with its exact footprint, instantiation.
// Processing lives in processing.cpp, controls in control.cpp.
#include "fx/graph/runtime.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "fx/smoother.hpp"
#include "sync/fatal.hpp"

namespace corvina::fx {
namespace {

using dsp::StorageLayoutError;
using dsp::StorageSize;

// Checked footprint arithmetic: any overflow is a layout capacity overflow.
class Footprint {
 public:
  // Tests the remaining room before adding, because the unsigned sum would wrap silently. Once
  // overflow_ is set it stays set and the totals stop growing, so callers may chain many adds and
  // test overflow() once at the end.
  void add(std::uint64_t bytes, std::uint64_t allocations) noexcept {
    if (bytes > kMax - size_.bytes || allocations > kMax - size_.allocations) overflow_ = true;
    if (!overflow_) {
      size_.bytes += bytes;
      size_.allocations += allocations;
    }
  }
  void add_array(std::uint64_t count, std::uint64_t element, std::uint64_t allocations) noexcept {
    // Dividing instead of multiplying keeps the test itself from wrapping. With 8-byte elements, a
    // count of 2^61 is refused because its product would be exactly 2^64.
    if (element != 0 && count > kMax / element) {
      overflow_ = true;
      return;
    }
    add(count * element, allocations);
  }
  bool overflow() const noexcept { return overflow_; }
  StorageSize size() const noexcept { return size_; }

 private:
  static constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  StorageSize size_{};
  bool overflow_ = false;
};

// Returns the bare unexpected value, which converts to the differing expected types of
// processor_layout and prepare.
std::unexpected<EffectGraphError> layout_error(StorageLayoutError e) {
  return std::unexpected(EffectGraphError::of_layout(e));
}

// Starts a signature for a processor whose state record is a T. The lengths stay zero, so a kind
// that owns sample buffers must fill them in afterwards.
template <typename T>
ProcessorSignature record(EffectKind kind, float rate) {
  ProcessorSignature s;
  s.kind = kind;
  s.record_size = sizeof(T);
  s.record_align = alignof(T);
  s.sample_rate = rate;
  return s;
}

// The processor layout of one node, and what it adds to the footprint.
std::expected<ProcessorSignature, EffectGraphError> processor_layout(const EffectNodeKind& kind, float rate,
                                                                      ReverbLayout& reverb, Footprint& fp) {
  switch (kind.kind) {
    // These kinds keep no state record. Their record size and lengths stay zero, nothing is added
    // to the footprint, and build_processor gives them a monostate.
    case EffectKind::input:
    case EffectKind::gain:
    case EffectKind::mixer: {
      ProcessorSignature s;
      s.kind = kind.kind;
      s.sample_rate = rate;
      return s;
    }
    case EffectKind::equalizer: {
      auto s = record<EqSection>(kind.kind, rate);
      fp.add(sizeof(EqSection), 1);
      return s;
    }
    case EffectKind::echo: {
      const std::uint64_t frames = echo_history_frames(kind.maximum_delay_ms, rate);
      // A frame count of zero is the failure signal of the history calculation, not a valid empty
      // buffer.
      if (frames == 0) return layout_error(StorageLayoutError::CapacityOverflow);
      auto s = record<EchoState>(kind.kind, rate);
      // One length for each of the two channel buffers. build_processor reads lengths[0] back, so
      // the state is built from the same count that is charged here: frames times 8 bytes in two
      // allocations.
      s.lengths[0] = s.lengths[1] = frames;
      fp.add(sizeof(EchoState), 1);
      fp.add_array(frames, 2 * sizeof(float), 2);
      return s;
    }
    case EffectKind::reverb: {
      auto made = ReverbLayout::make(rate);
      if (!made) return layout_error(made.error());
      reverb = *made;
      auto s = record<ReverbState>(kind.kind, rate);
      std::size_t k = 0;
      // Signatures compare lengths slot by slot, so this order has to be the same for every
      // reverb. The two output lengths are each entered twice, once for each buffer of that
      // length.
      s.lengths[k++] = reverb.predelay;
      for (std::uint64_t n : reverb.diffusers) s.lengths[k++] = n;
      for (std::uint64_t n : reverb.lines) s.lengths[k++] = n;
      for (std::uint64_t n : reverb.line_allpasses) s.lengths[k++] = n;
      s.lengths[k++] = reverb.output_a;
      s.lengths[k++] = reverb.output_a;
      s.lengths[k++] = reverb.output_b;
      s.lengths[k++] = reverb.output_b;
      fp.add(sizeof(ReverbState), 1);
      fp.add(reverb.history_bytes(), ReverbLayout::kBuffers);
      return s;
    }
    case EffectKind::stereo_width: {
      auto s = record<float>(kind.kind, rate);
      fp.add(sizeof(float), 1);
      return s;
    }
    case EffectKind::linked_bus_dynamics: {
      fp.add(sizeof(StereoBusState), 1);
      return record<StereoBusState>(kind.kind, rate);
    }
    case EffectKind::compressor: {
      fp.add(sizeof(CompressorState), 1);
      return record<CompressorState>(kind.kind, rate);
    }
    case EffectKind::soft_clipper: {
      fp.add(sizeof(SoftClipperState), 1);
      return record<SoftClipperState>(kind.kind, rate);
    }
    case EffectKind::chorus: {
      // The rate is checked before the history length is derived from it, so a bad rate is
      // reported as InvalidShape and only a failed length as CapacityOverflow.
      if (!effect_rate_valid(rate)) return layout_error(StorageLayoutError::InvalidShape);
      const std::uint64_t frames = chorus_history_frames(rate);
      if (frames == 0) return layout_error(StorageLayoutError::CapacityOverflow);
      auto s = record<ChorusState>(kind.kind, rate);
      s.lengths[0] = s.lengths[1] = frames;
      fp.add(sizeof(ChorusState), 1);
      fp.add_array(frames, 2 * sizeof(float), 2);
      return s;
    }
    case EffectKind::phaser: {
      if (!effect_rate_valid(rate) || kind.stages < 2 || kind.stages > 12) {
        return layout_error(StorageLayoutError::InvalidShape);
      }
      auto s = record<PhaserState>(kind.kind, rate);
      // Each of the two channels holds four vectors of one float per stage, hence eight lengths.
      // Six stages add 6 x 8 x 4 = 192 bytes in eight allocations, besides the state record.
      for (std::size_t i = 0; i < 8; ++i) s.lengths[i] = kind.stages;
      fp.add(sizeof(PhaserState), 1);
      fp.add(std::uint64_t{kind.stages} * 8 * sizeof(float), 8);
      return s;
    }
  }
  // Reached only when the kind holds a value outside the cases above.
  return layout_error(StorageLayoutError::InvalidShape);
}

[[noreturn]] void wrong_layout() {
  sync::fatal(
      "internal error: entered unreachable code: the borrowed document retains its validated processor layout");
}

// Builds the processor that processor_layout measured, so a change to what either one allocates
// must be mirrored in the other. For echo and reverb it also seeds `applied` with the values
// handed over here, giving later bit comparisons a starting point.
EffectProcessor build_processor(const PreparedNode& node, float rate, std::array<double, 6>& applied) {
  const auto& p = node.parameters;
  // Reads parameters by position without a bounds check. The positions are those in which
  // effect_parameters listed them during prepare, so reordering that list changes what each
  // constructor below receives.
  auto v = [&p](std::size_t i) { return p[i].value; };
  if (node.layout.kind != node.kind.kind) wrong_layout();
  switch (node.kind.kind) {
    case EffectKind::input:
    case EffectKind::gain:
    case EffectKind::mixer: return std::monostate{};
    case EffectKind::equalizer: {
      // With only two parameters there is no middle value: 0.0 takes its place and the second
      // parameter moves to the third argument. With three, they are passed straight through.
      const bool pass = p.size() == 2;
      return std::make_unique<EqSection>(v(0), pass ? 0.0 : v(1), pass ? v(1) : v(2), node.kind.mode_eq, rate);
    }
    case EffectKind::echo: {
      // The sixth parameter is a switch carried as a number: 0.5 and above means true.
      const EchoParameters e{v(0), v(1), v(2), v(3), v(4), v(5) >= 0.5};
      for (std::size_t i = 0; i < 6; ++i) applied[i] = v(i);
      return std::make_unique<EchoState>(node.layout.lengths[0], static_cast<double>(rate), e);
    }
    case EffectKind::reverb: {
      auto state = std::make_unique<ReverbState>(node.reverb);
      state->apply_parameters(v(0), v(1), v(2), v(3));
      for (std::size_t i = 0; i < 4; ++i) applied[i] = v(i);
      return state;
    }
    case EffectKind::stereo_width:
      // fmax returns the other operand when one is NaN, so NaN ends up as 0 and not as NaN. A
      // value of 2.7 becomes 2.
      return std::make_unique<float>(static_cast<float>(std::fmin(std::fmax(v(0), 0.0), 2.0)));
    case EffectKind::linked_bus_dynamics:
      return std::make_unique<StereoBusState>(
          std::array<double, 9>{v(0), v(1), v(2), v(3), v(4), v(5), v(6), v(7), v(8)}, rate);
    case EffectKind::compressor:
      return std::make_unique<CompressorState>(std::array<double, 7>{v(0), v(1), v(2), v(3), v(4), v(5), v(6)}, rate);
    case EffectKind::soft_clipper: return std::make_unique<SoftClipperState>(node.kind.mode_clip, v(0), v(1));
    case EffectKind::chorus:
      return std::make_unique<ChorusState>(node.layout.lengths[0], rate,
                                           ChorusValues{v(0), v(1), v(2), v(3), v(4), v(5), v(6)});
    case EffectKind::phaser:
      return std::make_unique<PhaserState>(node.kind.stages, rate, PhaserValues{v(0), v(1), v(2), v(3)});
  }
  wrong_layout();
}

}  // namespace

// The rate is compared by bits, so a NaN rate matches an identical NaN and the comparison stays
// reflexive, while 0.0 and -0.0 count as different.
bool ProcessorSignature::operator==(const ProcessorSignature& o) const noexcept {
  return kind == o.kind && record_size == o.record_size && record_align == o.record_align && lengths == o.lengths &&
         std::bit_cast<std::uint32_t>(sample_rate) == std::bit_cast<std::uint32_t>(o.sample_rate);
}

// Validates and measures in one pass and returns the first error it meets. Node order follows
// graph.nodes throughout, because the compiled order and input lists refer to nodes by index.
std::expected<PreparedEffectGraph, EffectGraphError> EffectRuntime::prepare(const EffectGraph& graph,
                                                                              float sample_rate) {
  auto compiled = graph.compile();
  if (!compiled) return std::unexpected(compiled.error());
  auto history = graph.history_bytes(sample_rate);
  if (!history) return std::unexpected(history.error());

  PreparedEffectGraph prepared;
  const std::uint64_t n = graph.nodes.size();
  Footprint fp;
  // The node and frame arrays are charged here with bytes only. Their two allocations are added
  // together below, and only when there are nodes, since an empty vector allocates nothing.
  fp.add_array(n, sizeof(EffectRuntimeNode), 0);
  fp.add_array(n, sizeof(EffectFrame), 0);
  fp.add_array(compiled->order.size(), sizeof(std::size_t), compiled->order.empty() ? 0 : 1);
  fp.add_array(compiled->inputs.size(), sizeof(std::vector<CompiledEffectGraph::Input>),
               compiled->inputs.empty() ? 0 : 1);
  if (n > 0) fp.add(0, 2);
  prepared.input_bytes.reserve(compiled->inputs.size());
  for (const auto& list : compiled->inputs) {
    // A separate tally gives the bytes of this one list. If it overflows, the same count overflows
    // fp as well, and the check after the loop discards the result.
    Footprint one;
    one.add_array(list.size(), sizeof(CompiledEffectGraph::Input), 0);
    prepared.input_bytes.push_back(one.size().bytes);
    fp.add_array(list.size(), sizeof(CompiledEffectGraph::Input), list.empty() ? 0 : 1);
  }
  if (fp.overflow()) return layout_error(StorageLayoutError::CapacityOverflow);

  prepared.nodes.reserve(graph.nodes.size());
  for (const EffectNode& doc : graph.nodes) {
    PreparedNode node;
    node.id = doc.id;
    node.kind = doc.kind;
    for (const EffectParameterDescriptor& raw : effect_parameters(doc.kind)) {
      auto fitted = raw.at_rate(sample_rate);
      if (!fitted) return std::unexpected(fitted.error());
      const auto authored = doc.parameters.find(fitted->id);
      // A parameter absent from the document takes the default of the rate-adjusted descriptor.
      // The finite check comes before fit, so NaN or infinity is an error here and is not quietly
      // fitted into range.
      const double value = authored == doc.parameters.end() ? fitted->default_value : authored->second;
      if (!std::isfinite(value)) return std::unexpected(EffectGraphError::invalid("non-finite physical effect parameter"));
      double smoothing = fitted->smoothing_ms;
      // The echo glides its own feedback and mix.
      if (doc.kind.kind == EffectKind::echo &&
          (fitted->id == EffectParameterId::feedback || fitted->id == EffectParameterId::mix)) {
        smoothing = 0.0;
      }
      node.parameters.push_back({fitted->fit(value), smoothing, *fitted});
    }
    // Besides returning the signature, this call fills node.reverb for a reverb and adds the
    // processor's memory to fp.
    auto layout = processor_layout(doc.kind, sample_rate, node.reverb, fp);
    if (!layout) return std::unexpected(layout.error());
    node.layout = *layout;
    fp.add_array(node.parameters.size(), sizeof(EffectParameterSlot), node.parameters.empty() ? 0 : 1);
    // Checked per node because fp stops counting after an overflow, and a total taken from it then
    // would be too small.
    if (fp.overflow()) return layout_error(StorageLayoutError::CapacityOverflow);
    prepared.nodes.push_back(std::move(node));
  }
  // Moved only now, after the sizes of its order and input lists have been read for the footprint.
  prepared.compiled = std::move(*compiled);
  prepared.schema_version = graph.schema_version;
  prepared.node_count = graph.nodes.size();
  prepared.history_bytes = *history;
  prepared.footprint = fp.size();
  prepared.sample_rate = sample_rate;
  return prepared;
}

// Turns the prepared data into live nodes, then chooses how each node gets its input. Reserving
// every list at its final length keeps the vectors from regrowing, which would break the agreement
// with the footprint.
EffectRuntime EffectRuntime::instantiate(PreparedEffectGraph&& prepared) {
  EffectRuntime rt;
  const float rate = prepared.sample_rate;
  rt.nodes_.reserve(prepared.node_count);
  for (std::size_t i = 0; i < prepared.node_count; ++i) {
    if (i >= prepared.nodes.size()) sync::fatal("one validated layout per node");
    const PreparedNode& pn = prepared.nodes[i];
    EffectRuntimeNode node;
    node.slots.reserve(pn.parameters.size());
    for (const PreparedParameter& p : pn.parameters) {
      // current and target start equal, so a new runtime begins at its values without a glide. A
      // non-finite value starts from 0, while the slot's `value` field keeps what was prepared.
      const double start = std::isfinite(p.value) ? p.value : 0.0;
      node.slots.push_back({start, start, one_pole_coefficient(p.smoothing_ms, rate), p.value, p.smoothing_ms,
                            p.descriptor});
    }
    node.processor = build_processor(pn, rate, node.applied);
    node.signature = pn.layout;
    node.kind = pn.kind;
    node.id = pn.id;
    rt.nodes_.push_back(std::move(node));
  }
  rt.frames_.assign(prepared.node_count, EffectFrame{});
  // Copied, not moved: a move would bring along whatever spare capacity the compiled vectors have.
  rt.order_ = prepared.compiled.order;
  rt.inputs_.reserve(prepared.compiled.inputs.size());
  for (const auto& list : prepared.compiled.inputs) rt.inputs_.emplace_back(list.begin(), list.end());
  if (rt.nodes_.size() > kGraphNodeLimit) sync::fatal("a validated effect graph has at most 64 nodes");
  // Relies on inputs_ holding one list per node in the same index order. An input node takes the
  // external frame even if its list has entries.
  for (std::size_t i = 0; i < rt.nodes_.size(); ++i) {
    EffectRuntimeNode& node = rt.nodes_[i];
    const auto& list = rt.inputs_[i];
    if (node.kind.kind == EffectKind::input) {
      node.input_plan = EffectInputPlan::external;
    } else if (list.empty()) {
      // The gain must be exactly 1.0 for a plain copy. One source at gain 0.5 is a mix, and so are
      // two sources at gain 1.
      node.input_plan = EffectInputPlan::silent;
    } else if (list.size() == 1 && std::bit_cast<std::uint64_t>(list[0].gain) == std::bit_cast<std::uint64_t>(1.0)) {
      node.input_plan = EffectInputPlan::copy;
      node.input_source = list[0].source;
    } else {
      node.input_plan = EffectInputPlan::mix;
    }
  }
  rt.output_ = prepared.compiled.output;
  rt.history_bytes_ = prepared.history_bytes;
  rt.sample_rate_ = rate;
  rt.schema_version_ = prepared.schema_version;
  return rt;
}

// Linear search that returns the first match, or null when no node has the id. The pointer refers
// into nodes_, so it must not outlive that list.
const EffectRuntimeNode* EffectRuntime::node_by_id(std::uint32_t id) const noexcept {
  for (const EffectRuntimeNode& n : nodes_) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

EffectRuntimeNode* EffectRuntime::node_by_id(std::uint32_t id) noexcept {
  for (EffectRuntimeNode& n : nodes_) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

}  // namespace corvina::fx
