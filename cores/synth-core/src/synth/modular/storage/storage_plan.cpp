/*
 * Works out the bytes and allocations a program's storage takes. One voice is sized first; the
 * plan multiplies that by the voice count and adds the bank, the parameter matrices and the
 * resource vectors; the recipe then adds macro values and planned node resources for a grand
 * total. Each stage passes on the error of the stage it calls. Sums go through a local Checked,
 * whose flag must be read before the totals are handed out.
 */
#include "synth/modular/storage/storage_plan.hpp"

#include <algorithm>
#include <cmath>

#include "sync/float_rules.hpp"
#include "synth/modular/nodes/node_runtime.hpp"
#include "synth/modular/nodes/graph_return.hpp"
#include "synth/modular/host/staged_storage.hpp"
#include "synth/modular/runtime/graph_step.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "synth/modular/runtime/mono_glide.hpp"
#include "synth/modular/runtime/precise_pitch.hpp"
#include "synth/modular/runtime/program.hpp"
#include "synth/modular/storage/resource_bundle.hpp"
#include "synth/modular/voice_bank/bank_storage.hpp"
#include "synth/voice/voice_bank.hpp"

namespace corvina::synth {

namespace {

using dsp::StorageLayoutError;
using dsp::StorageSize;

// Checked sums and products; the first overflow sticks.
struct Checked {
  // Updated with |= so a later sum that fits cannot clear it. The operations still return the
  // wrapped result, so a total means nothing until this flag has been tested.
  bool overflow = false;
  std::uint64_t mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t out = 0;
    overflow |= __builtin_mul_overflow(a, b, &out);
    return out;
  }
  std::uint64_t add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t out = 0;
    overflow |= __builtin_add_overflow(a, b, &out);
    return out;
  }
  StorageSize add(StorageSize a, StorageSize b) noexcept { return {add(a.bytes, b.bytes), add(a.allocations, b.allocations)}; }
  StorageSize mul(StorageSize a, std::uint64_t k) noexcept { return {mul(a.bytes, k), mul(a.allocations, k)}; }
};

// The >= treats needs as a ladder: a node ranked above the asked need counts too. A program
// without nodes needs nothing.
bool any_need(const ModularProgram& program, ResourceNeed need) noexcept {
  for (const CompiledNode& node : program.nodes)
    if (node.resource_need >= need) return true;
  return false;
}

// Too many nodes is a matter of shape, as in the node limit of the voice layout; any other planner
// error is reported as exceeded capacity.
StorageLayoutError from_plan_error(ResourcePlanError e) noexcept {
  return e == ResourcePlanError::TooManyNodes ? StorageLayoutError::InvalidShape : StorageLayoutError::CapacityOverflow;
}

}  // namespace

// These sizes are taken here, where the full record types are included, so layout code can use
// them through plain functions.
std::uint64_t host_records::staged_record_bytes() noexcept { return sizeof(StagedStorage); }
std::uint64_t host_records::voice_bytes() noexcept { return sizeof(ModularVoice); }
std::uint64_t host_records::pool_key_bytes() noexcept { return sizeof(std::uint8_t); }
std::uint64_t host_records::pool_identity_bytes() noexcept { return sizeof(std::optional<NoteIdentity>); }
std::uint64_t host_records::pool_age_bytes() noexcept { return sizeof(std::uint64_t); }
std::uint64_t host_records::pool_hold_bytes() noexcept { return sizeof(VoiceHold); }
std::uint64_t host_records::mono_state_bytes() noexcept { return sizeof(VoiceBank<ModularVoice>::Mono); }
std::uint64_t host_records::glide_state_bytes() noexcept { return sizeof(MonoGlide); }
std::uint64_t host_records::wide_glide_bytes() noexcept { return sizeof(PreciseGlide); }

namespace storage_plan {

float normalised_output_rate(float rate) noexcept {
  if (!std::isfinite(rate)) return 48000.0f;
  return std::round(std::clamp(rate, 8000.0f, 384000.0f));
}

// Zero counts as one voice and 200 as 64, so the per-voice products are never multiplied by zero.
std::uint64_t voice_count(std::uint64_t polyphony) noexcept { return polyphony == 0 ? 1 : polyphony > 64 ? 64 : polyphony; }

// Unsigned arithmetic wraps by definition, so any inputs are valid. The + 1 keeps voice seed 0
// from cancelling the first factor, and the final | 1 makes the seed odd and so never zero: voice
// seed 0xFFFFFFFF with node identity 0 gives 1.
std::uint32_t node_seed(std::uint32_t voice_seed, std::uint32_t node_identity) noexcept {
  const std::uint32_t a = (voice_seed + 1u) * 0x9E3779B9u;
  const std::uint32_t b = node_identity * 0x85EBCA6Bu;
  return (a ^ b) | 1u;
}

}  // namespace storage_plan

std::expected<VoiceStorageLayout, StorageLayoutError> VoiceStorageLayout::build(const ModularProgram& program,
                                                                               float internal_rate) noexcept {
  // Comes first because v.nodes is later written at each node's own index.
  if (program.nodes.size() > kPlanMaxNodes) return std::unexpected(StorageLayoutError::InvalidShape);
  VoiceStorageLayout v;
  Checked c;
  const bool wide = program.signal_precision == GraphPrecision::Binary64;
  // A wide program has its carrier sized as a whole and sets no cell counts here; a binary32 one
  // counts four bytes per cell.
  if (wide) {
    const auto carrier = voice_storage::required_layout(program.carrier_layout);
    if (!carrier) return std::unexpected(carrier.error());
    v.wide_carrier = *carrier;
    // A monophonic carrier's pitch state holds the binary64 glide in a block of its own.
    if (program.single_voice) v.wide_carrier = c.add(**carrier, StorageSize{host_records::wide_glide_bytes(), 1});
  } else {
    v.output_cells = program.output_cells;
    v.input_cells = program.input_cells;
    v.output_bytes = c.mul(v.output_cells, 4);
    v.input_bytes = c.mul(v.input_cells, 4);
  }
  StorageSize stage;
  v.shared_kernels = any_need(program, ResourceNeed::Kernels);
  if (v.shared_kernels) {
    v.return_length = program.transport ? program.transport->return_length : 0;
    v.return_bytes = c.mul(v.return_length, 4);
    // One allocation is counted in any case, and a second only when the return has a length, since
    // an empty buffer takes no block.
    stage = {c.add(host_records::kSharedKernelReturnBytes, v.return_bytes), v.return_length == 0 ? 1u : 2u};
  } else {
    const auto [taps, kernel_bytes] = filter::lowpass_kernel_shape();
    v.return_length = taps;
    v.return_bytes = kernel_bytes;
    // kernel_bytes enters the stage twice while return_bytes records it once, so the stage size
    // cannot be rebuilt from return_bytes alone.
    stage = {host_records::kOwnKernelReturnBytes + 2 * kernel_bytes, 3};
  }
  v.node_count = program.nodes.size();
  v.node_row_bytes = c.mul(v.node_count, sizeof(NodeStorageRow));
  // Each comparison counts as 0 or 1, so an empty block adds no allocation. With output cells,
  // input cells, nodes and a two-allocation stage, the count starts at 1 + 1 + 1 + 2 = 5.
  StorageSize total{0, (v.output_cells != 0) + (v.input_cells != 0) + (v.node_count != 0) + stage.allocations};
  total.bytes = c.add(c.add(c.add(v.node_row_bytes, v.output_bytes), v.input_bytes), stage.bytes);
  const bool precise = program.control_precision == ControlPrecision::Precise;
  for (std::size_t i = 0; i < program.nodes.size(); ++i) {
    // The first node that cannot be sized ends the build with its own error. The same requirement
    // goes into the total and into v.nodes, which keeps the two in agreement.
    const auto requirement = node_storage_requirement(program.nodes[i], precise, internal_rate);
    if (!requirement) return std::unexpected(requirement.error());
    total = c.add(total, requirement->total());
    v.nodes[i] = *requirement;
  }
  // Timing history is sized here for binary32 signals only; a wide program skips this block even
  // when its transport has history.
  if (program.transport && program.transport->history_cells != 0 && !wide) {
    v.timing = true;
    v.timing_cells = program.transport->history_cells;
    v.timing_bytes = c.mul(v.timing_cells, 4);
    v.timing_frames = program.transport->history_frames;
    total = c.add(total, StorageSize{v.timing_bytes, 1});
  }
  if (v.wide_carrier) total = c.add(total, *v.wide_carrier);
  v.span_scratch_bytes = graph_step::span_scratch_bytes(program);
  if (v.span_scratch_bytes != 0)
    total = c.add(total, StorageSize{v.span_scratch_bytes, graph_step::span_scratch_allocations(program)});
  // A wide single-voice program already counts a glide block within its carrier, so adding one
  // here would count glide twice.
  if (program.single_voice && !wide) total = c.add(total, StorageSize{host_records::glide_state_bytes(), 1});
  // One test is enough for all the sums above because the flag sticks; the total is published only
  // after it.
  if (c.overflow) return std::unexpected(StorageLayoutError::CapacityOverflow);
  v.total = total;
  return v;
}

std::expected<StoragePlan, StorageLayoutError> StoragePlan::build(const ModularProgram& program,
                                                                std::uint64_t polyphony, float output_rate) noexcept {
  StoragePlan p;
  Checked c;
  // Normalising comes before oversampling, so 44100.4 with a factor of 4 gives an internal rate of
  // 176400. The raw argument is kept beside it as requested_rate.
  p.output_rate = storage_plan::normalised_output_rate(output_rate);
  p.requested_rate = output_rate;
  const float internal_rate = p.output_rate * static_cast<float>(program.oversampling_factor());
  auto layout = VoiceStorageLayout::build(program, internal_rate);
  if (!layout) return std::unexpected(layout.error());
  p.voice_layout = *layout;
  p.per_voice = layout->total;

  // Matrix rows: one per node, in the program's parameter precision.
  p.node_count = program.nodes.size();
  const bool wide = program.parameter_precision == GraphPrecision::Binary64;
  const Precision precision = wide ? Precision::Binary64 : Precision::Binary32;
  p.matrix_header_bytes = c.mul(p.node_count, ParameterMatrix::kRowHeaderBytes);
  // Starts at 1 for the row headers of a non-empty matrix, and each node with parameters adds one
  // for its values: nodes with 4, 0 and 2 parameters need 3 allocations.
  p.matrix_allocations = p.node_count != 0;
  for (std::size_t i = 0; i < program.nodes.size(); ++i) {
    const std::uint64_t count = program.nodes[i].kind.parameter_catalog().size();
    // admitted_rows later pairs values with descriptors by index up to this count, so a mismatch
    // is turned into an error here, before it could become fatal there.
    if (program.nodes[i].values.size() != count) return std::unexpected(StorageLayoutError::InvalidShape);
    // Marking the row present is what lets plan_row accept this index later.
    p.rows[i] = {true, precision, count, c.mul(count, wide ? 8 : 4)};
    p.matrix_value_bytes = c.add(p.matrix_value_bytes, p.rows[i].bytes);
    p.matrix_allocations += count != 0;
  }

  // The voice bank.
  p.bank.pool = !program.single_voice;
  // A single-voice program ignores the requested polyphony.
  p.voice_count = p.bank.pool ? storage_plan::voice_count(polyphony) : 1;
  p.bank.voices = p.voice_count;
  VoiceStorageSize bank;
  if (p.bank.pool) {
    const std::uint64_t sizes[5] = {host_records::voice_bytes(), host_records::pool_key_bytes(),
                                    host_records::pool_identity_bytes(), host_records::pool_age_bytes(),
                                    host_records::pool_hold_bytes()};
    std::array<std::uint64_t, 5> components{};
    for (int a = 0; a < 5; ++a) {
      components[a] = c.mul(p.voice_count, sizes[a]);
      p.bank.arrays[a] = {components[a], components[a] != 0};
    }
    bank = voice_storage::size_bytes_poly(components);
  } else {
    // The mono state owns its one voice: one record.
    bank = voice_storage::size_bytes_mono(host_records::mono_state_bytes());
    p.bank.arrays[0] = {bank.bytes, bank.allocations};
  }
  // The bank size carries an overflow flag of its own, which c does not see, so it needs a
  // separate test.
  if (bank.overflow) return std::unexpected(StorageLayoutError::CapacityOverflow);
  p.bank.total = {bank.bytes, bank.allocations};

  // per_voice holds the blocks of one voice and is multiplied; the bank total already covers all
  // the voice records and is added once.
  p.voice_set = c.add(c.mul(p.per_voice, p.voice_count), p.bank.total);
  // Twice, for the admitted and the effective matrix, which share one row plan.
  p.matrices = c.mul(p.matrix(), 2);
  p.grain_slots = p.node_count;
  p.comb_entries = p.node_count;
  p.templates = program.template_count;
  p.template_slot_bytes = c.mul(p.templates, ResourceBundle::kTemplateSlotBytes);
  // Grain slots and comb entries are two vectors of node_count elements, hence two allocations
  // when there are nodes; the template slots add a third when there are templates.
  p.resource_vectors = {c.add(c.mul(p.node_count, ResourceBundle::kGrainSlotBytes + ResourceBundle::kCombEntryBytes),
                              p.template_slot_bytes),
                        std::uint64_t{2} * (p.node_count != 0) + (p.templates != 0)};
  p.voice = c.add(c.add(p.voice_set, p.matrices), p.resource_vectors);
  p.staged = c.add(p.voice, StorageSize{host_records::staged_record_bytes(), 1});
  p.forced_staging = any_need(program, ResourceNeed::KernelsAndDecimator);
  // Forced staging counts the live and the staged storage together: with 1000 bytes for voice and
  // a 64-byte record, planned is 1000 + 1064 = 2064.
  p.planned = p.forced_staging ? c.add(p.voice, p.staged) : p.voice;
  if (c.overflow) return std::unexpected(StorageLayoutError::CapacityOverflow);
  return p;
}

std::expected<StorageRecipe, StorageLayoutError> StorageRecipe::build(const ModularProgram& program,
                                                                    std::uint64_t polyphony, bool staged,
                                                                    float output_rate) {
  StorageRecipe r;
  auto plan = StoragePlan::build(program, polyphony, output_rate);
  if (!plan) return std::unexpected(plan.error());
  r.plan = *plan;
  r.macros = build_macro_values(program);

  // Sized in full before the loop and kept until planning is done, so anything in nodes that
  // refers to values[i] stays valid.
  std::vector<std::vector<ParameterValue>> values(program.nodes.size());
  std::vector<ResourcePlanNode> nodes;
  nodes.reserve(program.nodes.size());
  for (std::size_t i = 0; i < program.nodes.size(); ++i) {
    for (std::size_t j = 0; j < program.nodes[i].values.size(); ++j) values[i].push_back(program.nodes[i].values.at(j));
    nodes.push_back({program.nodes[i].kind, program.nodes[i].source_law, values[i]});
  }
  std::vector<std::optional<WavetableTemplateView>> wavetables(program.template_count);
  const auto& geometries = program.resources.wavetable_geometries;
  // Stops at the shorter list; a template without a geometry keeps an empty entry, so the indices
  // still match the templates.
  for (std::size_t i = 0; i < wavetables.size() && i < geometries.size(); ++i)
    if (const auto& g = geometries[i]) wavetables[i] = WavetableTemplateView{g.get(), g->levels.size(), g};
  const ResourcePlanProgram view{program.oversampling, nodes, wavetables, program.control_law_view()};
  // Uses the plan's normalised rate, not the argument, so resources and voice layout are sized for
  // the same rate.
  auto resources = resources::plan_node_storage(view, r.macros, r.plan.output_rate);
  if (!resources) return std::unexpected(from_plan_error(resources.error()));
  r.resources = *resources;
  r.resources.program = nullptr;  // the view dies here; assembly reads the plan's records only
  r.resource_size = {r.resources.bytes, r.resources.allocations};

  Checked c;
  // When staging is forced, planned already contains the staged part, so adding it again would
  // count it twice. A staged request therefore comes to voice plus staged on either path.
  r.mutable_part = staged && !r.plan.forced_staging ? c.add(r.plan.voice, r.plan.staged) : r.plan.planned;
  r.grand_total = c.add(r.mutable_part, r.resource_size);
  if (c.overflow) return std::unexpected(StorageLayoutError::CapacityOverflow);
  return r;
}

}  // namespace corvina::synth
