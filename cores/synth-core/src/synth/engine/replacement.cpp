/*
 * Swaps instruments or mappings on a running engine without cutting off what still sounds. Setup
 * fixes the latency ceiling and the tail slots before the first render; a handle then prepares
 * whole groups, doing the building and the checks that can be done early, and publishes them
 * through a mailbox. The commit takes one group, checks every part against the engine's present
 * state, and only then changes anything, so a group goes in whole or is refused whole. An outgoing
 * instrument that still sounds stays in its group, held by a lease in a tail slot, until
 * render_old_tails finds it silent. Results travel back as numeric outcomes that from_outcome
 * turns into errors.
 */
#include "synth/engine/replacement.hpp"

#include <cmath>
#include <limits>

#include "sync/fatal.hpp"
#include "synth/engine/engine.hpp"
#include "synth/engine/track_source.hpp"

namespace corvina::synth {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::string decimal(float v) {
  std::string s = std::to_string(v);
  // The shortest form that reads back: trailing zeros go.
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    // A whole number loses its point as well: 48.500000 becomes 48.5 and 32.000000 becomes 32.
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

// The tag is the error kind's own number, which from_outcome casts back, so the enum's values must
// stay in step with both.
MemberOutcome outcome_of(ReplacementError::Kind kind, std::uint64_t first = 0, std::uint64_t second = 0) {
  return MemberOutcome{static_cast<std::uint8_t>(kind), first, second};
}

// Every member gets the same outcome; so does the group's publication.
void refuse_all(ReplacementGroup& group, const MemberOutcome& outcome) noexcept {
  for (ReplacementMember& m : group.members) m.outcome = outcome;
  if (group.group_outcome.tag != kNoPublication) group.group_outcome = outcome;
}

// Gives the renderer a null pointer for a track that needs no delay.
AlignmentDelay* delay_of(AlignmentDelay& delay) noexcept {
  return delay.kind() == AlignmentDelay::Kind::None ? nullptr : &delay;
}

}  // namespace

std::string ReplacementError::text() const {
  switch (kind) {
    case Kind::EffectControl:
    case Kind::Mapping:
    case Kind::Storage:
      return wrapped;
    case Kind::SourceIncompatible: return "source publication has incompatible effects or recording owners";
    case Kind::SourceRefused: return "source program publication or ownership preflight refused the group";
    case Kind::Workers: return "replacement background voice workers could not be prepared";
    case Kind::Settings: return "invalid replacement latency reservation or tail capacity";
    case Kind::NotFresh:
      return "track replacement must be enabled before rendering, sounding notes or publishing telemetry";
    case Kind::MissingTrack: return "track " + std::to_string(first) + " does not exist";
    case Kind::Latency:
      return "instrument latency " + decimal(latency) + " exceeds reserved native ceiling " + decimal(ceiling);
    case Kind::OtherEngine: return "replacement belongs to another engine stream";
    case Kind::Generation:
      return "track generation differs: expected " + std::to_string(first) + ", actual " + std::to_string(second);
    case Kind::GenerationExhausted: return "track replacement generation is exhausted";
    case Kind::Mpe: return "prepared instrument does not support this track's MPE input";
    case Kind::NoWorkModel: return "prepared instrument has no graph work model under the active budget";
    case Kind::NoTailSlot: return "no reserved old-tail slot is available";
    case Kind::Superseded: return "a newer pending replacement superseded this request";
    case Kind::GroupSize:
      return "replacement group has " + std::to_string(first) + " tracks; expected 1..=" + std::to_string(second);
    case Kind::RepeatedTrack: return "replacement group repeats track " + std::to_string(first);
    case Kind::RetainedEffects: return "source publication has incompatible retained effect state";
  }
  return {};
}

// The commit leaves only numbers and codes in an outcome; the wrapped texts are rebuilt here, so
// the commit itself never has to build a string. The two numbers mean different things per kind,
// such as expected and actual generation.
ReplacementError ReplacementError::from_outcome(const MemberOutcome& outcome) {
  ReplacementError e;
  e.kind = static_cast<Kind>(outcome.tag);
  e.first = outcome.first;
  e.second = outcome.second;
  e.detail = outcome.detail;
  if (e.kind == Kind::Mapping)
    e.wrapped = MappingContinuationError::of_code(outcome.detail, static_cast<std::uint8_t>(outcome.first)).text();
  if (e.kind == Kind::EffectControl) e.wrapped = EffectControlError{outcome.detail, outcome.first, outcome.second}.text();
  return e;
}

// ---------------------------------------------------------------- enabling

std::expected<SynthEngine, ReplacementError> TrackReplacement::setup(SynthEngine engine, std::uint64_t tail_capacity,
                                                                     float latency_reservation) {
  using K = ReplacementError::Kind;
  // The finite test is needed because a NaN would slip through both range comparisons. The engine
  // is taken by value, so each refusal in this function also ends the engine that was handed in.
  if (!std::isfinite(latency_reservation) || latency_reservation < 0.0f ||
      latency_reservation > kMaxLatencyReservation || tail_capacity < 1 || tail_capacity > kMaxTailCapacity) {
    return std::unexpected(ReplacementError{K::Settings});
  }
  // A telemetry use count above 1 means someone else already holds the block that is written
  // further down.
  if (engine.has_rendered_ || !engine.is_silent() || engine.replacement_mailbox_ ||
      engine.telemetry_.use_count() > 1) {
    return std::unexpected(ReplacementError{K::NotFresh});
  }
  // The ceiling must already cover the instruments now on the tracks, not just later replacements.
  for (const TrackSlot& track : engine.tracks_) {
    const float latency = track.instrument->latency_frames();
    if (latency > latency_reservation) {
      ReplacementError e{K::Latency};
      e.latency = latency;
      e.ceiling = latency_reservation;
      return std::unexpected(e);
    }
  }
  auto setup = std::make_shared<ReplacementSetup>();
  // A replacement on a track that an active MPE zone plays must take MPE input.
  setup->mpe_tracks.assign(engine.tracks_.size(), 0);
  // The MPE tracks are noted once, here; prepare consults this table and not the live zones.
  for (const MpeZoneRecord& zone : engine.telemetry_->mpe_zones) {
    if (zone.active.load(std::memory_order_relaxed) == 0) continue;
    for (const std::uint8_t t : {zone.spec.lower_track, zone.spec.upper_track}) {
      if (t < setup->mpe_tracks.size()) setup->mpe_tracks[t] = 1;
    }
  }
  setup->tail_capacity = tail_capacity;
  setup->latency_reservation = latency_reservation;
  setup->budget = engine.resource_budget_;
  setup->sample_rate = engine.sample_rate_;
  // With a reservation of 100 frames the common figure is 132. Both the present instruments and
  // their later replacements get a delay made for this same figure, so it must not change after
  // setup.
  setup->aligned_latency = latency_reservation + 32.0f;
  engine.telemetry_->aligned_latency = setup->aligned_latency;

  const dsp::SynthesisMemoryBudget* budget = engine.resource_budget_ ? &*engine.resource_budget_ : nullptr;
  for (TrackSlot& track : engine.tracks_) {
    auto delay = AlignmentDelay::make(track.instrument->latency_frames(), setup->aligned_latency, budget);
    if (!delay) return std::unexpected(ReplacementError::of_storage(delay.error()));
    track.alignment = std::move(*delay);
    track.old_tails.clear();
    // Clearing first makes every slot an empty lease, which is what preflight_member looks for.
    track.old_tails.resize(tail_capacity);
  }
  engine.replacement_mailbox_ = ReplacementMailbox::create(tail_capacity);
  // The address of this object also serves as the engine's identity: members store it and
  // preflight_member compares it.
  engine.replacement_setup_ = std::move(setup);
  engine.replacements_committed_ = 0;
  return engine;
}

// ---------------------------------------------------------------- preparing

namespace {

// 17 size, 18 a repeated track, 8 a missing track.
template <class Request>
std::optional<ReplacementError> group_refusal(const ReplacementSetup& setup, std::span<const Request> requests) {
  using K = ReplacementError::Kind;
  // A group can never hold more members than a track has tail slots, even though each member needs
  // a slot on its own track only.
  const std::uint64_t limit = std::min(setup.tail_capacity, kMaxTailCapacity);
  if (requests.empty() || requests.size() > limit) {
    ReplacementError e{K::GroupSize};
    e.first = requests.size();
    e.second = limit;
    return e;
  }
  const std::size_t track_count = setup.mpe_tracks.size();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::uint64_t t = requests[i].track;
    // Requests are judged in order, and each is compared only with those before it. For tracks 2,
    // 9, 2 on a four-track engine, the missing track 9 is reported and the repeat of 2 is never
    // reached.
    for (std::size_t j = 0; j < i; ++j) {
      if (requests[j].track == t) {
        ReplacementError e{K::RepeatedTrack};
        e.first = t;
        return e;
      }
    }
    if (t >= track_count) {
      ReplacementError e{K::MissingTrack};
      e.first = t;
      return e;
    }
  }
  return std::nullopt;
}

}  // namespace

// Builds one member per request, or nothing: the first failure returns its error and drops the
// members already prepared.
std::expected<std::unique_ptr<ReplacementGroup>, ReplacementError> ReplacementHandle::prepare_mappings(
    std::span<const MappingReplacementRequest> requests) const {
  if (auto refused = group_refusal(*setup, requests)) return std::unexpected(std::move(*refused));
  const dsp::SynthesisMemoryBudget* budget = setup->budget ? &*setup->budget : nullptr;
  auto group = std::make_unique<ReplacementGroup>();
  group->members.reserve(requests.size());
  for (const MappingReplacementRequest& request : requests) {
    MappingRequest mapping = request.mapping;
    // The engine's own rate replaces whatever rate the caller put in the request.
    mapping.sample_rate = setup->sample_rate;
    auto prepared = prepare_mapping_continuation(mapping, budget);
    if (!prepared) {
      ReplacementError e{ReplacementError::Kind::Mapping};
      e.wrapped = prepared.error().text();
      return std::unexpected(e);
    }
    ReplacementMember& m = group->members.emplace_back();
    m.has_expected_generation = request.expected_generation.has_value();
    m.expected_generation = request.expected_generation.value_or(0);
    m.payload = ReplacementMember::Payload::MappingContinuation;
    // The target program's work model is kept so that the commit can compare it with the track's
    // own.
    m.work_model = (**(*prepared)->target_program).work_model;
    m.continuation = std::move(*prepared);
    m.engine = setup.get();
    m.track = request.track;
  }
  return group;
}

// Does the costly part away from the commit: each instrument is built inside the engine's budget,
// checked, and given its delay before it joins the group. As with mappings, one failure drops the
// whole group.
std::expected<std::unique_ptr<ReplacementGroup>, ReplacementError> ReplacementHandle::prepare(
    std::span<const ReplacementRequest> requests) const {
  using K = ReplacementError::Kind;
  if (auto refused = group_refusal(*setup, requests)) return std::unexpected(std::move(*refused));
  const dsp::SynthesisMemoryBudget* budget = setup->budget ? &*setup->budget : nullptr;
  auto group = std::make_unique<ReplacementGroup>();
  group->members.reserve(requests.size());
  for (const ReplacementRequest& request : requests) {
    const TrackDescription& d = request.description;
    if (!d.build)
      return std::unexpected(
          ReplacementError::of_storage(ResourceAdmissionError::of(ResourceAdmissionError::Kind::UnsupportedInstrument)));
    TrackInstrumentResult built = d.build(setup->sample_rate, budget);
    if (!built) {
      ReplacementError e{K::Storage};
      e.wrapped = built.error().text();
      return std::unexpected(e);
    }
    // A stand-in means the instrument's background worker did not start; a
    // live replacement is refused rather than changing what the track plays.
    if (d.substitute && d.substitute->has_value()) return std::unexpected(ReplacementError{K::Workers});
    std::unique_ptr<Instrument> instrument = std::move(*built);
    const float latency = instrument->latency_frames();
    // Written as a negated comparison so that a NaN latency is refused too.
    if (!(latency <= setup->latency_reservation)) {
      ReplacementError e{K::Latency};
      e.latency = latency;
      e.ceiling = setup->latency_reservation;
      return std::unexpected(e);
    }
    // The index is in range because group_refusal has already turned away any track beyond this
    // table.
    if (setup->mpe_tracks[request.track] != 0 &&
        !(instrument->supports_independent_notes() && instrument->supports_global_expression())) {
      return std::unexpected(ReplacementError{K::Mpe});
    }
    auto delay = AlignmentDelay::make(latency, setup->aligned_latency, budget);
    if (!delay) return std::unexpected(ReplacementError::of_storage(delay.error()));
    ReplacementMember& m = group->members.emplace_back();
    m.has_expected_generation = request.expected_generation.has_value();
    m.expected_generation = request.expected_generation.value_or(0);
    // The model has to be read before the instrument is moved into the member below.
    m.work_model = instrument->work_model();
    m.payload = m.work_model ? ReplacementMember::Payload::InstrumentWithModel : ReplacementMember::Payload::Instrument;
    m.alignment = std::move(*delay);
    m.instrument = std::move(instrument);
    m.engine = setup.get();
    m.track = request.track;
  }
  return group;
}

std::unique_ptr<ReplacementGroup> ReplacementHandle::publish(std::unique_ptr<ReplacementGroup> group) {
  // The mailbox stages one group at a time and the newest wins. A group that was still waiting
  // comes back to the caller with every member marked as superseded; null means nothing was
  // displaced.
  std::unique_ptr<ReplacementGroup> superseded = mailbox->replace_staged(std::move(group));
  if (superseded) refuse_all(*superseded, outcome_of(ReplacementError::Kind::Superseded));
  return superseded;
}

std::optional<ReplacementHandle> SynthEngine::replacement_handle() const {
  if (!replacement_mailbox_) return std::nullopt;
  // The handle shares ownership of all three parts, so it can go on preparing and publishing
  // independently of the engine object's own lifetime.
  return ReplacementHandle{replacement_setup_, replacement_mailbox_, telemetry_};
}

// ---------------------------------------------------------------- commit

bool SynthEngine::preflight_member(ReplacementMember& m) const noexcept {
  using K = ReplacementError::Kind;
  auto refuse = [&m](MemberOutcome o) {
    m.outcome = o;
    return false;
  };
  // A group prepared through another engine's handle carries that engine's setup address. This
  // test comes first because its track numbers and latency figures mean nothing here.
  if (!replacement_setup_ || m.engine != replacement_setup_.get()) return refuse(outcome_of(K::OtherEngine));
  if (m.track >= tracks_.size()) return refuse(outcome_of(K::MissingTrack, m.track));
  const TrackSlot& track = tracks_[m.track];
  const std::uint64_t current = track.generation;
  // The caller may tie a replacement to the generation it saw. If it expected 3 and another
  // replacement has since made it 4, the request is refused with both numbers; without an
  // expectation any generation will do.
  if (m.has_expected_generation && m.expected_generation != current) {
    return refuse(outcome_of(K::Generation, m.expected_generation, current));
  }
  // The next generation is current + 1, which would wrap to 0 at the maximum and look like an old
  // one.
  if (current == kMaxU64) return refuse(outcome_of(K::GenerationExhausted));
  if (m.payload == ReplacementMember::Payload::MappingContinuation) {
    const auto mapping_refused = [&](const MappingContinuationError& e) {
      // The first number carries the layout kind for resource errors only; from_outcome hands it
      // back together with the detail code to recover the text.
      MemberOutcome o = outcome_of(K::Mapping, e.kind == MappingContinuationError::Kind::Resource ? e.layout_kind() : 0);
      o.detail = e.code();
      return refuse(o);
    };
    if (!m.continuation) return mapping_refused(MappingContinuationError::of(MappingContinuationError::Kind::IncompatibleRuntime));
    if (auto ok = track.instrument->preflight_mapping(*m.continuation); !ok) return mapping_refused(ok.error());
    // The budget's figures for the track stay true only for the same work.
    if (!track.work_model || !m.work_model || !(*track.work_model == *m.work_model))
      return refuse(outcome_of(K::NoWorkModel));
    // A mapping keeps the instrument in place, so it needs no tail slot and returns before the
    // search for one.
    m.preflighted = true;
    m.mapping = true;
    m.new_generation = current + 1;
    return true;
  }
  // Without a budget the work model is optional; with one, an instrument that cannot state its
  // work is refused.
  if (!m.work_model && budget_) return refuse(outcome_of(K::NoWorkModel));
  std::optional<std::uint32_t> slot;
  // Takes the lowest empty slot but only notes its number. Nothing is reserved, so the choice
  // holds because the commit follows directly and prepared groups name each track once.
  for (std::uint32_t i = 0; i < track.old_tails.size(); ++i) {
    if (!track.old_tails[i]) {
      slot = i;
      break;
    }
  }
  if (!slot) return refuse(outcome_of(K::NoTailSlot));
  m.preflighted = true;
  m.mapping = false;
  m.new_generation = current + 1;
  m.tail_slot = *slot;
  return true;
}

void SynthEngine::commit_member(ReplacementMember& m, MemberLease lease) noexcept {
  // Nothing in this function can be refused any more: by now other parts of the group may have
  // been applied, and there is no way back.
  sync::ensure(m.preflighted, "every member admitted");
  TrackSlot& track = tracks_[m.track];
  if (m.mapping) {
    // The instrument stays and keeps its voices sounding; the lease goes
    // with `lease`, the continuation returns with the group.
    sync::ensure(track.instrument->install_mapping(*m.continuation).has_value(),
                 "all mapping owners preflighted before any group mutation");
    track.generation = m.new_generation;
    m.outcome = MemberOutcome{kMemberAdmitted, m.new_generation, 0};
    telemetry_->tracks[m.track].generation = track.generation;
    return;
  }
  Instrument& old = *track.instrument;
  // The old instrument lets go: pending deadlines end as note-offs, then
  // pedal and every voice are released.
  track.notes.release_all(old);
  old.set_sustain(false);
  old.release_all();
  // Sets the track's scheduled notes to the engine's current position, so that the new instrument
  // carries on from here.
  track.notes.seek(sequence_position_);

  // After these swaps the member holds the outgoing instrument with its delay and work model, and
  // the track holds the new ones. The delay has to move along with its instrument because it may
  // still contain sound.
  std::swap(track.alignment, m.alignment);
  std::swap(track.instrument, m.instrument);
  std::swap(track.work_model, m.work_model);
  // The tail keeps the level it had at this moment; later changes to the track's level do not
  // touch it.
  m.level = track.level;
  m.old_generation = track.generation;
  // The new instrument starts with the track's present expression and pedal, so a pedal held
  // across the swap stays held.
  if (track.global_expression_present) (void)track.instrument->set_global_expression(track.global_expression);
  track.instrument->set_sustain(track.sustain != 0);
  track.generation = m.new_generation;
  m.outcome = MemberOutcome{kMemberAdmitted, m.new_generation, 0};

  // The published capabilities described the old instrument and are renewed along with the
  // generation.
  TrackCapabilities& caps = telemetry_->tracks[m.track];
  caps.independent_notes = track.instrument->supports_independent_notes();
  caps.global_expression = track.instrument->supports_global_expression();
  caps.work_model = track.work_model;
  caps.generation = track.generation;

  // An idle instrument can still have sound left in its delay line, so both must be quiet before
  // the tail slot is skipped.
  if (m.instrument->is_idle() && !m.alignment.holds_sound()) return;  // the lease goes with `lease`
  MemberLease& slot = track.old_tails[m.tail_slot];
  slot.release();
  slot = std::move(lease);
}

std::optional<GroupCommitRecord> SynthEngine::commit_replacements(SourceProgramOutput* sources,
                                                                  std::uint64_t frames) noexcept {
  using K = ReplacementError::Kind;
  // An engine that was never set up for replacement has no mailbox and nothing to commit.
  if (!replacement_mailbox_) return std::nullopt;
  ReplacementMailbox& box = *replacement_mailbox_;
  ReplacementMailbox::Taken taken;
  const auto took = box.take(taken, true);
  if (took == ReplacementMailbox::TakeResult::Nothing) return std::nullopt;
  ReplacementGroup& group = *taken.object;
  if (took == ReplacementMailbox::TakeResult::ShortLease) {
    refuse_all(group, outcome_of(K::NoTailSlot));
    box.give_back_short(taken);
    return std::nullopt;
  }
  // Until the commit is done every item is held here; releasing them all
  // hands a refused group back.
  std::array<MemberLease, 64> items;
  const std::uint32_t n_items = box.map_items(taken, items);
  // Callers write their outcomes before calling this, because the group is no longer theirs to
  // touch afterwards.
  auto give_back = [&items, n_items] {
    for (std::uint32_t i = 0; i < n_items; ++i) items[i].release();
  };
  if (group.members.empty() && !group.publication) {
    refuse_all(group, outcome_of(K::NoTailSlot));
    give_back();
    return std::nullopt;
  }
  // All members are checked before any is changed. If the third of three fails, the first two are
  // refused as well, with the third's outcome.
  for (ReplacementMember& m : group.members) {
    if (!preflight_member(m)) {
      refuse_all(group, m.outcome);
      give_back();
      return std::nullopt;
    }
  }
  const MemberOutcome source_refused = outcome_of(K::SourceRefused);
  auto refuse_publication = [&](const SourceProgramError& e) {
    group.group_outcome = MemberOutcome{static_cast<std::uint8_t>(e.kind), e.expected, e.actual};
    for (ReplacementMember& m : group.members) m.outcome = source_refused;
    give_back();
  };
  std::array<SourceMember, 64> source_members{};
  for (std::size_t i = 0; i < group.members.size() && i < 64; ++i) {
    const ReplacementMember& m = group.members[i];
    source_members[i] = SourceMember{m.track, m.has_expected_generation, m.preflighted, m.new_generation};
  }
  const std::span<const SourceMember> members_view(source_members.data(), std::min<std::size_t>(group.members.size(), 64));
  if (!group.publication) {
    if (sources) {
      for (const ReplacementMember& m : group.members) {
        // Without a publication, a track that the source programs have reserved may not have its
        // instrument replaced.
        if (sources->reserved(static_cast<std::size_t>(m.track))) {
          refuse_all(group, source_refused);
          give_back();
          return std::nullopt;
        }
      }
    }
  } else {
    if (!sources || group.effect_handoff || group.effect_controls) {
      refuse_publication(SourceProgramError{SourceProgramError::Kind::NotEnabled});
      return std::nullopt;
    }
    for (const ReplacementMember& m : group.members) {
      // A published source may not share a track with scheduled notes, even if all of them have
      // already been played.
      if (!tracks_[m.track].notes.notes.empty()) {
        refuse_publication(SourceProgramError{SourceProgramError::Kind::LegacyNotes});
        return std::nullopt;
      }
    }
    // Block lengths must fit in 32 bits: 4294967295 frames pass, 4294967296 are refused.
    if (frames >= (std::uint64_t{1} << 32)) {
      refuse_publication(SourceProgramError{SourceProgramError::Kind::BlockBudget});
      return std::nullopt;
    }
    if (auto ok = sources->preflight(*group.publication, members_view, frames, *this); !ok) {
      refuse_publication(ok.error());
      return std::nullopt;
    }
  }

  // Effect parts: a hand-off and a batch exclude each other; an owner of
  // kind 5 records the group's batch under the group's identity, any other
  // owner kind forbids a batch.
  bool effects_fit = !(group.effect_handoff && group.effect_controls);
  if (group.recording_owner) {
    const RecordingOwner& owner = *group.recording_owner;
    if (owner.kind == kOwnerWithEffectControls) {
      effects_fit = effects_fit && group.effect_controls && owner.identity == group.record_identity;
    } else {
      effects_fit = effects_fit && !group.effect_controls;
    }
  }
  if (!effects_fit) {
    refuse_all(group, outcome_of(K::SourceIncompatible));
    give_back();
    return std::nullopt;
  }
  if (group.effect_controls) {
    if (auto ok = EffectControlBatch::preflight(*this, *group.effect_controls); !ok) {
      MemberOutcome o = outcome_of(K::EffectControl, ok.error().batch_generation, ok.error().engine_generation);
      o.detail = ok.error().code;
      refuse_all(group, o);
      give_back();
      return std::nullopt;
    }
  }
  std::uint64_t handoff_generation = 0;
  // The check yields the hand-off's new generation without changing anything; adopt receives that
  // number further down.
  if (group.effect_handoff) {
    const auto checked = EffectHandoff::check(*this, *group.effect_handoff);
    if (!checked) {
      group.effect_handoff->refusal = checked.error();
      K kind = K::OtherEngine;
      if (checked.error() == EffectHandoffRefusal::Exhausted) kind = K::GenerationExhausted;
      if (checked.error() == EffectHandoffRefusal::Incompatible) kind = K::RetainedEffects;
      refuse_all(group, outcome_of(kind));
      give_back();
      return std::nullopt;
    }
    handoff_generation = *checked;
  }

  GroupCommitRecord record;
  // The publication is committed first because it is the one step left that can still refuse. If
  // it does, no instrument or effect has been touched; the steps after it treat failure as fatal.
  if (group.publication) {
    auto committed = sources->commit(*group.publication, members_view, *this);
    if (!committed) {
      refuse_publication(committed.error());
      return std::nullopt;
    }
    record.silences = *committed;
    record.publication_committed = true;
    group.group_outcome = MemberOutcome{kPublicationAdmitted, sources->generation(), 0};
  }
  if (group.effect_handoff) {
    sync::ensure(n_items > 0, "active lease value");
    record.handoff_token = EffectHandoff::adopt(*this, *group.effect_handoff, handoff_generation);
    record.handoff_committed = true;
  }
  if (group.effect_controls) {
    sync::ensure(EffectControlBatch::apply(*this, *group.effect_controls).has_value(),
                 "all source and effects controls admitted before group mutation");
  }
  if (group.recording_owner) {
    group.recording_owner->recorded = true;
    record.owner_present = true;
    record.owner_identity = group.recording_owner->identity;
  }
  // Once the last member's lease goes the group belongs to the control side
  // again: nothing of it is read after a member's commit.
  const std::size_t count = members_view.size();
  ReplacementMember* const members = group.members.data();
  for (std::size_t i = 0; i < count; ++i) {
    ReplacementMember& m = members[i];
    // The record is filled in before the member is committed, since the member may be out of reach
    // afterwards.
    record.members[i] = {true, static_cast<std::uint8_t>(m.track), m.new_generation};
    // Item i is the lease of member i; moving it in lets commit_member either keep it in a tail
    // slot or let it go on return.
    commit_member(m, std::move(items[i]));
  }
  give_back();  // a member-less group's one item, and the members whose old instrument was already silent
  return record;
}

// ---------------------------------------------------------------- old tails

void SynthEngine::render_old_tails(TrackSlot& track, StereoView scratch, StereoView out) {
  // Old instruments are mixed into the track's output next to the new one, each through its own
  // delay and at its frozen level.
  for (MemberLease& slot : track.old_tails) {
    if (!slot) continue;
    ReplacementMember& m = slot.object().members[slot.index()];
    render_source_staged(*m.instrument, delay_of(m.alignment), m.level, scratch, out);
    // The silence test follows the render, so the last audible block is still heard. Releasing the
    // lease frees the slot for a later replacement and may hand the group back, so the member must
    // not be used after it.
    if (m.instrument->is_idle() && !m.alignment.holds_sound()) slot.release();
  }
}

}  // namespace corvina::synth
