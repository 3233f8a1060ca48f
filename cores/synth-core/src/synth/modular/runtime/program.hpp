#pragma once
// Section index:
//   CompiledNode        one node of a compiled patch with what planning reads
//   ModulationPlan      a node's folded modulation routes
//   ModularProgram      the immutable compiled patch shared by all its players
//   Shared<T>           the counted block a program (or another host payload)
//                       lives in, credited back to its budget in a fixed order
//
// A program is built on a control thread and never written afterwards, so
// any number of threads may read it; only the block's count is shared state.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dsp/memory/resources.hpp"
#include "dsp/memory/shared.hpp"
#include "synth/instrument/work_model.hpp"
#include "synth/modular/laws/control_law.hpp"
#include "synth/modular/laws/wide_input.hpp"
#include "synth/modular/runtime/compiled_input.hpp"
#include "synth/modular/runtime/key_table.hpp"
#include "synth/modular/nodes/partial_adapter.hpp"
#include "synth/modular/nodes/resources.hpp"
#include "synth/modular/nodes/wavetable_node.hpp"
#include "synth/modular/patch/patch_document.hpp"
#include "synth/modular/storage/parameter_rows.hpp"
#include "synth/sample/sample_levels.hpp"

namespace corvina::synth {

// ---------------------------------------------------------------- modulation

struct ModulationTarget {
  std::uint64_t parameter = 0;   // index into the node's parameter values
  std::uint64_t expression = 0;  // index into the plan's expressions
};

// A run of consecutive parameters first .. first + length - 1.
struct DenseTargetGroup {
  std::vector<std::uint64_t> expressions;  // one per element
  std::uint64_t length = 0;
  std::uint64_t first = 0;
};

// Single is a list of one term; Sum adds its terms in list order.
struct ModulationExpression {
  bool sum = false;
  std::vector<WideInputTerm> terms;
  static ModulationExpression single(WideInputTerm term) { return {false, {term}}; }
  static ModulationExpression summed(std::vector<WideInputTerm> terms) { return {true, std::move(terms)}; }
};

// Targets are either sparse or dense groups, never both.
struct ModulationPlan {
  std::vector<ModulationTarget> targets;
  std::vector<DenseTargetGroup> groups;
  std::vector<ModulationExpression> expressions;
  std::uint8_t native = 0;

  std::uint64_t target_count() const noexcept {
    std::uint64_t total = targets.size();
    for (const DenseTargetGroup& group : groups) total += group.length;
    return total;
  }
  bool empty() const noexcept { return targets.empty() && groups.empty(); }
};

// ---------------------------------------------------------------- nodes

// The shared read-only tables a node needs.
enum class ResourceNeed : std::uint8_t { None = 0, Kernels = 1, KernelsAndDecimator = 2 };

// A node's stored parameter values, in catalogue order.
using StoredValues = ParameterRow;

struct CompiledNode {
  NodeId id = 0;
  NodeKind kind{};
  StoredValues values{};
  std::uint32_t stochastic_identity = 0;
  ResourceNeed resource_need = ResourceNeed::None;
  // Absent when no route targets the node.
  std::optional<ModulationPlan> modulation;
  // Laws and flags the storage requirement reads.
  PhaseSourceLaw source_law = PhaseSourceLaw::LegacyPoint;
  NumericsLaw fm_numerics = NumericsLaw::Original;
  std::uint8_t oscillator_law = 0;  // 3: binary64 oscillator precision
  PhaseLaw lfo_phase_law = PhaseLaw::LegacyF32;
  EnvelopeLawSelection envelope_law = EnvelopeLawSelection::LegacyF32;
  bool native_filter = false;      // binary64 state-variable and ladder filters
  bool binary64_function = false;  // binary64 function generator
  bool binary64_target = false;    // "target_precision" binary64
  bool binary64_signals = false;   // the graph's signals are binary64
  bool binary64_parameters = false;
  std::uint8_t first_setting = 0;   // sync filter law, ladder mode, ...
  std::uint32_t setting_word = 0;   // utility operation word
  std::uint8_t second_setting = 0;  // function generator mode
  std::optional<std::uint64_t> asset_index;  // wavetable, spectral bank or sample
  // The graph step's view: one descriptor per input port (the input count is
  // their number) and the node's run of signal slots.
  std::vector<CompiledInput> inputs;
  std::uint64_t first_output_slot = 0;
  std::uint64_t output_count = 0;
  std::uint8_t option = 0;  // handed to the frame: 1 for a step sequencer whose clock is cabled
};

// ---------------------------------------------------------------- program

struct TimedLoopSection {
  std::vector<std::uint64_t> control_routes;
  std::vector<std::uint32_t> values;
};

// One signal a timed step records into the history after its node has run.
struct HistoryTap {
  std::uint64_t slot = 0;  // signal slot
  std::uint64_t base = 0;  // first cell of the signal's ring
  friend bool operator==(const HistoryTap&, const HistoryTap&) = default;
};

struct TransportMetadata {
  std::uint64_t return_length = 0;  // C of the graph return stage
  std::uint64_t history_cells = 0;
  std::uint64_t history_frames = 0;  // a power of two
  bool gate_history = false;
  std::uint64_t gate_base = 0;
  // Per node index: the signals recorded after the node ran, ascending slot.
  std::vector<std::vector<HistoryTap>> taps{};
  // Per node index, per input, one route per term (cable order); a node
  // none of whose cables is delayed has no inputs here.
  std::vector<std::vector<std::vector<WideRoute>>> routes{};
  // Per node index, per input: how many graph steps back an unconnected
  // gate input reads the gate (0: this step); empty for a node without one.
  std::vector<std::vector<std::uint16_t>> gate_delays{};
  std::uint32_t latency_word = 0;  // 1/32 graph steps
};

struct ProgramMacro {
  std::uint8_t slot = 0;                   // 0..7, the macro's rank by identity
  std::vector<CompiledMacroRoute> routes;  // sorted by (node row, slot)
  std::uint32_t identity = 0;              // the document's macro id
  ParameterValue default_value{};
};

// A macro value selection of the patch: (slot 0..7, value).
struct MacroSelection {
  std::uint8_t slot = 0;
  ParameterValue value{};
};

// Destroyed in step 6 of a release; each entry gives back its own handle.
// One sample asset as its nodes read it: the shared levels and the asset's
// root frequency in Hz.
struct PreparedSampleEntry {
  SharedSampleLevels levels;
  double root_frequency = 440.0;
};

// The prepared source payloads are four lists, in the order an admission
// check walks them: wavetable banks, spectral banks, samples, and the
// wavetable mixture geometries (the fourth, whose entries may be empty).
struct ProgramResources {
  std::vector<dsp::EmptyBacking> prepared_sources;
  // The document's wavetables as banks, indexed by a wavetable node's asset
  // index; every voice's wavetable nodes share them.
  std::vector<WavetableBankHandle> wavetable_banks;
  // The document's spectra as banks, indexed by a spectral morph node's
  // asset index.
  std::vector<SpectralBankHandle> spectral_banks;
  // One per template slot (the wavetable assets, in order): the mixture
  // geometry of an asset a "moment20" wavetable node reads, else null.
  std::vector<std::shared_ptr<const MixtureGeometry>> wavetable_geometries;
  // The document's samples by a sample node's asset index.
  std::vector<PreparedSampleEntry> samples;
};

class ModularProgram {
 public:
  PatchDocument document;
  std::optional<TimedLoopSection> timed_loop;
  std::vector<CompiledNode> nodes;  // ascending node id; "node index" means a position here
  std::vector<std::uint64_t> graph_order;  // node indices in evaluation order, unit delays left out
  std::vector<std::uint64_t> unit_delays;  // node indices, ascending
  std::uint64_t output_node = 0;           // its outputs 0 and 1 are the voice's sample
  std::vector<ProgramMacro> macros;        // ascending identity
  ProgramResources resources;

  ControlPrecision control_precision = ControlPrecision::LegacyF32;
  GraphPrecision parameter_precision = GraphPrecision::LegacyF32;
  GraphPrecision signal_precision = GraphPrecision::LegacyF32;
  GraphPrecision macro_precision = GraphPrecision::LegacyF32;
  GraphPrecision mapping_precision = GraphPrecision::LegacyF32;
  OversamplingFactor oversampling = OversamplingFactor::X1;
  // The document's voice settings, sanitised: voices and the instrument
  // read these, never the document's raw values.
  EnvelopeSettings envelope{};
  bool single_voice = false;  // monophonic and glide topologies
  // Polyphonic programs hold `VoiceConfiguration::polyphonic()`.
  VoiceConfiguration voice_configuration = VoiceConfiguration::polyphonic();
  KeyTable keys{};
  std::uint64_t output_cells = 0;  // the signal count: one slot per node output
  std::uint64_t input_cells = 0;   // the largest input count of any node
  std::optional<TransportMetadata> transport;
  // The binary64 carrier's size inputs (graphs with binary64 signals).
  CarrierLayoutProgram carrier_layout{};
  // How the binary64 gather sums an input's terms: 0 compensated binary64
  // additions, 1 the exact double-double affine sum (precise controls).
  std::uint8_t summation_law = 0;
  std::uint64_t template_count = 0;
  std::vector<MacroSelection> macro_selections;
  // One voice's work per output frame; a mapping continuation must match it.
  WorkModel work_model{};
  // One voice's work model priced (`build_voice_cost`).
  VoiceCost voice_cost{};
  // Node indices sorted by node id, for parameter lookup.
  std::vector<std::uint32_t> by_identity;
  // Pays for the contents; absent for a program built without a budget.
  std::optional<dsp::SynthesisReservation> reservation;

  // Sorts `by_identity` and the macro tables the control law reads; call once
  // after the fields are set. Control thread; allocates.
  void finish();

  ControlLawProgram control_law_view() const noexcept;
  // A mapping's packed reference (node id in bits 0..31, parameter kind in
  // 32..39, index in 40..47) as (node index, parameter slot), or none.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> resolve_parameter(std::uint64_t packed) const noexcept;
  std::uint64_t oversampling_factor() const noexcept;

  // Steps 2..7 of the release order: document, nodes, index arrays, macro
  // routes and table, shared resources, timed loop.
  void destroy_contents() noexcept;

  // What the compiled records hold on the heap: everything but the document
  // and the resources. Any thread; no alloc.
  dsp::StorageSize records_storage() const noexcept;

  // Whether every prepared source payload, and the sample each sample entry
  // holds, was reserved against the budget `pool` names: UnadmittedAssets
  // otherwise (also for one built without a budget). Any thread; no alloc.
  std::expected<void, ResourceAdmissionError> check_pool_admission(const void* pool) const noexcept;

 private:
  std::vector<NodeKind> node_kinds_;
  std::vector<CompiledMacroEntry> macro_entries_;
};

// ---------------------------------------------------------------- Shared<T>

namespace detail {
// Tests watch the moment the block memory goes; null otherwise.
using BlockFreeObserver = void (*)(const void* block);
extern thread_local BlockFreeObserver block_free_observer;
[[noreturn]] void shared_count_overflow() noexcept;
[[noreturn]] void shared_block_mismatch(dsp::StorageSize given, dsp::StorageSize expected) noexcept;
}  // namespace detail

struct SharedProbe;  // test access to the count

// One counted block: payload, count, block reservation. The payload keeps its
// own contents reservation in a `reservation` member. Clone and release on any
// thread; the last release destroys the payload there.
template <class T>
class Shared {
  struct Block {
    T payload;
    std::atomic<std::uint64_t> strong_count;
    std::optional<dsp::SynthesisReservation> block_reservation;
  };

 public:
  static constexpr dsp::StorageSize block_layout{sizeof(Block), 1};

  // control thread; allocates the block. A given block reservation must be
  // exactly `block_layout`.
  static Shared make(T payload, std::optional<dsp::SynthesisReservation> block_reservation) {
    if (block_reservation && block_reservation->size() != block_layout)
      detail::shared_block_mismatch(block_reservation->size(), block_layout);
    void* memory = ::operator new (sizeof(Block), std::align_val_t{alignof(Block)});
    return Shared(new (memory) Block{std::move(payload), {1}, std::move(block_reservation)});
  }

  Shared(Shared&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Shared& operator=(Shared&& other) noexcept {
    if (this != &other) {
      release();
      block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() { release(); }

  // any thread; wait-free apart from retries. Fatal past 2^63 - 1 handles.
  Shared clone() const noexcept {
    std::uint64_t seen = block_->strong_count.load(std::memory_order_seq_cst);
    do {
      if (seen > dsp::detail::kMaxStrongCount - 1) detail::shared_count_overflow();
    } while (!block_->strong_count.compare_exchange_weak(seen, seen + 1, std::memory_order_seq_cst));
    return Shared(block_);
  }

  // any thread. The last handle destroys the payload, credits its contents,
  // frees the block and only then credits the block.
  void release() noexcept {
    Block* block = std::exchange(block_, nullptr);
    if (!block || block->strong_count.fetch_sub(1, std::memory_order_seq_cst) != 1) return;
    std::optional<dsp::SynthesisReservation> block_reservation = std::move(block->block_reservation);
    block->block_reservation.reset();
    if constexpr (requires(T& t) { t.destroy_contents(); }) block->payload.destroy_contents();
    block->payload.reservation.reset();
    block->~Block();
    if (detail::block_free_observer) detail::block_free_observer(block);
    ::operator delete (block, std::align_val_t{alignof(Block)});
    block_reservation.reset();
  }

  explicit operator bool() const noexcept { return block_ != nullptr; }
  const T& operator*() const noexcept { return block_->payload; }
  const T* operator->() const noexcept { return &block_->payload; }
  const T* get() const noexcept { return block_ ? &block_->payload : nullptr; }
  std::uint64_t strong_count() const noexcept { return block_->strong_count.load(std::memory_order_seq_cst); }
  const void* block() const noexcept { return block_; }
  // The budget the block was reserved against; null without one.
  const void* block_budget() const noexcept {
    return block_->block_reservation ? block_->block_reservation->budget_identity() : nullptr;
  }

 private:
  friend struct SharedProbe;
  explicit Shared(Block* block) noexcept : block_(block) {}
  Block* block_ = nullptr;
};

using SharedProgram = Shared<ModularProgram>;

}  // namespace corvina::synth
