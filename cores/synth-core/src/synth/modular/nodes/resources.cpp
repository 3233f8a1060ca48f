/*
 * Works out how many bytes and allocations a program will need, without allocating that storage
 * itself. plan_node_storage adds up the shared backings and the wavetable bindings, then derives a
 * window key for each granular node and hands the keys to plan_pinned_windows, which adds its
 * tables to the same plan. required_layout is a separate calculation for the wide carrier. Sums
 * that could overflow are checked and reported as errors, while broken internal assumptions are
 * fatal.
 */
#include "synth/modular/nodes/resources.hpp"

#include <array>
#include <cmath>

#include "dsp/memory/shared.hpp"
#include "dsp/numerics/float_environment.hpp"
#include "sync/fatal.hpp"
#include "synth/modular/nodes/granular_node.hpp"
#include "synth/phase_reconstruction/kernels/backing_plan.hpp"

namespace corvina::synth {

namespace {

// How many leading parameters of a granular node go into its window key. Both the node's values
// and its catalogue must have at least this many.
constexpr std::size_t kGranularControls = 27;

// Running sums in which add returns false as soon as one of them overflows. The builtin stores the
// wrapped result even then, so the totals must not be used after a failure.
struct Totals {
  std::uint64_t bytes = 0;
  std::uint64_t allocations = 0;
  bool add(std::uint64_t b, std::uint64_t a) noexcept {
    return !__builtin_add_overflow(bytes, b, &bytes) && !__builtin_add_overflow(allocations, a, &allocations);
  }
};

}  // namespace

// Turns the index into a multiplier; whatever is not X2 or X4 counts as 1, meaning no
// oversampling.
std::uint32_t rate_factor(OversamplingFactor index) noexcept {
  switch (index) {
    case OversamplingFactor::X2: return 2;
    case OversamplingFactor::X4: return 4;
    default: return 1;
  }
}

namespace resources {

// Entry i of keys belongs to node i, and an empty entry means no table. Distinct keys draw on one
// budget in node order, so earlier nodes are served first. On overflow the plan is left partly
// updated and must be discarded, as the caller does.
std::expected<void, ResourcePlanError> plan_pinned_windows(std::span<const std::optional<GrainWindowKey>> keys,
                                                           ModularResourcePlan& plan) {
  if (keys.size() > kPlanMaxNodes) return std::unexpected(ResourcePlanError::TooManyNodes);
  std::uint64_t budget = kPinnedWindowBudget;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i]) continue;
    std::optional<std::uint32_t> owner;
    // Stops at the earliest equal key, so an owner is never itself a shared entry and one lookup
    // is enough to reach it.
    for (std::size_t j = 0; j < i && !owner; ++j)
      if (keys[j] && *keys[j] == *keys[i]) owner = static_cast<std::uint32_t>(j);
    if (owner) {
      // The first node with the key holds the table (or reserved nothing).
      plan.pinned_windows[i] = SharedPinnedWindow{*owner};
      continue;
    }
    std::uint64_t values = keys[i]->length;
    // Cuts the table to what is left of the budget. With a budget of 65536, lengths 50000 and
    // 20000 get 50000 and 15536 values, and a third distinct key gets none. The stored key keeps
    // its full length, so table.values can be smaller than key.length.
    if (values > budget) values = budget;
    if (values > kPinnedWindowBudget) values = kPinnedWindowBudget;
    if (values == 0) continue;
    budget -= values;
    PinnedWindowTable table;
    table.values = values;
    table.value_bytes = 8 * values;  // at most 8 × 65536
    table.backing = dsp::GrainWindowBacking::reserved_layout;
    table.total_bytes = table.value_bytes + table.backing.bytes;
    table.key = *keys[i];
    // Each table counts as two allocations. window_bytes takes the values alone, whereas bytes
    // includes the backing as well.
    if (__builtin_add_overflow(plan.bytes, table.total_bytes, &plan.bytes) ||
        __builtin_add_overflow(plan.allocations, std::uint64_t{2}, &plan.allocations) ||
        __builtin_add_overflow(plan.window_bytes, table.value_bytes, &plan.window_bytes))
      return std::unexpected(ResourcePlanError::SizeOverflow);
    plan.pinned_windows[i] = table;
  }
  return {};
}

// Builds the whole plan or returns the first planning error. A wavetable slot that cannot be bound
// is not such an error; it is noted in its own record.
std::expected<ModularResourcePlan, ResourcePlanError> plan_node_storage(const ResourcePlanProgram& program,
                                                                        const MacroValues& macros, float sample_rate) {
  // Must come first, because the loops below index arrays of fixed size by node and by wavetable.
  // Too many wavetables are reported with the same code as too many nodes.
  if (program.nodes.size() > kPlanMaxNodes || program.wavetables.size() > kPlanMaxWavetables)
    return std::unexpected(ResourcePlanError::TooManyNodes);
  ModularResourcePlan plan;
  // Keeps a pointer to the caller's program, which therefore has to outlive the plan.
  plan.program = &program;
  // A sample rate of 48000 with X4 gives an internal rate of 192000.
  plan.internal_rate = sample_rate * static_cast<float>(rate_factor(program.rate_index));

  // Shared backings: the identity head always; the reconstruction kernels
  // and their companion once a source leaves the legacy point law; the
  // decimator tables once a source uses Moment20.
  PhaseSourceNeeds needs;
  // The flags only accumulate, so one node is enough to request a backing for the whole program. A
  // Moment20 node sets both.
  for (const ResourcePlanNode& node : program.nodes) {
    needs.reconstructed |= node.source_law != PhaseSourceLaw::LegacyPoint;
    needs.moment |= node.source_law == PhaseSourceLaw::Moment20;
  }
  const dsp::StorageSize shared = shared_backing_layout(needs);
  Totals totals;
  // The result can be ignored here: both sums are still zero, so this first addition cannot
  // overflow.
  totals.add(shared.bytes, shared.allocations);

  // A slot whose geometry cannot be bound here records why and reserves
  // nothing; the others reserve the bound record's backing and the bindings.
  const double key = static_cast<double>(plan.internal_rate) * 32.0;
  for (std::size_t i = 0; i < program.wavetables.size(); ++i) {
    if (!program.wavetables[i]) continue;
    const WavetableTemplateView& view = *program.wavetables[i];
    WavetablePlanRecord& record = plan.wavetables[i];
    // Set before the checks, so a slot that fails them is still present and carries its error
    // code, unlike an empty slot.
    record.present = true;
    if (!dsp::float_environment_is_pristine()) {
      record.code = ReconstructionSetupError::UnsupportedArithmetic;
      continue;
    }
    // Written so that a NaN also fails. An internal rate of 48000 gives the key 1536000.
    if (!(std::isfinite(key) && key > 0.0)) {
      record.code = ReconstructionSetupError::InvalidRate;
      continue;
    }
    // Keeps the product below from wrapping: the largest count allowed, 2^58 - 1, times 32 bytes
    // is 2^63 - 32.
    if (view.frames >= (std::uint64_t{1} << 58)) sync::fatal("validated template has addressable mip geometry");
    if (!view.geometry) sync::fatal("internal error: entered unreachable code: wavetable template without its mixture geometry");
    static_assert(sizeof(RateBinding) == 32);
    const std::uint64_t bytes = view.frames * sizeof(RateBinding);  // below 2^63
    // One fixed block plus one array of bindings. 1000 frames add 32000 bytes in one allocation,
    // and zero frames add no second allocation.
    if (!totals.add(TemplateBacking::block_size, 1) || !totals.add(bytes, bytes != 0 ? 1 : 0))
      return std::unexpected(ResourcePlanError::SizeOverflow);
    record.template_ref = view;
    record.key = key;
    record.frames = view.frames;
    record.bytes = bytes;
  }

  // Has to happen before plan_pinned_windows, which adds to these fields; assigning them later
  // would erase the window tables from the sums.
  plan.bytes = totals.bytes;
  plan.allocations = totals.allocations;

  // Granular nodes whose windows never change get a pinned table, read from
  // their effective controls with every input at 0.
  std::array<std::optional<GrainWindowKey>, kPlanMaxNodes> keys{};
  for (std::size_t i = 0; i < program.nodes.size(); ++i) {
    const ResourcePlanNode& node = program.nodes[i];
    if (node.kind.tag != NodeKindTag::Granular) continue;
    std::array<float, kGranularControls> controls{};
    sync::ensure(node.values.size() >= controls.size(), "index out of bounds: granular parameter values");
    // Admitted (clamped by its descriptor), then through the control law:
    // the values the node's rows are built from.
    const auto catalog = node.kind.parameter_catalog();
    sync::ensure(catalog.size() >= controls.size(), "index out of bounds: granular parameter catalogue");
    for (std::size_t j = 0; j < controls.size(); ++j) {
      // Clamping and the control law use the outer sample rate, while plan_window further down
      // gets the internal one.
      const ParameterValue admitted = catalog[j].clamp_value(node.values[j], sample_rate);
      const ParameterValue v = ControlLaw::effective_value(program.control_law, admitted, macros,
                                                           static_cast<std::uint32_t>(i),
                                                           static_cast<std::uint32_t>(j), sample_rate);
      controls[j] = v.is_binary64() ? static_cast<float>(v.binary64) : v.binary32;
    }
    keys[i] = GranularNode::plan_window(node.kind.count, controls, plan.internal_rate);
  }
  // Passes only the entries that belong to real nodes, so that an index in keys stays a node index
  // in the plan.
  if (auto pinned = plan_pinned_windows(std::span(keys.data(), program.nodes.size()), plan); !pinned)
    return std::unexpected(pinned.error());
  return plan;
}

}  // namespace resources

namespace voice_storage {

// Has three outcomes: no value when the program has no wide carrier, CapacityOverflow when the
// size does not fit, and otherwise the bytes and allocations.
std::expected<std::optional<dsp::StorageSize>, dsp::StorageLayoutError> required_layout(
    const CarrierLayoutProgram& program) noexcept {
  if (!program.wide_carrier) return std::optional<dsp::StorageSize>{};
  const std::uint64_t a = program.signal_slots, b = program.second_slots, d = program.node_cells;
  const std::uint64_t e = program.transport ? program.transport_cells : 0;
  constexpr std::uint64_t k60 = std::uint64_t{1} << 60;
  const auto overflow = std::unexpected(dsp::StorageLayoutError::CapacityOverflow);
  // These limits keep each multiplication below from wrapping: 8 times a count under 2^60 and 4
  // times at most 2^61 - 1 both stay below 2^63. The sum of the terms can still overflow, so the
  // loop checks every addition.
  if (a >= k60 || b >= k60 || d > (std::uint64_t{1} << 61) - 1 || e >= k60) return overflow;
  // 8a + 8b + C + 4b + 4d (+ T unless timing kind 3) (+ 8e with transport)
  std::uint64_t bytes = 0;
  const std::uint64_t terms[] = {8 * a, 8 * b, program.carrier_record_bytes, 4 * b, 4 * d,
                                 program.timing_kind != 3 ? program.timing_plan_bytes : 0, 8 * e};
  for (const std::uint64_t t : terms)
    if (__builtin_add_overflow(bytes, t, &bytes)) return overflow;
  // With 4 signal slots, no second slots, 10 node cells, timing kind 0 and no transport this is 2
  // + 0 + 1 + 1 - 0 + 0 = 4. The subtraction cannot go below zero, because it takes at most 1 from
  // the leading 2.
  const std::uint64_t allocations = 2 + 2 * (b != 0) + (d != 0) + (program.timing_kind != 3) - (a == 0) +
                                    (program.transport ? 1 : 0);
  return std::optional<dsp::StorageSize>{dsp::StorageSize{bytes, allocations}};
}

}  // namespace voice_storage

}  // namespace corvina::synth
