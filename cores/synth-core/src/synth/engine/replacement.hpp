#pragma once
// Track replacement: the control side prepares a ReplacementGroup (new
// instruments with their alignment stage) and publishes it into the lease
// mailbox; at the start of a render call the audio side takes it, checks every
// member against the engine at that block boundary, and commits all of them or
// none. A replaced instrument is released and keeps sounding from the track's
// old-tail slot until it is idle; then its lease goes and, with the last
// lease, the group returns to the control side, which frees it.
//
// Section index:
//   errors   ReplacementError (control side) and MemberOutcome (audio side)
//   group    ReplacementSetup / ReplacementMember / ReplacementGroup
//   commit   GroupCommitRecord (what the renderer records)
//   handle   ReplacementHandle (control side)
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dsp/memory/resources.hpp"
#include "fx/smoother.hpp"
#include "sync/lease_mailbox.hpp"
#include "synth/engine/effects.hpp"
#include "synth/engine/track_set.hpp"
#include "synth/instrument/commands.hpp"
#include "synth/instrument/instrument.hpp"
#include "synth/latency/alignment.hpp"
#include "synth/modular/host/mapping_continuation.hpp"
#include "synth/source_program/source_program.hpp"

namespace corvina::synth {

struct EngineTelemetry;

inline constexpr std::uint64_t kMaxTailCapacity = 64;
inline constexpr float kMaxLatencyReservation = 65536.0f;

// What a member (or the group's publication) came to. Tags 0..19 are
// ReplacementError kinds, 20 admitted (with the new generation in `first`),
// 20..35 in a group outcome are source-program errors, 36 a publication
// admitted, 37 no publication. Plain values: written on the audio thread.
struct MemberOutcome {
  std::uint8_t tag = 37;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint8_t detail = 0;  // tag 0: the effect-control error's code
  bool operator==(const MemberOutcome&) const = default;
};
inline constexpr std::uint8_t kMemberAdmitted = 20;
inline constexpr std::uint8_t kPublicationAdmitted = 36;
inline constexpr std::uint8_t kNoPublication = 37;

struct ReplacementError {
  enum class Kind : std::uint8_t {
    EffectControl = 0,
    SourceIncompatible = 1,
    SourceRefused = 2,
    Mapping = 3,
    Storage = 4,
    Workers = 5,
    Settings = 6,
    NotFresh = 7,
    MissingTrack = 8,
    Latency = 9,
    OtherEngine = 10,
    Generation = 11,
    GenerationExhausted = 12,
    Mpe = 13,
    NoWorkModel = 14,
    NoTailSlot = 15,
    Superseded = 16,
    GroupSize = 17,
    RepeatedTrack = 18,
    RetainedEffects = 19,
  };
  Kind kind = Kind::Settings;
  std::uint64_t first = 0;   // 8 track, 11 expected, 17 count, 18 track
  std::uint64_t second = 0;  // 11 actual, 17 limit
  float latency = 0.0f;      // 9
  float ceiling = 0.0f;      // 9
  std::uint8_t detail = 0;   // 0: the effect-control error's code
  std::string wrapped{};     // 0, 3, 4: the wrapped error's text
  // 4: the memory budget's refusal, where it was one.
  std::optional<ResourceAdmissionError> storage{};
  std::string text() const;

  static ReplacementError of_storage(const ResourceAdmissionError& e) {
    ReplacementError out{Kind::Storage};
    out.wrapped = e.text();
    out.storage = e;
    return out;
  }

  // The error a member outcome holds (tag below 20).
  static ReplacementError from_outcome(const MemberOutcome& outcome);
};

// Shared, read-only after enabling; its address identifies the engine stream.
struct ReplacementSetup {
  std::vector<std::uint8_t> mpe_tracks;
  std::uint64_t tail_capacity = 1;
  float latency_reservation = 0.0f;
  std::optional<dsp::SynthesisMemoryBudget> budget;
  float sample_rate = 48000.0f;
  float aligned_latency = 32.0f;
  std::uint8_t flags = 0;
};

struct ReplacementMember {
  enum class Payload : std::uint8_t { Instrument = 0, InstrumentWithModel = 1, MappingContinuation = 2 };

  bool has_expected_generation = false;
  std::uint64_t expected_generation = 0;
  Payload payload = Payload::Instrument;
  std::optional<WorkModel> work_model;  // InstrumentWithModel
  // The stage that travels with the instrument; swapped whole with the track's.
  AlignmentDelay alignment;
  std::unique_ptr<Instrument> instrument;  // after commit: the replaced one
  // MappingContinuation: the request the track's instrument preflights and
  // installs (it leaves with the group, holding what was replaced); the work
  // model above is then the new program's, which must equal the track's.
  OwnedMappingContinuation continuation;
  // Written at commit.
  fx::OnePoleSmoother64 level{};
  std::uint64_t old_generation = 0;
  // Written by the member preflight.
  bool preflighted = false;
  bool mapping = false;
  std::uint64_t new_generation = 0;
  std::uint32_t tail_slot = 0;
  MemberOutcome outcome{};
  const ReplacementSetup* engine = nullptr;
  std::uint64_t track = 0;
};

class ReplacementRecording;

// The recording a group was recorded for. Kind 5 records the group's
// effect-control batch with it; the other kinds forbid a batch.
struct RecordingOwner {
  std::shared_ptr<ReplacementRecording> recording;  // kept alive with the group
  std::uint8_t kind = 0;
  unsigned __int128 identity = 0;
  bool recorded = false;  // set by the commit
};
inline constexpr std::uint8_t kOwnerWithEffectControls = 5;

struct ReplacementGroup {
  std::vector<ReplacementMember> members;  // at most 64
  MemberOutcome group_outcome{};           // 37: no publication
  std::optional<SourcePublication> publication;
  // Changed at the same block boundary as the members; a hand-off carries
  // the replaced effect runtimes back with the group.
  std::optional<EffectControlBatch> effect_controls;
  std::optional<RecordingOwner> recording_owner;
  unsigned __int128 record_identity = 0;  // compared with a kind-5 owner's
  std::unique_ptr<EffectHandoff> effect_handoff;

  // What the lease mailbox reads: one lease per member, at least one with a
  // publication; one item per member, and one for a group without members so
  // that the group stays lent until the commit is done.
  std::uint32_t lease_count() const noexcept {
    return members.empty() ? (publication ? 1 : 0) : static_cast<std::uint32_t>(members.size());
  }
  std::uint32_t item_count() const noexcept {
    return members.empty() ? 1 : static_cast<std::uint32_t>(std::min<std::size_t>(members.size(), 64));
  }
};

using ReplacementMailbox = sync::LeaseMailbox<ReplacementGroup>;
using MemberLease = ReplacementMailbox::Item;

struct GroupCommitRecord {
  struct Member {
    bool present = false;
    std::uint8_t track = 0;
    std::uint64_t new_generation = 0;
  };
  std::array<Member, 64> members{};
  bool owner_present = false;
  unsigned __int128 owner_identity = 0;
  bool handoff_committed = false;
  std::optional<unsigned __int128> handoff_token{};  // a committed hand-off's completion notice
  SourceSilences silences{};
  bool publication_committed = false;
};

// One track's new instrument, as the control side asks for it.
struct ReplacementRequest {
  std::uint64_t track = 0;
  std::optional<std::uint64_t> expected_generation;
  // Built at the engine's rate, inside the engine's memory budget.
  TrackDescription description;
};

// One track's move to a related modular program, as the control side asks
// for it; the request's rate is replaced by the engine's.
struct MappingReplacementRequest {
  std::uint64_t track = 0;
  std::optional<std::uint64_t> expected_generation;
  MappingRequest mapping;
};

// The control side's handle: the setup, the mailbox's producer end and the
// telemetry.
struct ReplacementHandle {
  std::shared_ptr<const ReplacementSetup> setup;
  std::shared_ptr<ReplacementMailbox> mailbox;
  std::shared_ptr<EngineTelemetry> telemetry;

  // Builds one member per request: the instrument, its alignment stage
  // against the setup's aligned latency, and its work model. The group is
  // checked whole first (17 size, 18 a repeated track, 8 a missing track),
  // then each member (4 storage, 5 a background worker that could not
  // start, 9 latency, 13 MPE). control thread; allocates
  std::expected<std::unique_ptr<ReplacementGroup>, ReplacementError> prepare(
      std::span<const ReplacementRequest> requests) const;

  // Builds one mapping member per request: the continuation prepared at the
  // engine's rate inside the engine's budget (a refusal is error 3 with its
  // text), with the target program's work model. The group checks are those
  // of `prepare`. control thread; allocates
  std::expected<std::unique_ptr<ReplacementGroup>, ReplacementError> prepare_mappings(
      std::span<const MappingReplacementRequest> requests) const;

  // Publishes `group`; a group still pending is superseded and handed back
  // with error 16 in every outcome, or null. control thread
  std::unique_ptr<ReplacementGroup> publish(std::unique_ptr<ReplacementGroup> group);
  std::uint32_t reclaim() { return mailbox->collect(); }
  template <class Inspect>
  std::uint32_t reclaim(Inspect&& inspect) {
    return mailbox->collect(std::forward<Inspect>(inspect));
  }
};

}  // namespace corvina::synth
