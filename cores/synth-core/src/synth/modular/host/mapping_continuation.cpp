// Preparing a mapping continuation on the control side: the topology check,
// the affected nodes, one prepared voice mapping per voice (and per twin
// voice), the authored updates and the storage claim.
#include "synth/modular/host/mapping_continuation.hpp"

#include <bit>

#include "synth/modular/compiler/modulation_plans.hpp"
#include "synth/modular/runtime/modulation.hpp"
#include "synth/modular/storage/storage_plan.hpp"

namespace corvina::synth {

// Defined here because delete needs the complete type to run the destructors of the handles,
// overlays and reservations it owns.
void MappingContinuationDelete::operator()(MappingContinuation* continuation) const noexcept { delete continuation; }

namespace {

// Precision and both stored representations must match bit for bit. The same number held once as
// binary32 and once as binary64 counts as different, and a NaN equals itself.
bool same_value(const ParameterValue& a, const ParameterValue& b) noexcept {
  return a.precision == b.precision && std::bit_cast<std::uint32_t>(a.binary32) == std::bit_cast<std::uint32_t>(b.binary32) &&
         std::bit_cast<std::uint64_t>(a.binary64) == std::bit_cast<std::uint64_t>(b.binary64);
}

// Two absent plans are equal, one absent plan is a change. Sizes are compared first so that the
// loops can index both plans together. The comparison is by position: the same targets in another
// order count as a changed plan, and the node gets a new overlay.
bool same_plan(const std::optional<ModulationPlan>& a, const std::optional<ModulationPlan>& b) noexcept {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->native != b->native || a->targets.size() != b->targets.size() || a->groups.size() != b->groups.size() ||
      a->expressions.size() != b->expressions.size())
    return false;
  for (std::size_t i = 0; i < a->targets.size(); ++i)
    if (a->targets[i].parameter != b->targets[i].parameter || a->targets[i].expression != b->targets[i].expression)
      return false;
  for (std::size_t i = 0; i < a->groups.size(); ++i)
    if (a->groups[i].first != b->groups[i].first || a->groups[i].length != b->groups[i].length ||
        a->groups[i].expressions != b->groups[i].expressions)
      return false;
  for (std::size_t i = 0; i < a->expressions.size(); ++i)
    if (!same_expression(a->expressions[i], b->expressions[i])) return false;
  return true;
}

// Everything a playing voice was built for, except modulation, authored
// values and the instrument-level controls.
bool same_topology(const ModularProgram& a, const ModularProgram& b) noexcept {
  // The evaluation order may change with the modulation routes; node state
  // and signal slots do not depend on it.
  if (a.nodes.size() != b.nodes.size() || a.graph_order.size() != b.graph_order.size() || a.unit_delays != b.unit_delays ||
      a.output_node != b.output_node || a.output_cells != b.output_cells || a.input_cells != b.input_cells)
    return false;
  // For the voice configuration, timed loop and transport only their presence has to agree; a
  // difference in their contents does not refuse the move.
  if (a.parameter_precision != b.parameter_precision || a.signal_precision != b.signal_precision ||
      a.macro_precision != b.macro_precision || a.control_precision != b.control_precision ||
      a.oversampling != b.oversampling || a.single_voice != b.single_voice ||
      a.voice_configuration.present() != b.voice_configuration.present() ||
      a.timed_loop.has_value() != b.timed_loop.has_value() || a.transport.has_value() != b.transport.has_value())
    return false;
  // Nodes are matched by position as well as by id, because node indices taken from the target are
  // later used on the source's plans, layouts and parameter rows too.
  for (std::size_t i = 0; i < a.nodes.size(); ++i) {
    const CompiledNode& x = a.nodes[i];
    const CompiledNode& y = b.nodes[i];
    if (x.id != y.id || !(x.kind == y.kind) || x.values.precision != y.values.precision ||
        x.values.size() != y.values.size() || x.inputs.size() != y.inputs.size() ||
        x.first_output_slot != y.first_output_slot || x.output_count != y.output_count)
      return false;
  }
  // Cables are compared in list order, so the same connections listed differently are refused.
  const auto& ca = a.document.cables;
  const auto& cb = b.document.cables;
  if (ca.size() != cb.size()) return false;
  for (std::size_t i = 0; i < ca.size(); ++i)
    if (ca[i].from.node != cb[i].from.node || ca[i].from.port != cb[i].from.port || ca[i].to.node != cb[i].to.node ||
        ca[i].to.port != cb[i].to.port)
      return false;
  return true;
}

// Sums the modulation storage of the given nodes and multiplies it by the voices; nodes without a
// layout entry add nothing. Two nodes of 256 bytes in 1 allocation and 512 bytes in 2, for 8
// voices, give 6144 bytes in 24 allocations.
dsp::StorageSize overlay_storage(const VoiceStorageLayout& layout, std::span<const std::uint64_t> nodes,
                                 std::uint64_t voices) noexcept {
  dsp::StorageSize per_voice;
  for (const std::uint64_t n : nodes) {
    if (!layout.nodes[n]) continue;
    per_voice.bytes += layout.nodes[n]->modulation.bytes;
    per_voice.allocations += layout.nodes[n]->modulation.allocations;
  }
  return {per_voice.bytes * voices, per_voice.allocations * voices};
}

}  // namespace

std::expected<OwnedMappingContinuation, MappingContinuationError> prepare_mapping_continuation(
    const MappingRequest& request, const dsp::SynthesisMemoryBudget* budget) {
  using Kind = MappingContinuationError::Kind;
  const auto refuse = [](MappingContinuationError e) { return std::unexpected(e); };
  // A null pointer and an empty handle are both reported as an incompatible topology, and the
  // programs are dereferenced only after this.
  if (!request.source || !request.target || !*request.source || !*request.target)
    return refuse(MappingContinuationError::of(Kind::IncompatibleTopology));
  const ModularProgram& source = **request.source;
  const ModularProgram& target = **request.target;
  if (!same_topology(source, target)) return refuse(MappingContinuationError::of(Kind::IncompatibleTopology));
  // Both plans use the same voice count and sample rate, so a difference between them comes from
  // the programs alone.
  auto source_plan = StoragePlan::build(source, request.voice_count, request.sample_rate);
  if (!source_plan) return refuse(MappingContinuationError::of_layout(source_plan.error()));
  auto target_plan = StoragePlan::build(target, request.voice_count, request.sample_rate);
  if (!target_plan) return refuse(MappingContinuationError::of_layout(target_plan.error()));
  if (source_plan->voice_count != target_plan->voice_count || source_plan->node_count != target_plan->node_count ||
      source_plan->node_count > kPlanMaxNodes)
    return refuse(MappingContinuationError::of(Kind::IncompatibleTopology));

  // From here on the continuation owns everything built, so each later refusal frees it by
  // returning.
  OwnedMappingContinuation c(new MappingContinuation);
  // The handles are cloned, so the continuation does not depend on the request's pointers staying
  // valid.
  c->source_program = request.source->clone();
  c->target_program = request.target->clone();
  c->sample_rate = request.sample_rate;
  c->staged = request.staged;
  c->effective_change = request.effective_change;
  for (std::uint64_t n = 0; n < target.nodes.size(); ++n)
    if (!same_plan(source.nodes[n].modulation, target.nodes[n].modulation)) c->affected_nodes.push_back(n);

  // Every authored value the target changes becomes an update of the target's
  // value; values the user edited elsewhere stay.
  const ParameterMatrix before =
      ParameterMatrix::admitted_rows(source_plan->node_count, source_plan->rows, source, request.sample_rate);
  const ParameterMatrix after =
      ParameterMatrix::admitted_rows(target_plan->node_count, target_plan->rows, target, request.sample_rate);
  // Reading the precision from the target alone is enough, since same_topology has required the
  // source to agree.
  const bool wide = target.parameter_precision == GraphPrecision::Binary64;
  for (std::uint32_t row = 0; row < after.rows.size(); ++row) {
    const auto catalog = target.nodes[row].kind.parameter_catalog();
    for (std::uint32_t column = 0; column < after.rows[row].size() && column < catalog.size(); ++column) {
      const ParameterValue old_value = before.rows[row].at(column);
      const ParameterValue new_value = after.rows[row].at(column);
      if (same_value(old_value, new_value)) continue;
      const ParameterId id = catalog[column].id;
      const std::uint64_t key = pack_parameter_key(target.nodes[row].id, id.kind, id.index);
      // The key is resolved back before use, because the instrument will find the parameter only
      // through it. Node 7, kind 1, index 2 packs to 0x20100000007, which must lead to this same
      // row and column; otherwise the update would change another parameter.
      const auto resolved = target.resolve_parameter(key);
      if (!resolved || resolved->first != row || resolved->second != column)
        return refuse(MappingContinuationError::of(Kind::IncompatibleTopology));
      // The update carries the program's own precision, as set_parameter refuses a binary64 value
      // for a binary32 program.
      c->control_updates.push_back(wide ? ModularUpdate::parameter(key, new_value.wide())
                                        : ModularUpdate::parameter(key, new_value.binary32));
    }
  }

  const std::uint64_t voices = target_plan->voice_count;
  // Staged storage doubles the mappings: with 8 voices there are 16, where 0 to 7 serve the live
  // bank and 8 to 15 the twin.
  const std::uint64_t banks = request.staged ? 2 : 1;
  // Overlays are built for the oversampled rate: an output rate of 48000 with a factor of 4 gives
  // 192000.
  const float internal_rate = target_plan->output_rate * static_cast<float>(target.oversampling_factor());
  c->mappings_per_bank = voices;
  c->voice_mappings.resize(banks * voices);
  for (PreparedVoiceMapping& mapping : c->voice_mappings) {
    // Each mapping gets its own handle, because installation swaps it with the one its voice
    // holds.
    mapping.program = request.target->clone();
    for (const std::uint64_t n : c->affected_nodes) {
      const CompiledNode& node = target.nodes[n];
      const auto& requirement = target_plan->voice_layout.nodes[n];
      // One entry is pushed per affected node, null included, so overlays[i] always belongs to
      // affected_nodes[i]. Leaving out the nulls would shift the later overlays to the wrong
      // nodes.
      mapping.overlays.push_back(
          requirement ? ModulationOverlay::build(node.modulation ? &*node.modulation : nullptr,
                                                 node.kind.parameter_catalog(), requirement->modulation, internal_rate)
                      : nullptr);
    }
    mapping.count = mapping.overlays.size();
  }
  c->program_handles[0] = request.target->clone();
  if (request.staged) c->program_handles[1] = request.target->clone();
  // The amount given back follows the source's layout and the amount taken follows the target's.
  // Both cover a single bank; the factor for the twin enters only in the reservation below.
  c->live_amount = overlay_storage(source_plan->voice_layout, c->affected_nodes, voices);
  c->new_amount = overlay_storage(target_plan->voice_layout, c->affected_nodes, voices);

  if (budget) {
    // The claim covers all banks at once: 6144 bytes in 24 allocations per bank become 12288 bytes
    // in 48 when staged.
    auto claim = budget->reserve(c->new_amount.bytes * banks, c->new_amount.allocations * banks);
    if (!claim) return refuse({Kind::Resource, ResourceAdmissionError::from_storage(claim.error())});
    c->mapping_claim = std::move(*claim);
    // Zero-sized reservations give these claims an object of the same budget in advance, so
    // nothing has to be reserved when claims change hands later. Without a budget they stay empty
    // optionals, as does mapping_claim.
    for (auto* empty : {&c->retired_claim, &c->staged_retired_claim, &c->spare_claim}) {
      auto reserved = budget->reserve(0, 0);
      if (!reserved) return refuse({Kind::Resource, ResourceAdmissionError::from_storage(reserved.error())});
      *empty = std::move(*reserved);
    }
  }
  return c;
}

}  // namespace corvina::synth
