/*
 * Builds the resources an instrument needs from a storage recipe and its program, paying for the
 * shared backings out of one reservation. The mutable part is cut first, then the backings one
 * after another, and the remainder must end at exactly zero. The helpers take the remaining
 * reservation by reference, so each cut shrinks what the next one sees. Without a reservation the
 * same path runs, but the cuts yield nothing and the reservation size checks are skipped. The
 * parameter matrices and comb entries are built without a cut of their own.
 */
#include "synth/modular/storage/assembly.hpp"

#include <bit>
#include <cmath>
#include <variant>

#include "sync/fatal.hpp"
#include "synth/modular/storage/plan_checks.hpp"

namespace corvina::synth {

namespace {

using dsp::StorageSize;
using dsp::SynthesisReservation;

// A piece cut from the remaining reservation; absent on the unbudgeted path.
std::optional<SynthesisReservation> cut(std::optional<SynthesisReservation>& from, StorageSize size,
                                        std::string_view fatal_text) noexcept {
  // An absent reservation is not an error: it marks the unbudgeted path, and the absence passes on
  // to every piece cut from it.
  if (!from) return std::nullopt;
  auto piece = from->split_off(size.bytes, size.allocations);
  if (!piece) sync::fatal(fatal_text);
  return std::move(*piece);
}

// Shared by the cuts of backings, so a plan that counted too little for one of them ends with this
// text.
constexpr std::string_view kConsumed = "consumed resource layout split";

// Two-level split: the table's total leaves `remaining`, then the backing's block leaves that
// total, and what is left must be exactly the value array. The backing's piece and the leftover
// then travel with the objects they pay for.
GrainWindowSlot own_window(const PinnedWindowTable& table, std::optional<SynthesisReservation>& remaining) {
  std::optional<SynthesisReservation> total = cut(remaining, {table.total_bytes, table.allocations}, kConsumed);
  if (total) plan_checks::equal(total->size(), {table.total_bytes, table.allocations}, "grain-window reservation must match plan");
  std::optional<SynthesisReservation> backing = cut(total, table.backing, "checked grain-window owner split");
  // An empty value array owns no block, so zero bytes must pair with zero allocations.
  if (total) plan_checks::equal(total->size(), {table.value_bytes, table.value_bytes != 0 ? 1u : 0u}, "grain-window values");
  // The key carries sigma and peak as binary32 bit patterns, so the window is rebuilt from the
  // exact planned values with no rounding.
  const float sigma = std::bit_cast<float>(static_cast<std::uint32_t>(table.key.width_bits));
  const float peak = std::bit_cast<float>(static_cast<std::uint32_t>(table.key.peak_bits));
  // Widening sigma first keeps its square in binary64. A sigma of 0.5 gives exp(-0.5 / 0.25) =
  // exp(-2), about 0.135.
  const double f = std::exp(-0.5 / (static_cast<double>(sigma) * sigma));
  std::vector<double> values =
      GrainWindow::values(table.values, table.key.length, static_cast<GrainWindowKind>(table.key.kind), sigma, peak, f);
  // Asks the vector to drop spare capacity before it is handed over, since the reservation counts
  // only value_bytes for it.
  values.shrink_to_fit();
  return dsp::GrainWindowBacking::new_grain_windows(std::move(backing), dsp::GrainWindowValues{std::move(values), std::move(total)});
}

}  // namespace

// Each entry pushes exactly one slot, whatever its outcome, so slot i always belongs to plan entry
// i. Absent entries and those the planner already failed cut nothing from the reservation.
std::vector<TemplateSlot> bind_wavetable_geometries(std::span<const WavetablePlanRecord> entries,
                                                    std::optional<SynthesisReservation>& reservation) {
  std::vector<TemplateSlot> slots;
  slots.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    sync::ensure(i < kPlanMaxWavetables, "index out of bounds: wavetable template entry");
    const WavetablePlanRecord& entry = entries[i];
    if (!entry.present) {
      slots.push_back({TemplateTag::Absent, 0, std::nullopt});
      continue;
    }
    if (!entry.template_ref) {
      slots.push_back({TemplateTag::Failed, static_cast<std::uint8_t>(entry.code), std::nullopt});
      continue;
    }
    std::optional<SynthesisReservation> block = cut(reservation, TemplateBacking::reserved_layout, kConsumed);
    // An entry of zero bytes asks for zero allocations, matching an array that needs no block.
    std::optional<SynthesisReservation> lease =
        cut(reservation, {entry.bytes, entry.bytes != 0 ? 1u : 0u}, kConsumed);
    // The request states what the bindings take; the lease is what the plan
    // reserved for them, and binding holds the two equal.
    const MixtureGeometryRequest request{entry.template_ref->geometry, entry.key, entry.frames,
                                         entry.frames * sizeof(RateBinding)};
    // On the unbudgeted path the lease wraps a default-constructed reservation, because the
    // binding call takes a lease in either case.
    auto bound = MixtureGeometry::bind_rate(request, MixtureGeometryLease{lease ? std::move(*lease) : SynthesisReservation{}});
    if (!bound) {
      // A failed binding does not stop assembly. Its pieces have already left `reservation`, so
      // the final check for an empty remainder still holds.
      slots.push_back({TemplateTag::Failed, static_cast<std::uint8_t>(bound.error()), std::nullopt});
      continue;  // the block's reservation goes back here; binding released the lease
    }
    slots.push_back({TemplateTag::Present, 0, TemplateBacking::make(std::move(block), std::move(*bound))});
  }
  return slots;
}

// The order of the cuts matters for the checks: the mutable part must go before the remainder is
// compared with the resource size, and the identity backing goes last.
AssembledResources assemble_resources(const SharedProgram& program, const StorageRecipe& recipe,
                                      std::optional<SynthesisReservation> reservation) {
  const StoragePlan& plan = recipe.plan;
  const ModularProgram& p = *program;
  std::optional<SynthesisReservation> mutable_part = cut(reservation, recipe.mutable_part, "planned mutable instrument split");

  // The admitted rows come first because the effective rows are built from them together with the
  // macro values.
  ParameterMatrix admitted = ParameterMatrix::admitted_rows(plan.node_count, plan.rows, p, plan.output_rate);
  const MacroValues macros = build_macro_values(p);
  ParameterMatrix effective =
      ParameterMatrix::effective_rows(plan.node_count, plan.rows, p, admitted, macros, plan.output_rate);
  if (reservation) plan_checks::equal(reservation->size(), recipe.resource_size, "remaining reservation equals the resource plan");

  // The slot counts are compared with the program before any shared backing is cut, so a recipe
  // planned for another program shape stops here.
  plan_checks::equal(plan.grain_slots, p.nodes.size(), "grain-window node count");
  plan_checks::equal(plan.comb_entries, plan.grain_slots, "comb node count");
  plan_checks::equal(plan.templates, p.template_count, "template count");

  // A node that needs the decimator also sets `kernels`, so the decimator tables never appear
  // without the kernel tables. Each is built once, however many nodes ask for it.
  bool kernels = false, decimator = false;
  for (const CompiledNode& node : p.nodes) {
    kernels |= node.resource_need != ResourceNeed::None;
    decimator |= node.resource_need == ResourceNeed::KernelsAndDecimator;
  }
  std::optional<KernelTablesBacking> kernel_tables;
  std::optional<ReturnCoefficientsBacking> companion;
  if (kernels) {
    kernel_tables = new_kernel_tables(cut(reservation, KernelTablesBacking::reserved_layout, kConsumed));
    companion = new_kernel_companion(cut(reservation, ReturnCoefficientsBacking::reserved_layout, kConsumed));
  }
  std::optional<PrefilterKernelBacking> decimator_tables;
  if (decimator) decimator_tables = new_prefilter_kernel(cut(reservation, PrefilterKernelBacking::reserved_layout, kConsumed));

  // Only the first plan.templates records are in use; the rest of the storage is not visited.
  std::vector<TemplateSlot> templates = bind_wavetable_geometries(
      std::span<const WavetablePlanRecord>(recipe.resources.wavetables.data(), plan.templates), reservation);

  // Combs run at the oversampled rate: 48000 Hz output with a factor of 4 would give 192000 Hz.
  const float internal_rate = plan.output_rate * static_cast<float>(p.oversampling_factor());
  std::vector<CombEntry> combs = CombEntries::build(plan.node_count, p, internal_rate);
  std::vector<GrainWindowSlot> windows = GrainWindowSlots::empty(plan.node_count);
  // Ascending order matters: a shared entry clones the slot already filled at its owner's index.
  // If that slot is still empty, the sharing node's slot stays empty too. Records of neither kind
  // leave their slot empty.
  for (std::size_t i = 0; i < plan.node_count; ++i) {
    sync::ensure(i < kPlanMaxNodes, "index out of bounds: grain-window plan entry");
    const PinnedWindowRecord& entry = recipe.resources.pinned_windows[i];
    if (const auto* shared = std::get_if<SharedPinnedWindow>(&entry)) {
      sync::ensure(shared->node < windows.size(), "index out of bounds: shared grain window");
      const GrainWindowSlot& owner = windows[shared->node];
      windows[i] = owner ? GrainWindowSlot{owner->clone()} : GrainWindowSlot{};
    } else if (const auto* table = std::get_if<PinnedWindowTable>(&entry)) {
      windows[i] = own_window(*table, reservation);
    }
  }

  std::optional<SynthesisReservation> identity_piece =
      cut(reservation, dsp::EmptyBacking::reserved_layout, kConsumed);
  dsp::EmptyBacking identity = dsp::EmptyBacking::new_empty(std::move(identity_piece));
  // Anything left over means the plan counted a piece that assembly did not take, which is as
  // fatal as a cut that cannot be made.
  if (reservation) {
    plan_checks::equal(reservation->size(), StorageSize{}, "consumed resource layout");
    reservation.reset();
  }

  // The macro values are copied and the program handle cloned, while the matrices, backings and
  // mutable reservation are moved out.
  AssembledResources out{std::move(mutable_part),
                         std::move(admitted),
                         std::move(effective),
                         macros,
                         ResourceBundle{std::move(kernel_tables), std::move(decimator_tables), std::move(companion),
                                        std::move(windows), std::move(combs), std::move(templates), std::move(identity),
                                        recipe.resources.window_bytes, internal_rate},
                         program.clone()};
  return out;
}

}  // namespace corvina::synth
