/*
 * Builds one MPE receiver per configured input and keeps its zone record in the telemetry up to
 * date. Construction runs in a fixed order: the zones are checked, their storage is counted, the
 * budget is reserved, and then the receivers and records are built, so a refusal leaves nothing
 * behind. Slots and records share the input number as index and have the same length, which the
 * message path relies on. Each message or reset goes to its receiver, whose status is then copied
 * into the record.
 */
#include "synth/mpe/midi_input_host.hpp"

#include <array>

#include "sync/fatal.hpp"

namespace corvina::synth {

namespace midi_input_host {

std::expected<void, MpeConfigError> check_zones(std::span<const MpeZoneSpec> zones, std::size_t track_count,
                                                const std::function<bool(std::size_t)>& fit) {
  using K = MpeConfigError::Kind;
  // Inputs are marked by number, so the range test has to come before this array is indexed.
  std::array<bool, 16> inputs{};
  std::vector<bool> used(track_count, false);
  for (const MpeZoneSpec& z : zones) {
    if (z.input > 15) return std::unexpected(MpeConfigError{K::Input, z.input});
    if (inputs[z.input]) return std::unexpected(MpeConfigError{K::RepeatedInput, z.input});
    inputs[z.input] = true;
    for (const std::uint8_t t : {z.lower_track, z.upper_track}) {
      // The range test comes first because both the capability callback and the used-track table
      // are indexed by the track number.
      if (t >= track_count || !fit(t)) return std::unexpected(MpeConfigError{K::UnfitTrack, z.input, t});
      // One zone naming the same track as lower and upper also ends here, since the lower track is
      // marked before the upper is tested. The error carries the track, not the input.
      if (used[t]) return std::unexpected(MpeConfigError{K::SharedTrack, t});
      used[t] = true;
    }
  }
  return {};
}

namespace {

bool add(std::uint64_t& total, std::uint64_t amount) noexcept {
  return !__builtin_add_overflow(total, amount, &total);
}
// False when the product or the sum overflows. The total is then not usable, so callers must give
// up on the whole plan.
bool add_product(std::uint64_t& total, std::uint64_t count, std::uint64_t each) noexcept {
  std::uint64_t product = 0;
  return !__builtin_mul_overflow(count, each, &product) && add(total, product);
}

}  // namespace

std::expected<StoragePlan, MpeHostError> plan_storage(std::span<const MpeZoneSpec> zones) {
  using K = MpeConfigError::Kind;
  std::array<bool, 16> inputs{};
  std::array<bool, 256> tracks{};
  StoragePlan plan;
  for (const MpeZoneSpec& z : zones) {
    if (z.input > 15) return std::unexpected(MpeConfigError{K::Input, z.input});
    if (inputs[z.input]) return std::unexpected(MpeConfigError{K::RepeatedInput, z.input});
    inputs[z.input] = true;
    for (const std::uint8_t t : {z.lower_track, z.upper_track}) {
      if (tracks[t]) return std::unexpected(MpeConfigError{K::SharedTrack, t});
      tracks[t] = true;
    }
    // The table reaches up to the highest input, not the zone count: inputs 0 and 3 need four
    // slots, two of them empty.
    plan.slots = std::max<std::size_t>(plan.slots, std::size_t{z.input} + 1);
  }
  const std::uint64_t n = zones.size();
  std::uint64_t bytes = 0;
  std::uint64_t records = 0;
  const bool fits = add_product(bytes, n, sizeof(MpeReceiver) + kMpeHistoryCells * sizeof(std::uint64_t)) &&
                    add_product(bytes, plan.slots, sizeof(std::unique_ptr<MpeReceiver>)) &&
                    add_product(records, plan.slots, sizeof(MpeZoneRecord)) && add(bytes, records);
  if (!fits) return std::unexpected(ResourceAdmissionError::from_layout(dsp::StorageLayoutError::CapacityOverflow));
  // Each zone takes two allocations, receiver and history, and the slot and record tables one
  // each. Two zones make 2 × 2 + 2 = 6, while no zones make 0.
  const std::uint64_t table_allocations = plan.slots != 0 ? 2 : 0;
  plan.total = {bytes, n * 2 + table_allocations};
  plan.records = {records, plan.slots != 0 ? 1u : 0u};
  return plan;
}

}  // namespace midi_input_host

std::expected<MidiInputHost, MpeHostError> MidiInputHost::make(std::span<const MpeZoneSpec> zones,
                                                               const dsp::SynthesisMemoryBudget* budget,
                                                               EngineTelemetry& telemetry) {
  const auto fit = [&telemetry](std::size_t t) {
    return telemetry.tracks[t].independent_notes && telemetry.tracks[t].global_expression;
  };
  if (auto checked = midi_input_host::check_zones(zones, telemetry.tracks.size(), fit); !checked)
    return std::unexpected(checked.error());
  auto plan = midi_input_host::plan_storage(zones);
  if (!plan) return std::unexpected(plan.error());

  dsp::SynthesisReservation reservation;
  dsp::SynthesisReservation records_share;
  if (budget && !zones.empty()) {
    auto reserved = budget->reserve(plan->total.bytes, plan->total.allocations);
    if (!reserved) return std::unexpected(ResourceAdmissionError::from_storage(reserved.error()));
    // The records end up in the telemetry and the receivers in the host, so the reservation is
    // split to let each owner hold the share for its own memory.
    auto split = reserved->split_off(plan->records.bytes, plan->records.allocations);
    if (!split) sync::fatal("the zone records are part of the input host's reservation");
    reservation = std::move(*reserved);
    records_share = std::move(*split);
  }

  MidiInputHost host;
  host.slots_.resize(plan->slots);
  // The table is made at its final size and later moved as a whole, because records with atomic
  // fields cannot be moved one by one.
  std::vector<MpeZoneRecord> records(plan->slots);
  for (const MpeZoneSpec& z : zones) {
    host.slots_[z.input] = std::make_unique<MpeReceiver>(z, std::vector<std::uint64_t>(kMpeHistoryCells, 0));
    MpeZoneRecord& record = records[z.input];
    record.spec = z;
    record.active.store(1, std::memory_order_relaxed);
    publish(*host.slots_[z.input], record);
  }
  host.reservation_ = std::move(reservation);
  telemetry.mpe_zones = std::move(records);
  telemetry.mpe_zone_reservation = std::move(records_share);
  return host;
}

// Relaxed stores let a reader on another thread load each field without a lock, but it may see
// fields from two different updates. The four ranges are lower member, upper member, lower master,
// upper master.
void MidiInputHost::publish(const MpeReceiver& receiver, MpeZoneRecord& record) noexcept {
  const MpeInputStatus s = receiver.status();
  record.refused_note_ons.store(s.refused_note_ons, std::memory_order_relaxed);
  record.unmatched_note_offs.store(s.unmatched_note_offs, std::memory_order_relaxed);
  record.lower_members.store(s.lower_members, std::memory_order_relaxed);
  record.upper_members.store(s.upper_members, std::memory_order_relaxed);
  record.ranges[0].store(s.member_ranges[0], std::memory_order_relaxed);
  record.ranges[1].store(s.member_ranges[1], std::memory_order_relaxed);
  record.ranges[2].store(s.master_ranges[0], std::memory_order_relaxed);
  record.ranges[3].store(s.master_ranges[1], std::memory_order_relaxed);
  record.active_routes.store(s.active_routes, std::memory_order_relaxed);
  record.reset.store(s.reset, std::memory_order_relaxed);
}

void MidiInputHost::handle_message(std::uint8_t input, std::uint32_t message, MpeTrackSink& sink,
                                   EngineTelemetry& telemetry) noexcept {
  // This test also covers the record index below, provided the telemetry is the one the host was
  // made with.
  if (input >= slots_.size() || !slots_[input]) return;
  slots_[input]->handle_message(message, sink);
  publish(*slots_[input], telemetry.mpe_zones[input]);
}

void MidiInputHost::reset(std::uint8_t input, MpeTrackSink& sink, EngineTelemetry& telemetry) noexcept {
  if (input >= slots_.size() || !slots_[input]) return;
  slots_[input]->reset(sink);
  publish(*slots_[input], telemetry.mpe_zones[input]);
}

}  // namespace corvina::synth
