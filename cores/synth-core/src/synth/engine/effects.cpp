// The engine's effects: installation at cold construction, the insert-chain
// render, effect commands, control batches and the hand-off.
#include "synth/engine/effects.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sync/fatal.hpp"
#include "sync/text.hpp"
#include "synth/engine/engine.hpp"
#include "synth/engine/track_source.hpp"

namespace corvina::synth {
namespace {

using fx::EffectGraphError;
using fx::EffectGraphErrorKind;

// Serves both as the overflow bound for storage sums and as the last generation number, after
// which no hand-off is accepted.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Both sums are tested before either is changed, so a false result leaves total as it was. The
// test subtracts from the maximum because adding first could wrap: with total.bytes at kMax - 10,
// 10 more bytes pass and 11 are refused.
bool add(dsp::StorageSize& total, std::uint64_t bytes, std::uint64_t allocations) noexcept {
  if (bytes > kMax - total.bytes || allocations > kMax - total.allocations) return false;
  total.bytes += bytes;
  total.allocations += allocations;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- rack and plan

std::unique_ptr<EffectRack> make_effect_rack(fx::EffectRuntime master, std::uint64_t history_bytes) {
  auto rack = std::make_unique<EffectRack>();
  rack->master = std::move(master);
  // The insert scratch gets its full size here so that render_track_inserts can take subspans of
  // it without allocating while audio runs.
  rack->insert_left.assign(kEffectScratchFrames, 0.0f);
  rack->insert_right.assign(kEffectScratchFrames, 0.0f);
  rack->history_bytes = history_bytes;
  return rack;
}

// Validates the set, prepares each graph and adds up the storage that the installation will need,
// without touching an engine. The first failing bus ends the work and its error is returned.
std::expected<EffectPlan, EffectGraphError> EffectPlan::prepare(const fx::EffectBusSet& set, std::size_t track_count,
                                                                float sample_rate) {
  if (auto ok = set.validate(track_count); !ok) return std::unexpected(ok.error());
  EffectPlan plan;
  // An empty set gives a plan with no buses and no storage, which install_master_effects takes as
  // a reason to leave the engine without a rack.
  if (set.buses.empty()) return plan;
  // The three allocations are the rack object and its two scratch vectors. With 4-byte floats the
  // vectors take 2 * 256 * 4 = 2048 bytes on top of the rack.
  plan.storage = {sizeof(EffectRack) + 2 * kEffectScratchFrames * sizeof(float), 3};
  plan.scratch_frames = kEffectScratchFrames;
  plan.scratch_bytes = kEffectScratchFrames * sizeof(float);
  plan.buses.reserve(set.buses.size());
  for (const fx::EffectBus& bus : set.buses) {
    auto prepared = fx::EffectRuntime::prepare(bus.graph, sample_rate);
    if (!prepared) return std::unexpected(prepared.error());
    // Comparing against what remains of the limit avoids a sum that could wrap. The subtraction
    // cannot go below zero, because history_bytes grows only after this test has passed.
    if (prepared->history_bytes > fx::kBusSetHistoryLimit - plan.history_bytes) {
      return std::unexpected(EffectGraphError::of(EffectGraphErrorKind::LimitExceeded));
    }
    plan.history_bytes += prepared->history_bytes;
    bool fits = add(plan.storage, prepared->footprint.bytes, prepared->footprint.allocations);
    // An insert runtime becomes a heap object of its own, which costs one more allocation. The
    // master runtime is stored by value inside the rack, whose size is already counted.
    if (!bus.bus.master) fits = fits && add(plan.storage, sizeof(fx::EffectRuntime), 1);
    if (!fits) return std::unexpected(EffectGraphError::of_layout(dsp::StorageLayoutError::CapacityOverflow));
    plan.buses.push_back({bus.bus, std::move(*prepared)});
  }
  return plan;
}

std::expected<SynthEngine, EffectGraphError> SynthEngine::install_master_effects(SynthEngine engine,
                                                                                 const fx::EffectBusSet& buses) {
  // The effects may be installed once, on an engine that has not rendered. The test runs before
  // and after the plan is prepared, so the engine is modified only if it still holds.
  const auto once = [&engine]() -> std::optional<EffectGraphError> {
    if (engine.has_rendered_ || engine.master_effects_) {
      return EffectGraphError::invalid("effects must be installed once during cold construction");
    }
    return std::nullopt;
  };
  if (auto e = once()) return std::unexpected(*e);
  auto plan = EffectPlan::prepare(buses, engine.tracks_.size(), engine.sample_rate_);
  if (!plan) return std::unexpected(plan.error());
  if (auto e = once()) return std::unexpected(*e);
  if (plan->buses.empty()) return engine;

  // Without a resource budget the reservation merely carries the planned size. With one, the
  // storage is reserved before any runtime is instantiated, so a refusal costs no construction.
  dsp::SynthesisReservation reservation = dsp::SynthesisReservation::unaccounted(plan->storage);
  if (engine.resource_budget_) {
    auto reserved = engine.resource_budget_->reserve(plan->storage.bytes, plan->storage.allocations);
    if (!reserved) {
      EffectGraphError e = EffectGraphError::of(EffectGraphErrorKind::Storage);
      e.storage = reserved.error();
      return std::unexpected(e);
    }
    reservation = std::move(*reserved);
  }
  // Stays default-constructed when the set holds only track inserts. Code that uses the master
  // therefore tests empty() as well as the rack pointer.
  fx::EffectRuntime master;
  for (PreparedEffectBus& bus : plan->buses) {
    fx::EffectRuntime runtime = fx::EffectRuntime::instantiate(std::move(bus.prepared));
    if (bus.target.master) {
      master = std::move(runtime);
      continue;
    }
    sync::ensure(bus.target.track < engine.tracks_.size(), "validated effect track within the track count");
    engine.tracks_[bus.target.track].insert_effects = std::make_unique<fx::EffectRuntime>(std::move(runtime));
  }
  // The rack is created even for a set without a master bus, because every track insert renders
  // through its scratch pair.
  engine.master_effects_ = make_effect_rack(std::move(master), plan->history_bytes);
  // The engine keeps the reservation as long as the effects it pays for; EffectHandoff::adopt
  // later swaps the two together.
  engine.effect_reservation_ = std::move(reservation);
  return engine;
}

// ---------------------------------------------------------------- rendering

void SynthEngine::render_track_inserts(TrackSlot& track, StereoView scratch, StereoView mix) {
  // A track without an insert adds its source and its old tails straight into the mix and needs no
  // scratch from the rack.
  if (!track.insert_effects) {
    render_source_staged(*track.instrument, track.alignment.kind() == AlignmentDelay::Kind::None ? nullptr : &track.alignment, track.level, scratch,
                  mix);
    render_old_tails(track, scratch, mix);
    return;
  }
  if (!master_effects_) sync::fatal("track effect construction reserves stereo scratch");
  const std::size_t n = mix.left.size();
  EffectRack& rack = *master_effects_;
  // The scratch was sized at construction and must not grow during rendering, so a segment longer
  // than it is fatal instead of being resized.
  if (rack.insert_left.size() < n || rack.insert_right.size() < n || mix.right.size() < n) {
    sync::fatal("track effect scratch holds the segment");
  }
  // The insert must process this track alone, so the track is gathered in a cleared private buffer
  // first. Rendering into mix would run the tracks already summed there through this track's
  // effect.
  const StereoView insert{std::span(rack.insert_left).first(n), std::span(rack.insert_right).first(n)};
  std::fill(insert.left.begin(), insert.left.end(), 0.0f);
  std::fill(insert.right.begin(), insert.right.end(), 0.0f);
  render_source_staged(*track.instrument, track.alignment.kind() == AlignmentDelay::Kind::None ? nullptr : &track.alignment, track.level, scratch,
                insert);
  // Replaced instruments that still sound join before the effect runs, so their tails pass through
  // the same insert as the current instrument.
  render_old_tails(track, scratch, insert);
  if (!track.insert_effects->process_block(insert.left, insert.right)) sync::fatal("equal preallocated effect channels");
  for (std::size_t i = 0; i < n; ++i) {
    mix.left[i] += insert.left[i];
    mix.right[i] += insert.right[i];
  }
}

// Finds the runtime that a parameter or reset command addresses and acts on it at once. The
// on_track flag sits in a different payload for each kind, so the kind has to be read first.
void SynthEngine::apply_effect_command(const EngineCommand& command) {
  const bool on_track = command.kind == static_cast<std::uint32_t>(EngineCommandKind::EffectParameter)
                            ? command.effect_parameter.on_track
                            : command.effect_reset.on_track;
  fx::EffectRuntime* target = nullptr;
  if (on_track) {
    if (command.track < tracks_.size()) target = tracks_[command.track].insert_effects.get();
  } else if (master_effects_ && !master_effects_->master.empty()) {
    target = &master_effects_->master;
  }
  // A track out of range, a track without an insert and an absent or empty master all end here,
  // and the command has no effect.
  if (!target) return;
  if (command.kind == static_cast<std::uint32_t>(EngineCommandKind::EffectReset)) {
    target->reset();
    return;
  }
  const auto& p = command.effect_parameter;
  // The range is checked on the raw integer before the cast, so no value outside the known
  // identifiers is passed on as an EffectParameterId.
  if (p.parameter >= fx::kEffectParameterIdCount) return;
  (void)target->set_parameter(p.node, static_cast<fx::EffectParameterId>(p.parameter), p.value);
}

// ---------------------------------------------------------------- hand-off

std::expected<SynthEngine, EngineBuildError> SynthEngine::enable_effect_handoff(SynthEngine engine,
                                                                                std::uint64_t capacity) {
  // Refused once rendering has begun or a mailbox exists, so take_effect_handoff sees the same
  // mailbox and identity throughout the engine's rendering life.
  if (engine.has_rendered_ || engine.handoff_mailbox_) {
    EngineBuildError e;
    e.kind = EngineBuildError::Kind::EffectBus;
    e.message = "effect handoff must be enabled before rendering";
    return std::unexpected(e);
  }
  engine.handoff_mailbox_ = sync::LeaseMailbox<EffectHandoff>::create(capacity);
  // The shared pointer itself serves as proof of origin: hand-offs and control batches must hold
  // this very object, and an identity with equal contents is still refused.
  auto identity = std::make_shared<EffectHandoffIdentity>();
  identity->track_count = engine.tracks_.size();
  identity->budget = engine.resource_budget_;
  identity->sample_rate = engine.sample_rate_;
  engine.handoff_identity_ = std::move(identity);
  engine.handoff_taken_ = 0;
  return engine;
}

// Decides whether a hand-off may be adopted and returns the generation it will get, changing
// nothing. At generation 4 an accepted hand-off yields 5.
std::expected<std::uint64_t, EffectHandoffRefusal> EffectHandoff::check(const SynthEngine& engine,
                                                                        const EffectHandoff& handoff) noexcept {
  if (!engine.handoff_identity_ || handoff.identity != engine.handoff_identity_) {
    return std::unexpected(EffectHandoffRefusal::WrongEngine);
  }
  const std::uint64_t generation = engine.handoff_identity_->generation.load(std::memory_order_relaxed);
  // Stopping at the maximum keeps the increment below from wrapping to 0, which would make an old
  // generation look current again.
  if (generation == kMax) return std::unexpected(EffectHandoffRefusal::Exhausted);
  const EffectRack* current = engine.master_effects_.get();
  // Layouts matter only where state will be carried over, that is where both sides have a
  // non-empty graph. Adding or removing an effect is always compatible.
  if (handoff.rack && current && !handoff.rack->master.empty() && !current->master.empty() &&
      !handoff.rack->master.layout_compatible(current->master)) {
    return std::unexpected(EffectHandoffRefusal::Incompatible);
  }
  const std::size_t n = std::min(handoff.inserts.size(), engine.tracks_.size());
  for (std::size_t t = 0; t < n; ++t) {
    const fx::EffectRuntime* next = handoff.inserts[t].get();
    const fx::EffectRuntime* now = engine.tracks_[t].insert_effects.get();
    if (next && now && !next->layout_compatible(*now)) return std::unexpected(EffectHandoffRefusal::Incompatible);
  }
  return generation + 1;
}

// Must follow a successful check on the same engine and record, with the generation that check
// returned. State is copied from the outgoing runtimes first, then ownership is exchanged by
// swaps, so the replaced objects end up in the record and nothing is freed here.
std::optional<unsigned __int128> EffectHandoff::adopt(SynthEngine& engine, EffectHandoff& handoff,
                                                      std::uint64_t generation) noexcept {
  EffectRack* current = engine.master_effects_.get();
  if (handoff.rack && current && !handoff.rack->master.empty() && !current->master.empty()) {
    (void)handoff.rack->master.adopt_state_from(current->master);
  }
  // Only positions present on both sides are exchanged. With 3 inserts in the record and 5 tracks,
  // tracks 3 and 4 keep what they have.
  const std::size_t n = std::min(handoff.inserts.size(), engine.tracks_.size());
  for (std::size_t t = 0; t < n; ++t) {
    std::unique_ptr<fx::EffectRuntime>& now = engine.tracks_[t].insert_effects;
    if (handoff.inserts[t] && now) (void)handoff.inserts[t]->adopt_state_from(*now);
    // The swap also runs for a null entry, which removes the track's insert and sends it back in
    // the record.
    std::swap(now, handoff.inserts[t]);
  }
  std::swap(engine.master_effects_, handoff.rack);
  std::swap(engine.effect_reservation_, handoff.reservation);
  if (!engine.handoff_identity_) sync::fatal("preflight admitted effect channel");
  handoff.state = 0;
  handoff.adopted_generation = generation;
  // Stored after the swaps and with release order, so a reader that acquires the new number also
  // sees the record fields written before it.
  engine.handoff_identity_->generation.store(generation, std::memory_order_release);
  if (!handoff.completion) return std::nullopt;
  handoff.completion->delivered = true;
  return handoff.completion->token;
}

std::optional<EffectHandoffTake> SynthEngine::take_effect_handoff() noexcept {
  if (!handoff_mailbox_) return std::nullopt;
  sync::LeaseMailbox<EffectHandoff>::Taken taken;
  if (handoff_mailbox_->take(taken) != sync::LeaseMailbox<EffectHandoff>::TakeResult::Taken) return std::nullopt;
  // Holding the one item keeps the record ours until it is released below,
  // which sends it (and whatever it now carries) back to the control side.
  std::array<sync::LeaseMailbox<EffectHandoff>::Item, 1> item;
  handoff_mailbox_->map_items(taken, item);
  EffectHandoff& handoff = *taken.object;
  EffectHandoffTake outcome;
  // On refusal the record goes back with its effects still inside and only the reason added, so
  // the engine keeps playing its present ones.
  const auto checked = EffectHandoff::check(*this, handoff);
  if (!checked) {
    handoff.refusal = checked.error();
    outcome.refusal = checked.error();
  } else {
    outcome.completion_token = EffectHandoff::adopt(*this, handoff, *checked);
  }
  item[0].release();
  return outcome;
}

// ---------------------------------------------------------------- control batch

std::string EffectControlError::text() const {
  switch (code) {
    case 5: return "effect controls belong to a different engine";
    case 6:
      return sync::fill("effect control source generation {} is stale; current is {}", batch_generation,
                        engine_generation);
    case 7: return "effect controls require the same complete routing topology";
    case 8: return "effect control address is unavailable";
    case 9: return "effect control value is outside its portable physical domain";
    case 10: return "effect control batch must contain 1..=256 updates";
    case 11: return "effect control batch contains a duplicate target";
    case 12: return "effect controls were already committed";
    default: return "effect control storage error";
  }
}

namespace {

// Gives null for a track out of range, a track without an insert and a master that is absent or
// empty, so callers need a single test for a bus that cannot be controlled.
const fx::EffectRuntime* control_target(const SynthEngine& engine, bool on_track, std::uint8_t track) noexcept {
  if (on_track) {
    if (track >= engine.tracks().size()) return nullptr;
    return engine.tracks()[track].insert_effects.get();
  }
  const EffectRack* rack = engine.master_effects();
  return rack && !rack->master.empty() ? &rack->master : nullptr;
}

}  // namespace

// Checks the whole batch before apply writes anything: first that it is unused, belongs to this
// engine and matches the current generation, then its routing, then each update.
std::expected<void, EffectControlError> EffectControlBatch::preflight(const SynthEngine& engine,
                                                                      const EffectControlBatch& batch) noexcept {
  const auto refuse = [](std::uint8_t code) { return std::unexpected(EffectControlError{code}); };
  if (batch.applied) return refuse(12);
  if (!engine.handoff_identity_ || batch.identity != engine.handoff_identity_) return refuse(5);
  const std::uint64_t current = engine.handoff_identity_->generation.load(std::memory_order_relaxed);
  if (batch.source_generation != current) {
    return std::unexpected(EffectControlError{6, batch.source_generation, current});
  }
  std::size_t installed = 0;
  // Counts the buses in use, a track insert or a non-empty master each counting one. Two inserts
  // and a master require exactly 3 sets, so a batch that leaves a bus out is refused.
  for (const TrackSlot& t : engine.tracks_) installed += t.insert_effects ? 1 : 0;
  if (engine.master_effects_ && !engine.master_effects_->master.empty()) ++installed;
  if (batch.sets.size() != installed) return refuse(7);
  for (const EffectControlSet& set : batch.sets) {
    const fx::EffectRuntime* rt = control_target(engine, !set.target.master, set.target.track);
    if (!rt || !rt->matches_controls(set.signature)) return refuse(7);
  }
  for (const EffectControlUpdate& u : batch.updates) {
    if (!std::isfinite(u.value)) return refuse(9);
    const fx::EffectRuntime* rt = control_target(engine, u.on_track, u.track);
    if (!rt || u.parameter >= fx::kEffectParameterIdCount) return refuse(8);
    if (!rt->resolve_parameter(u.node, static_cast<fx::EffectParameterId>(u.parameter), u.value)) return refuse(8);
  }
  return {};
}

std::expected<void, EffectControlError> EffectControlBatch::apply(SynthEngine& engine,
                                                                  EffectControlBatch& batch) noexcept {
  // Running preflight first makes the batch all or nothing: an ordinary error returns before the
  // first value is set. A failure inside the loop below would leave a half-applied batch and is
  // therefore fatal.
  if (auto ok = preflight(engine, batch); !ok) return ok;
  for (const EffectControlUpdate& u : batch.updates) {
    // The lookup is shared with preflight and returns a pointer to const. Casting that away is
    // valid because this function received the engine as non-const.
    auto* rt = const_cast<fx::EffectRuntime*>(control_target(engine, u.on_track, u.track));
    if (!rt) sync::fatal("preflighted effect bus");
    if (!rt->set_parameter(u.node, static_cast<fx::EffectParameterId>(u.parameter), u.value)) {
      sync::fatal("preflighted authoritative effect control");
    }
  }
  // Makes a second apply of the same batch fail with code 12 instead of writing the values again.
  batch.applied = true;
  return {};
}

}  // namespace corvina::synth
