// Mapping continuations of a playing modular instrument: the preflight,
// which only checks and names the first failing check by its code, and the
// installation, which cannot fail on a preflighted continuation: it swaps
// owned overlays and program handles, exchanges reservations, applies the
// authored updates and republishes what changed. Audio thread; no alloc, no
// lock.
#include <bit>
#include <cmath>
#include <utility>

#include "sync/fatal.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/modular/host/mapping_continuation.hpp"
#include "synth/modular/host/staged_storage.hpp"
#include "synth/modular/laws/control_law.hpp"

namespace corvina::synth {

namespace {

using Kind = MappingContinuationError::Kind;

// Bitwise equality: a NaN equals the same NaN, while 0.0 and -0.0 differ.
bool same_bits(float a, float b) noexcept { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }
bool same_bits(double a, double b) noexcept {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Tests identity, not contents: an absent optional, an empty handle and a handle to another block
// all give false.
bool is(const std::optional<SharedProgram>& handle, const void* block) noexcept {
  return handle && *handle && handle->block() == block;
}

// A node's modulation storage fits its record's layout: none for no (or an
// empty) plan, an overlay built to the plan otherwise.
bool overlay_fits(const ModulationOverlay* overlay, const std::optional<ModulationPlan>& plan) noexcept {
  // A missing plan and a plan with nothing in it are treated alike: both require a null overlay.
  // An overlay against an empty plan fails, as does a null one against a plan with entries.
  const bool empty = !plan || plan->empty();
  if (!overlay) return empty;
  return !empty && overlay->matches_plan(*plan);
}

// The affected nodes, entry by entry: the voice's overlay against the
// installed program, the prepared one against the mapping's program. True at
// the first entry that does not fit.
bool find_mismatch(const ModularVoice& voice, const ModularProgram& installed, const ModularProgram& mapped,
                   std::span<const std::uint64_t> nodes, const PreparedVoiceMapping& mapping) noexcept {
  // k counts affected nodes and n is the node's index in the graph. With affected nodes 2 and 5,
  // the second pass compares the voice's overlay of node 5 with prepared overlay 1.
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    const std::uint64_t n = nodes[k];
    if (n >= voice.graph().nodes.size()) return true;
    // A node the voice has but a program lacks is fatal, not a mismatch: bank_accepts has already
    // matched the node counts of the voice, the source and the target.
    if (n >= installed.nodes.size() || n >= mapped.nodes.size()) sync::fatal("index out of bounds: mapping node record");
    if (!overlay_fits(voice.node_overlay(n), installed.nodes[n].modulation)) return true;
    if (k >= mapping.overlays.size() || !overlay_fits(mapping.overlays[k].get(), mapped.nodes[n].modulation)) return true;
  }
  return false;
}

// Both ends are inclusive; NaN and infinities fail whatever the bounds.
bool within(double v, double lo, double hi) noexcept { return std::isfinite(v) && v >= lo && v <= hi; }

// An authored update the target program accepts as it is: a parameter it
// resolves with a finite value inside the descriptor's range, or a macro it
// has with a finite value in 0..1; binary64 values only for binary64 storage.
bool valid_update(const ModularUpdate& update, const ModularProgram& target) noexcept {
  // Checks against the target's catalogue, not the playing program's, because the updates are
  // applied after the program handles are swapped. A key that does not resolve or a column past
  // the catalogue refuses the update.
  const auto parameter_in_range = [&](double v) {
    const auto resolved = target.resolve_parameter(update.key);
    if (!resolved) return false;
    const auto catalog = target.nodes[resolved->first].kind.parameter_catalog();
    if (resolved->second >= catalog.size()) return false;
    const ParameterSpec& spec = catalog[resolved->second];
    return within(v, spec.min, spec.max);
  };
  const auto has_macro = [&] {
    for (const ProgramMacro& m : target.macros)
      if (m.identity == update.macro) return true;
    return false;
  };
  switch (static_cast<ModularUpdateKind>(update.kind)) {
    case ModularUpdateKind::Parameter32:
      // A binary32 value is widened to double for the range check and is accepted whatever the
      // target's precision; the binary64 kinds below also need binary64 storage.
      return parameter_in_range(update.value32);
    case ModularUpdateKind::Parameter64:
      return target.parameter_precision == GraphPrecision::Binary64 && parameter_in_range(update.value64);
    case ModularUpdateKind::Macro32:
      return within(update.value32, 0.0, 1.0) && has_macro();
    case ModularUpdateKind::Macro64:
      return target.macro_precision == GraphPrecision::Binary64 && within(update.value64, 0.0, 1.0) && has_macro();
    // The kind is cast from a stored number, so values outside the enumeration end up here and are
    // refused.
    default:
      return false;
  }
}

// Scales bytes and allocations together: 1000 bytes in 3 allocations times 2 gives 2000 bytes in
// 6. An overflow in either gives nothing, so no wrapped amount reaches a transfer.
std::optional<dsp::StorageSize> times(const dsp::StorageSize& amount, std::uint64_t n) noexcept {
  dsp::StorageSize out;
  if (__builtin_mul_overflow(amount.bytes, n, &out.bytes) ||
      __builtin_mul_overflow(amount.allocations, n, &out.allocations))
    return std::nullopt;
  return out;
}

// A transfer's feasibility as the continuation's error, or none.
std::optional<MappingContinuationError> transfer_refusal(const dsp::SynthesisReservation& from,
                                                         const dsp::SynthesisReservation& to,
                                                         const dsp::StorageSize& amount) noexcept {
  // Code 2 means the transfer can be made; other codes are passed on as the layout error with the
  // same number.
  const std::uint8_t checked = from.can_transfer_to(to, amount.bytes, amount.allocations);
  if (checked == 2) return std::nullopt;
  return MappingContinuationError::of_layout(static_cast<dsp::StorageLayoutError>(checked));
}

void transfer(dsp::SynthesisReservation& from, dsp::SynthesisReservation& to, const dsp::StorageSize& amount,
              const char* text) noexcept {
  // For use after the preflight has found the transfer feasible, hence a refusal here is fatal.
  if (!from.transfer_to(to, amount.bytes, amount.allocations)) sync::fatal(text);
}

dsp::StorageSize unwrap(std::optional<dsp::StorageSize> amount) noexcept {
  if (!amount) sync::fatal("called `Result::unwrap()` on an `Err` value");
  return *amount;
}

}  // namespace

bool ModularInstrument::bank_accepts(const MappingContinuation& c, std::size_t bank) const noexcept {
  const std::uint64_t per_bank = c.mappings_per_bank;
  std::uint64_t first = 0, end = 0;
  // Bank b owns the mappings from b × per_bank up to the next multiple: with 8 voices, bank 0 has
  // 0 to 7 and bank 1 has 8 to 15. mapping_refusal checks the total count first, so a bad range
  // here is a caller's error and fatal.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(bank), per_bank, &first) ||
      __builtin_add_overflow(first, per_bank, &end) || end > c.voice_mappings.size())
    sync::fatal("range end index out of range for slice");
  // The target handle is tested here before it is dereferenced below; mapping_refusal later
  // dereferences it again on the strength of this check.
  if (!is(c.source_program, program_.block()) || !c.target_program || !*c.target_program) return false;
  const ModularProgram& target = **c.target_program;
  if (bank >= c.program_handles.size() || !is(c.program_handles[bank], c.target_program->block())) return false;
  if (!same_bits(sample_rate_, c.sample_rate) || voice_count_ != per_bank) return false;
  // The matrices stay in place across the installation, so their row lengths must already suit the
  // target program.
  const auto rows_fit = [&](const ParameterMatrix& m) {
    if (m.rows.size() != target.nodes.size()) return false;
    for (std::size_t i = 0; i < m.rows.size(); ++i)
      if (m.rows[i].size() != target.nodes[i].values.size()) return false;
    return true;
  };
  if (!rows_fit(parameter_values_) || !rows_fit(effective_values_)) return false;

  const ModularProgram& source = *program_;
  const float rate = storage_plan::normalised_output_rate(c.sample_rate);
  // Voices run at the graph rate: a 48000 Hz output with an oversampling factor of 2 must show
  // 96000 here, bit for bit.
  const float graph_rate = rate * static_cast<float>(source.oversampling_factor());
  const void* bundle = resources_.identity.block();
  // The voice at position i is paired with mapping first + i, the same order install_bank follows.
  // The node count is compared before find_mismatch runs, since that function treats a node
  // outside either program as fatal.
  return voices_->mapping_layout_matches(per_bank, [&](const ModularVoice& voice, std::size_t i) {
    const PreparedVoiceMapping& mapping = c.voice_mappings[first + i];
    const ModularVoice::Layout layout = voice.layout();
    return layout.program == program_.block() && layout.resources == bundle &&
           layout.sample_rate_bits == std::bit_cast<std::uint32_t>(rate) &&
           same_bits(voice.graph().graph_rate, graph_rate) && layout.nodes == source.nodes.size() &&
           is(mapping.program, c.target_program->block()) && mapping.count == c.affected_nodes.size() &&
           !find_mismatch(voice, source, target, c.affected_nodes, mapping);
  });
}

std::optional<MappingContinuationError> ModularInstrument::mapping_refusal(const MappingContinuation& c) const noexcept {
  const auto refuse = [](Kind k) { return std::optional(MappingContinuationError::of(k)); };
  // 7: another source, or a continuation prepared for another state.
  if (c.consumed || (staged_ != nullptr) != c.staged) return refuse(Kind::WrongSource);
  const std::uint64_t banks = staged_ ? 2 : 1;
  std::uint64_t mappings = 0;
  // One mapping per voice and bank: 8 voices with a twin need exactly 16. This must pass before
  // bank_accepts, which is fatal on a range beyond the mappings.
  if (__builtin_mul_overflow(banks, c.mappings_per_bank, &mappings) || mappings != c.voice_mappings.size())
    return refuse(Kind::WrongSource);
  if (!bank_accepts(c, 0)) return refuse(Kind::WrongSource);
  // 8: a twin in the middle of a frame, or one that does not follow.
  if (staged_) {
    const ModularInstrument& twin = staged_->twin;
    // An attempted or pending frame still relies on the twin's saved voices, so its overlays may
    // not be swapped until that frame is settled.
    if (staged_->attempted || staged_->pending || twin.resources_.identity.block() != resources_.identity.block() ||
        !twin.bank_accepts(c, 1))
      return refuse(Kind::IncompatibleRuntime);
  }
  // 9: authored updates and the effective change the target accepts.
  const ModularProgram& target = **c.target_program;
  for (const ModularUpdate& update : c.control_updates)
    if (!valid_update(update, target)) return refuse(Kind::InvalidControls);
  if (c.effective_change) {
    const EffectiveState current = current_effective_state();
    // The merge takes the state at this moment as its middle argument, so edits made since the
    // continuation was prepared take part in it.
    const EffectiveState merged = EffectiveState::merge(c.effective_change->base, current, c.effective_change->next);
    // A voice configuration must be present after the merge exactly when the bank is monophonic
    // and the current state has one; the change can neither add nor drop it.
    const bool mono = voices_->is_mono() && current.voice_configuration.present();
    // The state is applied under the target program, so both programs must
    // share the reference it names.
    if (!merged.validate() || !same_bits(merged.default_reference_hz, program_->keys.default_reference_hz) ||
        !same_bits(merged.default_reference_hz, target.keys.default_reference_hz) ||
        merged.voice_configuration.present() != mono)
      return refuse(Kind::InvalidControls);
  }
  // 8 and 0: the storage exchange.
  const bool any_claim = c.mapping_claim || c.retired_claim || c.staged_retired_claim || c.spare_claim;
  // Without a reservation there is nothing to exchange, so a claim or a staged reservation on its
  // own shows that the two sides do not belong together.
  if (!reservation_) {
    if (any_claim || staged_reservation_) return refuse(Kind::IncompatibleRuntime);
    return std::nullopt;
  }
  const void* budget = reservation_->budget_identity();
  // All four claims must be present and hold the budget of this instrument's reservation, because
  // credit moves only between reservations of the same budget here.
  for (const auto* claim : {&c.mapping_claim, &c.retired_claim, &c.staged_retired_claim, &c.spare_claim})
    if (!*claim || !(*claim)->holds_budget() || (*claim)->budget_identity() != budget)
      return refuse(Kind::IncompatibleRuntime);
  // The retired claims have to start empty, so that after the exchange they hold exactly what the
  // old overlays cost.
  if (c.retired_claim->size() != dsp::StorageSize{} || c.staged_retired_claim->size() != dsp::StorageSize{})
    return refuse(Kind::IncompatibleRuntime);
  const std::uint64_t claimed_banks = c.staged ? 2 : 1;
  const std::optional<dsp::StorageSize> claimed = times(c.new_amount, claimed_banks);
  if (!claimed) return MappingContinuationError::of_layout(dsp::StorageLayoutError::CapacityOverflow);
  // The claim must match exactly, not merely suffice: 500 bytes of new storage per bank with a
  // twin requires a claim of 1000, which the installation uses up.
  if (c.mapping_claim->size() != *claimed) return refuse(Kind::IncompatibleRuntime);
  // A separate staged reservation exists when staging was admitted after building. Each bank then
  // pays from its own reservation, one live_amount out and one new_amount in.
  if (staged_reservation_) {
    if (staged_reservation_->budget_identity() != budget || !c.staged) return refuse(Kind::IncompatibleRuntime);
    if (auto e = transfer_refusal(*reservation_, *c.retired_claim, c.live_amount)) return e;
    if (auto e = transfer_refusal(*staged_reservation_, *c.staged_retired_claim, c.live_amount)) return e;
    if (auto e = transfer_refusal(*c.mapping_claim, *reservation_, c.new_amount)) return e;
    return transfer_refusal(*c.mapping_claim, *staged_reservation_, c.new_amount);
  }
  // Here one reservation covers every bank, so the old amount is multiplied: 300 bytes per bank
  // become 600 with a twin.
  const std::optional<dsp::StorageSize> retired = times(c.live_amount, claimed_banks);
  if (!retired) return MappingContinuationError::of_layout(dsp::StorageLayoutError::CapacityOverflow);
  if (auto e = transfer_refusal(*reservation_, *c.retired_claim, *retired)) return e;
  return transfer_refusal(*c.mapping_claim, *reservation_, c.mapping_claim->size());
}

std::expected<void, MappingContinuationError> ModularInstrument::preflight_mapping(const MappingContinuation& c) {
  if (auto refusal = mapping_refusal(c)) return std::unexpected(*refusal);
  return {};
}

void ModularInstrument::install_bank(MappingContinuation& c, std::size_t bank) noexcept {
  const std::size_t first = bank * c.mappings_per_bank;
  std::size_t next = first;
  const std::size_t end = first + c.mappings_per_bank;
  // Relies on for_each_voice visiting voices in the order bank_accepts checked them, since
  // mappings are handed out by running position.
  voices_->for_each_voice([&](ModularVoice& voice) {
    if (next >= end || next >= c.voice_mappings.size()) sync::fatal("preflighted mapping voice");
    voice.install_mapping(c.voice_mappings[next++], c.affected_nodes);
  });
  std::optional<SharedProgram>& handle = c.program_handles[bank];
  if (!handle || !*handle) sync::fatal("preflighted mapping host");
  // The swap leaves the outgoing program in the continuation, so the old handle is not released
  // during the installation.
  std::swap(program_, *handle);
}

std::expected<void, MappingContinuationError> ModularInstrument::install_mapping(MappingContinuation& c) {
  // The preflight runs again because notes, updates or a frame in progress may have changed the
  // instrument since the caller's own preflight. This is the last point at which a refusal can be
  // returned.
  if (auto refusal = mapping_refusal(c)) return std::unexpected(*refusal);
  std::optional<EffectiveState> merged;
  if (c.effective_change)
    merged = EffectiveState::merge(c.effective_change->base, current_effective_state(), c.effective_change->next);
  if (c.mappings_per_bank > c.voice_mappings.size()) sync::fatal("mid > len");

  install_bank(c, 0);
  // The twin changes together with its owner; otherwise a failed frame would be restored from
  // voices built for the old program.
  if (staged_) staged_->twin.install_bank(c, 1);

  if (reservation_) {
    if (!c.mapping_claim) sync::fatal("preflighted mapping claim");
    if (!c.retired_claim) sync::fatal("preflighted retired claim");
    if (staged_reservation_) {
      if (!c.staged_retired_claim) sync::fatal("preflighted staged credit");
      // Old credit leaves before new credit arrives. With 300 bytes live and 500 new per bank,
      // each retired claim ends at 300, each reservation grows by 200 and the mapping claim falls
      // from 1000 to 0.
      transfer(*reservation_, *c.retired_claim, c.live_amount, "preflighted live credit");
      transfer(*staged_reservation_, *c.staged_retired_claim, c.live_amount, "preflighted staged credit");
      transfer(*c.mapping_claim, *reservation_, c.new_amount, "preflighted new live credit");
      transfer(*c.mapping_claim, *staged_reservation_, c.new_amount, "preflighted new staged credit");
    } else {
      // Must use the same multiplier as the preflight, which proved that this product does not
      // overflow.
      const dsp::StorageSize retired = unwrap(times(c.live_amount, c.staged ? 2 : 1));
      transfer(*reservation_, *c.retired_claim, retired, "preflighted aggregate credit");
      transfer(*c.mapping_claim, *reservation_, c.mapping_claim->size(), "preflighted incoming credit");
    }
  }

  // Runs after install_bank, since the preflight validated these updates against the target, which
  // program_ now refers to.
  for (const ModularUpdate& update : c.control_updates)
    if (!apply_update(update)) sync::fatal("preflighted mapping control");
  // Applied after the individual updates, so where both touch the same setting the merged state
  // has the last word.
  if (merged && !apply_effective_state(*merged)) sync::fatal("preflighted mapping global delta");

  // The new program's control law may turn unchanged authored values into
  // new effective ones; only those reach the voices.
  for (std::uint32_t row = 0; row < parameter_values_.rows.size(); ++row)
    for (std::uint32_t column = 0; column < parameter_values_.rows[row].size(); ++column)
      republish_parameter(row, column);
  // A failure that repeats after an install is a new one.
  note_change();
  // Set once everything has succeeded; from here mapping_refusal rejects this continuation as a
  // wrong source.
  c.consumed = true;
  return {};
}

}  // namespace corvina::synth
