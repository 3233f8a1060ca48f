/*
 * Builds a modular instrument from a compiled program and adds staged storage when the caller asks
 * for it or the program needs it. Both build paths make a storage recipe first, then go through
 * assemble_resources and assemble to build_voices; the budgeted path reserves the recipe's total
 * in between. Staged storage holds a cold twin, a second instrument over the same program and
 * resources, so it is made last, from a finished owner. The twin reuses assemble and then takes
 * over the owner's state through copy_state_from.
 */
#include "synth/modular/host/instrument.hpp"

#include <bit>
#include <cmath>

#include "sync/fatal.hpp"
#include "synth/modular/host/staged_storage.hpp"
#include "synth/modular/storage/assembly.hpp"
#include "synth/modular/storage/plan_checks.hpp"

namespace corvina::synth {

namespace {

// An absent reference is marked by the leading 0, not by its 0.0 frequency; a reference of 440 Hz
// gives 1 and 440.0.
SampleTuning program_tuning(const ModularProgram& program) noexcept {
  const TuningControls& t = program.document.tuning_controls;
  return SampleTuning{t.reference_hz ? 1u : 0u, t.reference_hz.value_or(0.0), t.transpose_semitones, t.fine_cents};
}

// Each zero is tagged with the program's macro precision, so a binary64 program starts from f64
// zeros.
MacroValues zero_macros(const ModularProgram& program) noexcept {
  MacroValues macros;
  macros.precision = program.macro_precision == GraphPrecision::Binary64 ? Precision::Binary64 : Precision::Binary32;
  for (ParameterValue& value : macros.values)
    value = macros.precision == Precision::Binary64 ? ParameterValue::f64(0.0) : ParameterValue::f32(0.0f);
  return macros;
}

// Compares row count, then precision and length row by row, which is what copy_values relies on.
// Rows of 3 and 5 values do not match rows of 5 and 3, though the totals agree.
bool same_shape(const ParameterMatrix& a, const ParameterMatrix& b) noexcept {
  if (a.rows.size() != b.rows.size()) return false;
  for (std::size_t i = 0; i < a.rows.size(); ++i)
    if (a.rows[i].precision != b.rows[i].precision || a.rows[i].size() != b.rows[i].size()) return false;
  return true;
}

// Values only: the rows keep their own storage.
void copy_values(ParameterMatrix& destination, const ParameterMatrix& source) noexcept {
  for (std::size_t i = 0; i < source.rows.size(); ++i) {
    ParameterRow& d = destination.rows[i];
    const ParameterRow& s = source.rows[i];
    if (d.precision != s.precision) sync::fatal("internal error: entered unreachable code: admitted parameter domain");
    // std::copy checks no bounds, so the lengths must already agree; copy_state_from compares both
    // matrices with same_shape before it copies either.
    std::copy(s.binary32.begin(), s.binary32.end(), d.binary32.begin());
    std::copy(s.binary64.begin(), s.binary64.end(), d.binary64.begin());
  }
}

static_assert(ModularVoiceBank::kHasMono, "a modular voice renders the monophonic form");

}  // namespace

// Sets only the two handles. voices_ stays empty until build_voices runs, and voices()
// dereferences it unchecked.
ModularInstrument::ModularInstrument(SharedProgram program, ResourceBundle resources) noexcept
    : program_(std::move(program)), resources_(std::move(resources)) {}
ModularInstrument::ModularInstrument(ModularInstrument&&) noexcept = default;
ModularInstrument& ModularInstrument::operator=(ModularInstrument&&) noexcept = default;
ModularInstrument::~ModularInstrument() = default;

float ModularInstrument::effective_sample_rate() const noexcept {
  return storage_plan::normalised_output_rate(sample_rate_);
}

// Plans a single voice at 48 kHz just to read the flag; a program that yields no plan counts as
// not forcing staging.
bool ModularInstrument::forces_staging(const ModularProgram& program) noexcept {
  const auto plan = StoragePlan::build(program, 1, 48000.0f);
  return plan && plan->forced_staging;
}

ModularInstrument ModularInstrument::build(SharedProgram program, std::uint64_t voice_count, float sample_rate) {
  auto recipe = StorageRecipe::build(*program, voice_count, false, sample_rate);
  if (!recipe) sync::fatal("validated modular graph has an addressable storage recipe");
  return assemble_resources(program, *recipe, false, std::nullopt);
}

std::expected<ModularInstrument, dsp::SynthesisStorageError> ModularInstrument::build_in_pool(
    SharedProgram program, std::uint64_t voice_count, const dsp::SynthesisMemoryBudget& pool, bool staged,
    float sample_rate) {
  auto recipe = StorageRecipe::build(*program, voice_count, staged, sample_rate);
  if (!recipe) return std::unexpected(dsp::SynthesisStorageError{recipe.error()});
  // The whole amount is reserved before anything is assembled, so a refusal returns with no
  // instrument partly built.
  auto reservation = pool.reserve(recipe->grand_total.bytes, recipe->grand_total.allocations);
  if (!reservation) return std::unexpected(reservation.error());
  return assemble_resources(program, *recipe, staged, std::move(*reservation));
}

ModularInstrument ModularInstrument::assemble_resources(const SharedProgram& program, const StorageRecipe& recipe,
                                                        bool staged,
                                                        std::optional<dsp::SynthesisReservation> reservation) {
  AssembledResources parts = synth::assemble_resources(program, recipe, std::move(reservation));
  ModularInstrument instrument = assemble(std::move(parts.program), recipe, std::move(parts.admitted),
                                          std::move(parts.effective), std::move(parts.bundle));
  // Replaces the zero macros that assemble set. This has to precede the staged storage below,
  // whose twin copies macros_ from this instrument.
  instrument.macros_ = parts.macros;
  instrument.reservation_ = std::move(parts.reservation);
  if (staged || recipe.plan.forced_staging) instrument.allocate_staged_storage(recipe);
  return instrument;
}

ModularInstrument ModularInstrument::assemble(SharedProgram program, const StorageRecipe& recipe,
                                              ParameterMatrix admitted, ParameterMatrix effective,
                                              ResourceBundle bundle) {
  const StoragePlan& plan = recipe.plan;
  ModularInstrument instrument(std::move(program), std::move(bundle));
  // The parameter `program` has been moved from by now, so the program is read through the
  // instrument's own handle.
  const ModularProgram& p = *instrument.program_;
  instrument.parameter_values_ = std::move(admitted);
  instrument.effective_values_ = std::move(effective);
  // The rate is kept as requested, unclamped; users go through effective_sample_rate, and
  // copy_state_from and bank_accepts compare these raw bits.
  instrument.sample_rate_ = plan.requested_rate;
  instrument.voice_count_ = plan.voice_count;
  instrument.macros_ = zero_macros(p);
  instrument.transport_ = ModularTransport{0, 0.0, 120.0, instrument.effective_sample_rate(), true};
  instrument.envelope_settings_ = p.envelope;
  instrument.tuning_ = program_tuning(p);
  instrument.control_memory_ = p.document.control_memory;
  for (const CompiledNode& node : p.nodes)
    if (node.kind.tag == NodeKindTag::MusicalClock) instrument.has_musical_clock_ = true;
  instrument.program_forces_staging_ = plan.forced_staging;
  // Runs last because the voices are made from the program, resources, effective values and rate
  // stored above.
  instrument.build_voices(recipe);
  return instrument;
}

void ModularInstrument::build_voices(const StorageRecipe& recipe) {
  const float rate = effective_sample_rate();
  // No pool in the plan means one voice, index 0, under the monophonic state with the program's
  // voice configuration.
  if (!recipe.plan.bank.pool) {
    voices_.emplace(ModularVoiceBank::Mono::configure(
        ModularVoice::make(program_.clone(), 0, effective_values_, resources_, recipe, rate),
        program_->voice_configuration));
    return;
  }
  std::vector<ModularVoice> voices;
  voices.reserve(recipe.plan.voice_count);
  for (std::uint64_t i = 0; i < recipe.plan.voice_count; ++i)
    voices.push_back(ModularVoice::make(program_.clone(), i, effective_values_, resources_, recipe, rate));
  const VoiceStoragePlan counted{voices.size()};
  voices_.emplace(ModularVoiceBank::Pool(counted, std::move(voices), false));
}

// The matrices are copied into rows laid out by the plan, and the bundle is cloned from the
// owner's with the plan's grain, comb and template capacities. The row counts are checked before
// each copy, so a recipe for another program stops here.
ModularInstrument ModularInstrument::cold_twin(const ModularInstrument& owner, const StorageRecipe& recipe) {
  const StoragePlan& plan = recipe.plan;
  plan_checks::equal(owner.parameter_values_.rows.size(), plan.node_count, "admitted rows of the cold twin");
  ParameterMatrix admitted = ParameterMatrix::copy_rows(plan.node_count, plan.rows, owner.parameter_values_);
  plan_checks::equal(owner.effective_values_.rows.size(), plan.node_count, "effective rows of the cold twin");
  ParameterMatrix effective = ParameterMatrix::copy_rows(plan.node_count, plan.rows, owner.effective_values_);
  ResourceBundle bundle =
      ResourceBundle::clone_shared(owner.resources_, {plan.grain_slots, plan.comb_entries, plan.templates});
  ModularInstrument twin = assemble(owner.program_.clone(), recipe, std::move(admitted), std::move(effective),
                                    std::move(bundle));
  // Needed after assemble, which left macros and controls at zero and the transport and envelope
  // at their starting values.
  if (!copy_state_from(twin, owner)) sync::fatal("cold twin uses its owner's exact resources");
  return twin;
}

bool ModularInstrument::copy_state_from(ModularInstrument& twin, const ModularInstrument& owner) {
  // All five checks come before the first write, which is what keeps the twin unchanged on
  // failure. Programs and resources must be the very same shared blocks; equal contents are not
  // enough.
  if (twin.program_.block() != owner.program_.block()) return false;
  if (twin.resources_.identity.block() != owner.resources_.identity.block()) return false;
  // Comparing bits lets a NaN rate match itself, which == would refuse.
  if (std::bit_cast<std::uint32_t>(twin.sample_rate_) != std::bit_cast<std::uint32_t>(owner.sample_rate_)) return false;
  if (!same_shape(twin.parameter_values_, owner.parameter_values_)) return false;
  if (!same_shape(twin.effective_values_, owner.effective_values_)) return false;
  copy_values(twin.parameter_values_, owner.parameter_values_);
  copy_values(twin.effective_values_, owner.effective_values_);
  twin.controls_ = owner.controls_;
  twin.transport_ = owner.transport_;
  twin.envelope_settings_ = owner.envelope_settings_;
  twin.macros_ = owner.macros_;
  return true;
}

std::optional<dsp::SynthesisStorageError> ModularInstrument::admit_staged_storage() {
  if (staged_) return std::nullopt;
  auto recipe = StorageRecipe::build(*program_, voice_count_, false, sample_rate_);
  if (!recipe) sync::fatal("an existing instrument retains its validated layout");
  const StoragePlan* plan = &recipe->plan;
  std::optional<dsp::SynthesisReservation> paid;
  // An instrument from the plain path has no reservation, so its staged storage is built without
  // being charged.
  if (reservation_) {
    if (const std::optional<dsp::SynthesisMemoryBudget> budget = dsp::SynthesisMemoryBudget::of(*reservation_)) {
      auto reserved = budget->reserve(plan->staged.bytes, plan->staged.allocations);
      if (!reserved) return reserved.error();
      paid = std::move(*reserved);
    }
  }
  allocate_staged_storage(*recipe);
  // Kept apart from reservation_: a later mapping installation exchanges credit with each
  // separately, whereas storage staged at build time is covered by the single grand total.
  staged_reservation_ = std::move(paid);
  return std::nullopt;
}

void ModularInstrument::allocate_staged_storage(const StorageRecipe& recipe) {
  if (staged_) return;
  // The twin is complete before staged_ is set, so the record never refers to a half-built one.
  ModularInstrument twin = cold_twin(*this, recipe);
  staged_ = std::make_unique<StagedStorage>(std::move(twin), transport_);
}

}  // namespace corvina::synth
