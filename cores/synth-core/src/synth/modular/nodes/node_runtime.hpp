#pragma once
// Section index:
//   FrameContext            what every node evaluation receives besides inputs
//   NodeRuntime             the per-voice signal state of one node, 37 variants
//   NodeStorageRow          one node's controls and runtime in one voice
//   render_frame(_checked)  the two dispatchers that advance a node one frame
//   sanitize_outputs_*      the output rule every frame ends with
//
// The variant order is part of the build and checkpoint contracts.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <variant>
#include <vector>

#include "synth/comb/comb_resonator.hpp"
#include "synth/envelope/contour_envelope.hpp"
#include "synth/modular/nodes/control_sequencer.hpp"
#include "synth/modular/nodes/envelope_node.hpp"
#include "synth/modular/nodes/filter_nodes.hpp"
#include "synth/modular/nodes/fm_operator_node.hpp"
#include "synth/modular/nodes/function_generator.hpp"
#include "synth/modular/nodes/granular_node.hpp"
#include "synth/modular/nodes/musical_clock.hpp"
#include "synth/modular/nodes/oscillator_node.hpp"
#include "synth/modular/nodes/partial_adapter.hpp"
#include "synth/modular/nodes/sample_player_node.hpp"
#include "synth/modular/nodes/smoother_storage.hpp"
#include "synth/modular/nodes/utility_nodes.hpp"
#include "synth/modular/nodes/value_nodes.hpp"
#include "synth/modular/nodes/wavetable_node.hpp"
#include "synth/modular/nodes/wavefolder.hpp"
#include "synth/modular/runtime/modulation_overlay.hpp"
#include "synth/noise/generators.hpp"
#include "synth/noise/noise_node.hpp"
#include "synth/sync/sync_oscillator.hpp"
#include "synth/trigger_delay/trigger_delay.hpp"
#include "synth/unison/unison_node.hpp"

namespace corvina::synth {

struct ModularTransport;  // the voice's copy of the instrument's transport

struct FrameContext {
  const ModularTransport* transport = nullptr;  // read by the musical clock
  std::array<double, 8> figures{};
  double note = 60.0;  // the voice's note number, for key tracking
};
struct FrameContext32 {
  const ModularTransport* transport = nullptr;
  std::array<float, 8> figures{};
  float note = 60.0f;
};

// The sample a unit delay publishes at the start of the next graph step.
struct UnitDelayNode {
  float held = 0.0f;
};

enum class NodeVariant : std::uint8_t {
  Oscillator = 0, SyncOscillator, MultiWaveOscillator, Wavefolder, CombResonator, FmOperatorSource, NativeFm64,
  Additive, WavetableSource, Lfo, Envelope, Filter, StateVariableFilter, LadderFilter, WideLadderFilter,
  WideStateVariableFilter, FilterBank, WhiteNoise, ShapedNoise, SampleHold, SampleHoldBank, Slew, StepSequencer,
  MusicalClock, SequentialSwitch, ControlSequencer, TriggerDelay, UnitDelay, WideValue, Utility, ContourEnvelope,
  FunctionGenerator, WideFunctionGenerator, SpectralMorph, SamplePlayer, Granular, Unison,
};
inline constexpr std::size_t kNodeVariantCount = 37;

using NodeRuntimeState = std::variant<
    OscillatorNode, SyncOscillatorNode, MultiWaveOscillatorNode, WavefolderNode, CombResonatorNode, FmOperatorNode,
    Fm64Node, PartialAdapter, WavetableNode, LfoNode, EnvelopeNode, FilterNode, StateVariableFilterNode,
    LadderFilterNode, LadderFilterNode, StateVariableFilterNode, FilterBankNode, WhiteNoiseNode, NoiseNode,
    SampleHoldNode, SampleHoldBankNode, GlideState, StepSequencerNode, MusicalClockNode, SequentialSwitchNode,
    ControlSequencerNode, TriggerDelayNode, UnitDelayNode, WideValueNode, UtilityNode, ContourEnvelope,
    FunctionGeneratorNode,
    WideFunctionNode, SpectralMorphNode, SamplePlayerNode, GranularNode, UnisonNode>;
static_assert(std::variant_size_v<NodeRuntimeState> == kNodeVariantCount);

// The failure of a checked source, returned unchanged to the voice render.
struct CheckedSourceError {
  std::uint32_t node = 0;
  std::uint32_t reason = 0;
  friend bool operator==(const CheckedSourceError&, const CheckedSourceError&) = default;
};
using FrameResult = std::expected<void, CheckedSourceError>;

struct CheckedResources;  // the voice's resources for checked sources

struct NodeRuntime {
  NodeRuntimeState state;

  template <NodeVariant V, class... A>
  static NodeRuntime of(A&&... args) {
    return NodeRuntime{NodeRuntimeState(std::in_place_index<static_cast<std::size_t>(V)>, std::forward<A>(args)...)};
  }
  NodeVariant variant() const noexcept { return static_cast<NodeVariant>(state.index()); }
};

// One node in one voice. Control thread builds it (may allocate); the audio
// thread only reads and writes its values.
struct NodeStorageRow {
  std::vector<float> controls32;   // always present, catalogue order
  std::vector<double> controls64;  // empty unless the patch's parameters are binary64
  NodeRuntime node;
  bool modulation = false;
  // Built with the voice when the node's plan has targets; null otherwise.
  std::unique_ptr<ModulationOverlay> overlay{};
  // The smoothing state behind the values (ControlRecurrence): a set bit
  // marks a smoother still moving.
  SmootherStorage smoothers{};
  std::uint64_t smoother_count = 0;
  std::vector<std::uint64_t> dirty_words{};  // smoothers 64 and up
  std::uint64_t dirty_first = 0;             // smoothers 0..63
  std::uint64_t dirty_summary = 0;           // bit i: dirty_words[i] may be non-zero
  bool has_controls64() const noexcept { return !controls64.empty(); }
  DirtySet dirty() noexcept { return DirtySet{dirty_first, dirty_words, dirty_summary}; }
};

// Audio thread; no alloc, no lock. Non-finite → +0, else clamped to ±1e6.
void sanitize_outputs_f32(std::span<float> outputs) noexcept;
void sanitize_outputs_f64(std::span<double> outputs) noexcept;
// One value of sanitize_outputs_f64, inline for the span loops.
inline double held_f64(double x) noexcept {
  if (!(x - x == 0.0)) return 0.0;  // x − x is 0 only for a finite x
  x = x < -1e6 ? -1e6 : x;
  return x > 1e6 ? 1e6 : x;
}
// The same on two values at once, without a branch.
using Double2 = double __attribute__((vector_size(16)));
inline Double2 held_f64x2(Double2 x) noexcept {
  const Double2 low = {-1e6, -1e6}, high = {1e6, 1e6}, zero = {};
  const Double2 y = x < low ? low : (x > high ? high : x);
  return (x - x) == zero ? y : zero;
}

// Audio thread; no alloc, no lock. Advances the node by one frame and writes
// every output port (finite, within ±1e6). Fails only with the error record
// of a checked source on the checked path.
FrameResult render_frame(NodeStorageRow& row, std::span<const double> inputs, bool controls_changed,
                         const FrameContext& context, float sample_rate, bool clocked, std::span<double> outputs,
                         std::span<float> input_scratch, std::span<float> output_scratch,
                         CheckedResources* checked_resources, bool checked) noexcept;

// Audio thread; no alloc, no lock. render_frame without a checked source,
// for the graphs that hold none: nothing to report.
void render_frame_ordinary(NodeStorageRow& row, std::span<const double> inputs, bool controls_changed,
                           const FrameContext& context, float sample_rate, bool clocked, std::span<double> outputs,
                           std::span<float> input_scratch, std::span<float> output_scratch) noexcept;

// A node's ports over a span of binary64 graph steps: input port p, step t
// at inputs[p * kSteps + t]; step t's outputs at outputs[t * output_stride]
// (the graph's signal slices themselves). Controls are the row's own when
// their stride is 0, else per-step copies.
struct WideNodeSpan {
  static constexpr std::size_t kSteps = NodeSpan::kSteps;
  const double* inputs = nullptr;
  std::size_t input_count = 0;
  const float* controls32 = nullptr;
  const double* controls64 = nullptr;
  std::size_t stride32 = 0;
  std::size_t stride64 = 0;
  const FrameContext* contexts = nullptr;      // per step
  const FrameContext32* contexts32 = nullptr;  // the same narrowed, per step
  double* outputs = nullptr;
  std::size_t output_stride = 0;
  std::size_t output_count = 0;
  std::size_t steps = 0;
};

// Whether render_span_ordinary takes the row: a node whose frame is one of
// the dispatch's entries with no controls-changed or clock flag to read.
// At most NodeSpan::kPorts inputs and outputs.
bool has_span_form(const NodeStorageRow& row, std::size_t inputs, std::size_t outputs) noexcept;
// The binary32 contexts the dispatch hands to adapted binary32 nodes, one
// per context.
void narrow_contexts(std::span<const FrameContext> contexts, FrameContext32* narrowed) noexcept;
// Audio thread; no alloc, no lock. render_frame_ordinary for every step of
// the span, in order, with the same bits; `input_scratch`/`output_scratch`
// are left as the last step left them. Fatal without a span form.
void render_span_ordinary(NodeStorageRow& row, const WideNodeSpan& span, std::span<float> input_scratch,
                          std::span<float> output_scratch) noexcept;

// Audio thread; no alloc, no lock. The binary32 evaluation of the checked
// render path.
FrameResult render_frame_checked(NodeStorageRow& row, std::span<const float> inputs, bool controls_changed,
                                 const FrameContext32& context, float sample_rate, bool clocked,
                                 std::span<float> outputs, CheckedResources* checked_resources) noexcept;

}  // namespace corvina::synth
