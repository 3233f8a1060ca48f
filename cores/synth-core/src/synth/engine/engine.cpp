/*
 * Builds a multi-track synthesizer engine from a checked description and renders it block by
 * block. Creation builds the tracks first and then attaches MIDI input, the work budget,
 * replacement and effects, in that order. A render call applies timed commands, starts due
 * sequence notes, mixes the tracks in short segments and publishes telemetry. Note starts from
 * commands, MPE input and the sequence pass through a BudgetedInstrument, which holds them to the
 * voice limit and the work budget. Commands and rendering change the same transport, sequence and
 * voice state without locks, so they must run one after another.
 */
#include "synth/engine/engine.hpp"
#include "synth/engine/performance_recorder.hpp"

#include <algorithm>
#include <cmath>

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"
#include "sync/saturating.hpp"
#include "sync/text.hpp"
#include "synth/engine/soft_clip.hpp"
#include "synth/engine/track_source.hpp"

namespace corvina::synth {

namespace {

// Up to this magnitude a double represents every whole number exactly; beyond it neighbouring
// whole positions begin to merge.
constexpr double kMaxAnchor = 9007199254740992.0;  // 2^53

float clamped_level(float value) { return sync::finite_or_clamp(value, 1.0f, 0.0f, 4.0f); }

// Zero selects the default of 128. Other requests are pulled into 8 to 1024, so 3 becomes 8 and
// 5000 becomes 1024.
std::uint64_t clamped_voice_limit(std::uint64_t limit) {
  if (limit == 0) return 128;
  return std::clamp<std::uint64_t>(limit, 8, 1024);
}

// Testing for a finite value rejects NaN and the infinities. The sign is free, so an anchor may
// lie before position zero.
bool valid_anchor(double anchor) { return std::isfinite(anchor) && std::fabs(anchor) <= kMaxAnchor; }
bool valid_tempo(double tempo) { return std::isfinite(tempo) && tempo > 0.0 && tempo <= 1000000.0; }

// A spec is taken whole or not at all: one invalid field or a missing running flag leaves the
// defaults of position 0, 120 BPM and running. A spec with tempo 90 and no running flag therefore
// starts at 120.
Transport initial_transport(const std::optional<TransportSpec>& spec, float rate) {
  Transport t;
  t.anchor_position = 0.0;
  t.tempo_bpm = 120.0;
  t.running = true;
  t.frames_since_anchor = 0;
  t.sample_rate = rate;
  if (!spec) return t;
  if (spec->anchor_position && !valid_anchor(*spec->anchor_position)) return t;
  if (spec->tempo_bpm && !valid_tempo(*spec->tempo_bpm)) return t;
  if (!spec->running) return t;
  t.anchor_position = spec->anchor_position.value_or(0.0);
  t.tempo_bpm = spec->tempo_bpm.value_or(120.0);
  t.running = *spec->running;
  return t;
}

// Maps a delay of kind None to a null pointer, the form in which render_source_staged is told that
// a track has no delay.
AlignmentDelay* alignment_of(TrackSlot& track) {
  return track.alignment.kind() == AlignmentDelay::Kind::None ? nullptr : &track.alignment;
}

EngineBuildError build_error(EngineBuildError::Kind kind, std::string message) {
  EngineBuildError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

}  // namespace

// Gives the whole-number rate that the engine really runs at. NaN and infinity become 48000, 0 is
// raised to 8000 and 44100.4 is rounded to 44100.
float engine_sample_rate(float rate) noexcept {
  if (!std::isfinite(rate)) return 48000.0f;
  return std::round(std::clamp(rate, 8000.0f, 384000.0f));
}

float TrackDescription::modular_latency() const noexcept {
  return modular_track_latency(oversampling_quality, oversampling_delay);
}

// ---------------------------------------------------------------- construction

SynthEngine SynthEngine::ordinary(const TrackSetSpec& track_set, float sample_rate) {
  // No budget is passed, so a refused reservation is not an expected outcome here, and an error
  // stops the program instead of reaching the caller.
  auto engine = build_tracks(track_set, nullptr, sample_rate);
  if (!engine) sync::fatal("ordinary engine construction has no resource limit");
  return std::move(*engine);
}

std::expected<SynthEngine, ResourceAdmissionError> SynthEngine::build_tracks(
    const TrackSetSpec& track_set, const dsp::SynthesisMemoryBudget* budget, float sample_rate) {
  // Instruments, smoothers and transport all take this normalised rate, so they cannot disagree
  // about the length of a frame.
  const float rate = engine_sample_rate(sample_rate);
  SynthEngine engine;
  engine.tracks_.reserve(track_set.tracks.size());
  std::vector<float> latencies;
  latencies.reserve(track_set.tracks.size());
  std::vector<std::optional<std::string>> substitutes;
  substitutes.reserve(track_set.tracks.size());

  for (const TrackDescription& description : track_set.tracks) {
    const float level = clamped_level(description.level);
    if (!description.build) sync::fatal("track description carries an instrument builder");
    TrackInstrumentResult built = description.build(rate, budget);
    if (!built) {
      // With a budget, running out of storage is an ordinary refusal for the caller to handle.
      // Without one there is no limit to exceed, so the same failure is fatal.
      if (budget) return std::unexpected(built.error());
      sync::fatal("ordinary instrument construction has no resource limit");
    }
    std::unique_ptr<Instrument> instrument = std::move(*built);
    const float latency = instrument->latency_frames();
    // The common latency is unknown until the last instrument exists, yet the slot needs a delay
    // now. Equal source and target latencies make a placeholder, built without a budget so that it
    // is not charged.
    auto provisional = AlignmentDelay::make(latency, latency, nullptr);
    if (!provisional) sync::fatal("valid addressable track alignment");

    TrackSlot slot{
        .work_model = instrument->work_model(),
        .notes = {},
        .alignment = std::move(*provisional),
        .instrument = std::move(instrument),
        .insert_effects = {},
        .level = fx::OnePoleSmoother64::make(level, kLevelSmoothingMs, rate),
        .old_tails = {},
        .initial_level = level,
    };
    if (description.notes) slot.notes.notes = *description.notes;
    // latencies, substitutes and tracks_ each gain one entry per pass, so an index names the same
    // track in all of them in the loops below.
    latencies.push_back(latency);
    substitutes.push_back(description.substitute ? *description.substitute : std::nullopt);
    engine.tracks_.push_back(std::move(slot));
  }

  // Second pass: the target comes from the complete list of latencies, and the placeholders give
  // way to the real delays, which are charged to the budget. A refusal here discards the engine
  // built so far.
  const float target = LatencyPlan::target(latencies);
  for (std::size_t i = 0; i < engine.tracks_.size(); ++i) {
    auto delay = AlignmentDelay::make(latencies[i], target, budget);
    if (!delay) return std::unexpected(delay.error());
    engine.tracks_[i].alignment = std::move(*delay);
  }

  // Initial note sequence: position 0, stopped, no loop, then the command.
  switch (track_set.sequence.tag) {
    case SequenceCommand::Tag::SetLoop:
      // An empty or reversed range leaves the engine without a loop. The range is half open: 0 to
      // 4800 plays frames 0 to 4799 and then returns to 0.
      if (track_set.sequence.first < track_set.sequence.second)
        engine.sequence_loop_ = std::pair{track_set.sequence.first, track_set.sequence.second};
      break;
    case SequenceCommand::Tag::Start:
      engine.sequence_running_ = true;
      break;
    case SequenceCommand::Tag::Seek:
      engine.sequence_position_ = track_set.sequence.first;
      for (auto& track : engine.tracks_) track.notes.seek(engine.sequence_position_);
      break;
    case SequenceCommand::Tag::ClearLoop:
    case SequenceCommand::Tag::Stop:
      break;
  }

  engine.transport_ = initial_transport(track_set.transport, rate);

  auto telemetry = std::make_shared<EngineTelemetry>();
  telemetry->tracks.reserve(engine.tracks_.size());
  // Each record holds an atomic flag, which cannot be moved, so the vector is made at its final
  // size instead of being filled by push_back.
  telemetry->budget_refusals = std::vector<BudgetRefusal>(engine.tracks_.size());
  for (std::size_t i = 0; i < engine.tracks_.size(); ++i) {
    const TrackSlot& track = engine.tracks_[i];
    telemetry->tracks.push_back(TrackCapabilities{track.instrument->supports_independent_notes(),
                                                  track.instrument->supports_global_expression(),
                                                  track.work_model, 0, std::move(substitutes[i])});
  }
  telemetry->aligned_latency = target;
  // Relaxed stores are enough because the telemetry object is still private to this function, and
  // the values give readers a valid state before the first block.
  telemetry->musical_position.store(engine.transport_.anchor_position, std::memory_order_relaxed);
  telemetry->tempo_bpm.store(engine.transport_.tempo_bpm, std::memory_order_relaxed);
  telemetry->transport_running.store(engine.transport_.running ? 1 : 0, std::memory_order_relaxed);
  engine.telemetry_ = std::move(telemetry);

  const float master = clamped_level(track_set.master_gain);
  engine.master_gain_ = fx::OnePoleSmoother64::make(master, kLevelSmoothingMs, rate);
  engine.voice_limit_ = clamped_voice_limit(track_set.voice_limit);
  engine.sample_rate_ = rate;
  engine.scratch_left_.assign(kSegmentFrames, 0.0f);
  engine.scratch_right_.assign(kSegmentFrames, 0.0f);
  // The engine keeps its own copy of the budget, which later installs such as MIDI input and
  // effects draw on.
  if (budget) engine.resource_budget_ = *budget;
  return engine;
}

// Tests everything that can be judged from the descriptions alone. It builds nothing, so a refusal
// leaves nothing to undo, and the first fault found decides which error the caller gets.
std::expected<void, EngineBuildError> SynthEngine::check_config(const EngineConfig& config,
                                                               const TrackSetSpec& track_set) {
  using K = EngineBuildError::Kind;
  if (track_set.transport) {
    const auto& t = *track_set.transport;
    // initial_transport would quietly fall back to defaults on such values; the check here makes
    // create report them instead.
    if (t.anchor_position && !valid_anchor(*t.anchor_position))
      return std::unexpected(build_error(K::MusicalTime, std::string(kPositionOutOfRange)));
    if (t.tempo_bpm && !valid_tempo(*t.tempo_bpm))
      return std::unexpected(build_error(K::MusicalTime, std::string(kTempoOutOfRange)));
  }
  if (auto buses = config.effect_buses.validate(track_set.tracks.size()); !buses)
    return std::unexpected(build_error(K::EffectBus, buses.error().text()));
  if (auto zones = check_mpe_zones(config.mpe_zones, track_set.tracks.size(),
                                   [&track_set](std::size_t t) { return track_set.tracks[t].is_modular(); });
      !zones) {
    return std::unexpected(build_error(K::Mpe, zones.error().text()));
  }
  if (config.budget) {
    // A work budget needs a work model for every track, so a single track that is not modular
    // refuses the whole configuration and its index is reported.
    for (std::size_t i = 0; i < track_set.tracks.size(); ++i) {
      if (!track_set.tracks[i].is_modular()) {
        EngineBuildError e;
        e.kind = K::Budget;
        e.budget.kind = WorkBudgetError::Kind::UnmodelledTrack;
        e.budget.track = i;
        return std::unexpected(e);
      }
    }
  }
  if (config.replacement) {
    const ReplacementSettings& r = *config.replacement;
    // The finite test comes first because every comparison with NaN is false, and a NaN
    // reservation would otherwise pass the range checks.
    if (!std::isfinite(r.latency_reservation) || r.latency_reservation < 0.0f ||
        r.latency_reservation > kMaxLatencyReservation || r.tail_capacity < 1 || r.tail_capacity > kMaxTailCapacity) {
      return std::unexpected(build_error(K::Replacement, ReplacementError{ReplacementError::Kind::Settings}.text()));
    }
    for (const TrackDescription& d : track_set.tracks) {
      if (!d.is_modular()) continue;
      const float latency = d.modular_latency();
      // Equality is allowed: a reservation of 64 frames accepts a track latency of 64 and refuses
      // one of 65. Tracks that are not modular are skipped.
      if (latency > r.latency_reservation) {
        ReplacementError e{ReplacementError::Kind::Latency};
        e.latency = latency;
        e.ceiling = r.latency_reservation;
        return std::unexpected(build_error(K::Replacement, e.text()));
      }
    }
  }
  return {};
}

std::expected<void, MpeConfigError> SynthEngine::check_mpe_zones(std::span<const MpeZoneSpec> zones,
                                                                 std::size_t track_count,
                                                                 const std::function<bool(std::size_t)>& fit) {
  return midi_input_host::check_zones(zones, track_count, fit);
}

std::expected<void, MpeHostError> SynthEngine::install_midi_input_host(std::span<const MpeZoneSpec> zones) {
  // The host writes into the telemetry object while it is set up. A use count of 1 shows that no
  // reader shares it yet, so this must run before the pointer is handed out.
  if (telemetry_.use_count() != 1) sync::fatal("constructor telemetry has not been published");
  auto host = MidiInputHost::make(zones, resource_budget_ ? &*resource_budget_ : nullptr, *telemetry_);
  if (!host) return std::unexpected(host.error());
  midi_input_host_ = std::move(*host);
  return {};
}

std::expected<SynthEngine, EngineBuildError> SynthEngine::create(const EngineConfig& config,
                                                                 const TrackSetSpec& track_set,
                                                                 const dsp::SynthesisMemoryBudget* budget,
                                                                 float sample_rate) {
  // Runs the cheap checks first and then the steps that allocate. Each step receives the engine
  // left by the one before, and any error drops that engine, so callers get either a complete
  // engine or none.
  if (auto checked = check_config(config, track_set); !checked) return std::unexpected(checked.error());
  // Uses the normalised rate because build_tracks will run at it; history sizes judged at the raw
  // rate could differ.
  if (auto history = config.effect_buses.validate_storage(track_set.tracks.size(), engine_sample_rate(sample_rate));
      !history) {
    return std::unexpected(build_error(EngineBuildError::Kind::EffectBus, history.error().text()));
  }
  auto engine = build_tracks(track_set, budget, sample_rate);
  if (!engine) {
    if (!budget) sync::fatal("ordinary engine construction has no resource limit");
    EngineBuildError e;
    e.kind = EngineBuildError::Kind::Storage;
    e.storage = engine.error();
    return std::unexpected(e);
  }
  if (auto host = engine->install_midi_input_host(config.mpe_zones); !host) {
    if (const auto* mpe = std::get_if<MpeConfigError>(&host.error()))
      return std::unexpected(build_error(EngineBuildError::Kind::Mpe, mpe->text()));
    EngineBuildError e;
    e.kind = EngineBuildError::Kind::Storage;
    e.storage = std::get<ResourceAdmissionError>(host.error());
    return std::unexpected(e);
  }
  // Also called without a budget, which publishes that no work figures are present.
  if (auto set = engine->set_work_budget(config.budget); !set) {
    EngineBuildError e;
    e.kind = EngineBuildError::Kind::Budget;
    e.budget = set.error();
    return std::unexpected(e);
  }
  // Replacement needs the final latencies of a silent engine that has not
  // rendered; effects come last.
  if (config.replacement) {
    auto enabled = TrackReplacement::setup(std::move(*engine), config.replacement->tail_capacity,
                                           config.replacement->latency_reservation);
    if (!enabled) {
      const ReplacementError& fault = enabled.error();
      // A replacement fault caused by storage is reported as a Storage error, like those of the
      // other steps, so callers can recognise a lack of memory without knowing which step hit it.
      if (!fault.storage) return std::unexpected(build_error(EngineBuildError::Kind::Replacement, fault.text()));
      EngineBuildError e;
      e.kind = EngineBuildError::Kind::Storage;
      e.storage = *fault.storage;
      return std::unexpected(e);
    }
    engine = std::move(*enabled);
  }
  auto installed = install_master_effects(std::move(*engine), config.effect_buses);
  if (!installed) {
    const fx::EffectGraphError& fault = installed.error();
    // Layout and reservation faults both mean that storage could not be had, so they are converted
    // to the common Storage error. Other faults describe the effect graph and keep their text.
    if (fault.kind == fx::EffectGraphErrorKind::Layout || fault.kind == fx::EffectGraphErrorKind::Storage) {
      EngineBuildError e;
      e.kind = EngineBuildError::Kind::Storage;
      e.storage = fault.kind == fx::EffectGraphErrorKind::Layout ? ResourceAdmissionError::from_layout(fault.layout)
                                                                 : ResourceAdmissionError::from_storage(fault.storage);
      return std::unexpected(e);
    }
    return std::unexpected(build_error(EngineBuildError::Kind::EffectBus, fault.text()));
  }
  return std::move(*installed);
}

// ---------------------------------------------------------------- work budget

std::optional<WorkModel> SynthEngine::old_tail_work(const TrackSlot& track) const noexcept {
  // Adds up the replaced instruments that still sound on this track. No result means that a tail
  // has no work model, which differs from a zero total, the answer for a track without tails.
  WorkModel total;
  for (const MemberLease& tail : track.old_tails) {
    if (!tail) continue;
    const ReplacementMember& m = tail.object().members[tail.index()];
    if (!m.work_model) return std::nullopt;
    // Additions saturate, so an enormous total stays at the maximum and still exceeds a limit,
    // where a wrapped one would look small.
    add_saturating(total, scaled(*m.work_model, m.instrument->active_voice_count()));
  }
  return total;
}

std::optional<WorkModel> SynthEngine::old_tail_work(std::size_t track) const noexcept {
  if (track >= tracks_.size()) return std::nullopt;
  return old_tail_work(tracks_[track]);
}

// Gives the work of all sounding voices, old tails included. One unmodelled track or tail voids
// the total, since a partial sum would understate the load.
std::optional<WorkModel> SynthEngine::current_work() const {
  WorkModel total;
  for (const auto& track : tracks_) {
    if (!track.work_model) return std::nullopt;
    add_saturating(total, scaled(*track.work_model, track.instrument->active_voice_count()));
    const auto tails = old_tail_work(track);
    if (!tails) return std::nullopt;
    add_saturating(total, *tails);
  }
  return total;
}

std::expected<void, WorkBudgetError> SynthEngine::set_work_budget(const std::optional<WorkBudget>& budget) {
  // Removing the budget marks the work figures as absent but keeps the refusal count, which runs
  // over the life of the engine.
  if (!budget) {
    budget_.reset();
    telemetry_->work_present.store(0, std::memory_order_relaxed);
    telemetry_->budget_refused_note_ons.store(budget_refused_note_ons_, std::memory_order_relaxed);
    return {};
  }
  // Every model is checked before any sum, so the error can name the track. After this loop
  // current_work cannot come back empty.
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    if (!tracks_[i].work_model || !old_tail_work(tracks_[i])) {
      WorkBudgetError e;
      e.kind = WorkBudgetError::Kind::UnmodelledTrack;
      e.track = i;
      return std::unexpected(e);
    }
  }
  const auto current = current_work();
  if (!current) sync::fatal("all immutable models were checked");
  // A new budget must already admit what is sounding now. If it does not, the function returns
  // with the previous budget still in force.
  if (const auto violation = budget->check(*current)) {
    WorkBudgetError e;
    e.kind = WorkBudgetError::Kind::Violation;
    e.violation = *violation;
    return std::unexpected(e);
  }
  budget_ = budget;
  for (std::size_t i = 0; i < kWorkDimensions; ++i)
    telemetry_->work[i].store(current->counters[i], std::memory_order_relaxed);
  telemetry_->work_present.store(1, std::memory_order_relaxed);
  telemetry_->budget_refused_note_ons.store(budget_refused_note_ons_, std::memory_order_relaxed);
  return {};
}

BudgetView SynthEngine::budget_view(std::size_t t) const {
  BudgetView view;
  // An index out of range gives an empty view, which lets route_track_event ask for the view
  // before it tests the index.
  if (t >= tracks_.size()) return view;
  if (!budget_) {
    // Without a budget of the engine's, a track whose sources no callback
    // can afford is held to one of its own, over its own voices; and one a
    // voice of which takes longer than its period to render plays none.
    if (auto own = default_track_budget(tracks_[t].work_model)) {
      view.budget = own;
      view.model = *tracks_[t].work_model;
    } else {
      view.over_period = over_period(tracks_[t].instrument->voice_cost(), sample_rate_);
    }
    return view;
  }
  if (!tracks_[t].work_model) sync::fatal("budget requires modelled tracks");
  // The track's own live voices are left out of others_work. With 2, 4 and 1 voices on three
  // tracks, the view of the second holds 2 voices of the first and 1 of the third.
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    if (i == t) continue;
    if (!tracks_[i].work_model) sync::fatal("budget requires modelled tracks");
    add_saturating(view.others_work, scaled(*tracks_[i].work_model, tracks_[i].instrument->active_voice_count()));
  }
  // Tails are added for every track, this one included, because a replaced instrument is not among
  // the voices of the instrument that takes the note.
  for (const TrackSlot& track : tracks_) {
    const auto tails = old_tail_work(track);
    if (!tails) sync::fatal("budget requires modelled tails");
    add_saturating(view.others_work, *tails);
  }
  view.budget = budget_;
  view.model = *tracks_[t].work_model;
  return view;
}

// Counts live voices and those of replaced instruments still sounding, so a replacement does not
// free room under the voice limit until its old voices end.
std::uint64_t SynthEngine::total_voices() const noexcept {
  std::uint64_t total = 0;
  for (const auto& track : tracks_) {
    total = sync::sat_add(total, track.instrument->active_voice_count());
    for (const MemberLease& tail : track.old_tails) {
      if (tail) total = sync::sat_add(total, tail.object().members[tail.index()].instrument->active_voice_count());
    }
  }
  return total;
}

// ---------------------------------------------------------------- commands

// MPE input reaches the tracks through the same routing as track events,
// note starts included, so the voice limit and work budget apply to it.
class EngineMpeSink final : public MpeTrackSink {
 public:
  explicit EngineMpeSink(SynthEngine& engine) noexcept : engine_(engine) {}
  bool note_event(std::uint32_t track, const InstrumentNoteEvent& event) override {
    return engine_.route_track_event(track, TrackEvent::note(event));
  }
  bool holds_note(std::uint32_t track, NoteIdentity identity) const override {
    return track < engine_.tracks_.size() && engine_.tracks_[track].instrument->holds_note(identity);
  }
  void sustain(std::uint32_t track, bool down) override { engine_.route_track_event(track, TrackEvent::sustain(down)); }
  void silence(std::uint32_t track) override { engine_.route_track_event(track, TrackEvent::silence()); }
  void global_expression(std::uint32_t track, const ExpressionQuad& quad) override {
    if (track >= engine_.tracks_.size()) return;
    TrackSlot& slot = engine_.tracks_[track];
    // The slot remembers the expression only if the instrument accepted it, so the stored quad
    // always stands for something that was applied.
    if (!slot.instrument->set_global_expression(quad)) return;
    slot.global_expression = quad;
    slot.global_expression_present = 1;
  }

 private:
  SynthEngine& engine_;
};

// Releases the notes that the sequence started and would have ended later. Callers run it before
// the sequence position, the note list or the track's enabled state changes, because the pending
// note ends would otherwise be lost and the notes would hang.
void SynthEngine::release_deadlines(TrackSlot& track) {
  if (track.notes.active_deadlines == 0) return;
  // Releasing must not be refused, so the instrument is wrapped without voice or work limits.
  auto unlimited = BudgetedInstrument::unlimited(*track.instrument);
  track.notes.release_all(unlimited);
}

// Applies one command at the current frame. Values are checked before any state changes, and a
// command with a bad track or number is dropped without a report.
void SynthEngine::apply_command(const EngineCommand& command) {
  if (command.is_settings()) {
    if (command.track >= tracks_.size()) return;
    TrackSlot& track = tracks_[command.track];
    // The expression carried by modular settings is remembered in the slot as well, in the same
    // fields that the MPE sink fills.
    if (command.kind == static_cast<std::uint32_t>(SettingsKind::Modular) &&
        track.instrument->supports_global_expression()) {
      if (const auto quad = modular_global_expression(command.settings)) {
        track.global_expression = *quad;
        track.global_expression_present = 1;
      }
    }
    track.instrument->apply_settings(command.settings);
    return;
  }
  switch (command.command_kind()) {
    case EngineCommandKind::Empty:
      return;
    case EngineCommandKind::MpeMessage: {
      EngineMpeSink sink(*this);
      midi_input_host_.handle_message(command.mpe.input, command.mpe.message, sink, *telemetry_);
      return;
    }
    case EngineCommandKind::MpeReset: {
      EngineMpeSink sink(*this);
      midi_input_host_.reset(command.mpe.input, sink, *telemetry_);
      return;
    }
    case EngineCommandKind::TrackEvent:
      route_track_event(command.track, command.event);
      return;
    case EngineCommandKind::TrackLevel: {
      if (command.track >= tracks_.size() || !std::isfinite(command.level.value)) return;
      const float level = std::clamp(command.level.value, 0.0f, 4.0f);
      // Only the target moves, and the smoother ramps towards it while rendering, so the level
      // does not jump. A request of 6 is limited to 4.
      tracks_[command.track].level.target = level;
      // A replaced instrument still sounding follows its track's level.
      for (MemberLease& tail : tracks_[command.track].old_tails) {
        if (!tail) continue;
        ReplacementMember& member = tail.object().members[tail.index()];
        if (member.mapping)
          sync::fatal("internal error: entered unreachable code: mapping owners never enter old-tail storage");
        member.level.target = level;
      }
      return;
    }
    case EngineCommandKind::MasterGain:
      if (!std::isfinite(command.level.value)) return;
      master_gain_.target = std::clamp(command.level.value, 0.0f, 4.0f);
      return;
    case EngineCommandKind::TrackEnable: {
      if (command.track >= tracks_.size()) return;
      TrackSlot& track = tracks_[command.track];
      // Repeating the present state does nothing; otherwise a second disable would release the
      // notes again and a second enable would seek the track again.
      if (command.enable.disabled == track.disabled) return;
      track.disabled = command.enable.disabled;
      if (track.disabled) {
        release_deadlines(track);
        track.instrument->release_all();
        track.sustain = 0;
      } else {
        // dispatch_notes skips disabled tracks, so their cursor stands where it was. Seeking
        // brings it to the present position instead of letting missed notes start late.
        track.notes.seek(sequence_position_);
      }
      return;
    }
    case EngineCommandKind::Sequence:
      apply_sequence_command(command.sequence);
      return;
    case EngineCommandKind::Transport: {
      const auto& t = command.transport;
      // Both fields are tested before either is stored, so a command with a good anchor and a bad
      // tempo changes nothing.
      if (t.has_anchor && !valid_anchor(t.anchor_position)) return;
      if (t.has_tempo && !valid_tempo(t.tempo_bpm)) return;
      const double tempo = t.has_tempo ? t.tempo_bpm : transport_.tempo_bpm;
      if (t.has_anchor) {
        transport_.anchor_position = t.anchor_position;
      } else {
        // Without an anchor, a command that changes neither tempo nor running state is ignored,
        // which spares the position a needless recomputation and its rounding.
        if (tempo == transport_.tempo_bpm && t.running == transport_.running) return;
        // The position reached so far becomes the new anchor, so a tempo change bends the timeline
        // without a jump. After 48000 frames at 48 kHz and 120 BPM from anchor 0, the new anchor
        // is 2 and the frame count restarts at 0.
        transport_.anchor_position = transport_.musical_position();
      }
      transport_.frames_since_anchor = 0;
      transport_.tempo_bpm = tempo;
      transport_.running = t.running;
      return;
    }
    case EngineCommandKind::EffectParameter:
    case EngineCommandKind::EffectReset:
      apply_effect_command(command);
      return;
  }
}

// Delivers one event to a track and reports whether it took effect. Note starts are held to the
// disabled flag, the voice limit and the budget; releases and the other events skip those tests,
// so notes can still end on a disabled track.
bool SynthEngine::route_track_event(std::size_t t, const TrackEvent& event) {
  const bool in_range = t < tracks_.size();
  // One field carries two enumerations: values up to ReleaseHoldGroup are NoteEventKind, and
  // larger ones are TrackEventKind. This split must hold when either enumeration grows.
  if (event.kind <= static_cast<std::uint8_t>(NoteEventKind::ReleaseHoldGroup)) {
    const InstrumentNoteEvent& note = event.note_event;
    if (note.starts_note()) {
      const std::uint64_t total = total_voices();
      const BudgetView view = budget_view(t);
      if (!in_range || tracks_[t].disabled) return false;
      // A note still sounding in a replaced instrument is not started again.
      for (const MemberLease& tail : tracks_[t].old_tails) {
        if (tail && tail.object().members[tail.index()].instrument->holds_note(note.note.identity)) return false;
      }
      Instrument& inner = *tracks_[t].instrument;
      // The wrapper gets the voices sounding elsewhere, without those of its own instrument. With
      // 10 voices in total and 4 in this instrument, it is told of 6.
      BudgetedInstrument wrapper(view, inner, total - inner.active_voice_count(), voice_limit_);
      const bool took = wrapper.note_event(note);
      count_refusals(t, wrapper);
      return took;
    }
    return in_range && tracks_[t].instrument->note_event(note);
  }
  switch (static_cast<TrackEventKind>(event.kind)) {
    case TrackEventKind::NoteOn: {
      const std::uint64_t total = total_voices();
      const BudgetView view = budget_view(t);
      if (!in_range || tracks_[t].disabled) return false;
      Instrument& inner = *tracks_[t].instrument;
      BudgetedInstrument wrapper(view, inner, total - inner.active_voice_count(), voice_limit_);
      wrapper.note_on(event.key, event.cents, event.velocity);
      count_refusals(t, wrapper);
      // note_on returns nothing, so success is read from the refusal count of this fresh wrapper.
      return wrapper.refused() == 0;
    }
    case TrackEventKind::NoteOff:
      if (!in_range) return false;
      tracks_[t].instrument->note_off(event.key);
      return true;
    case TrackEventKind::Sustain:
      if (!in_range) return false;
      // The slot keeps its own copy of the pedal state next to the instrument's; Reset, Silence
      // and disabling the track set it back to 0.
      tracks_[t].sustain = event.down;
      tracks_[t].instrument->set_sustain(event.down != 0);
      return true;
    case TrackEventKind::Reset:
      if (!in_range) return false;
      tracks_[t].sustain = 0;
      tracks_[t].instrument->release_all();
      return true;
    case TrackEventKind::Silence:
      if (!in_range) return false;
      tracks_[t].sustain = 0;
      tracks_[t].instrument->silence_all();
      // Silence reaches the replaced instruments still sounding; reset does not.
      for (MemberLease& tail : tracks_[t].old_tails) {
        if (tail) tail.object().members[tail.index()].instrument->silence_all();
      }
      return true;
  }
  return false;
}

void SynthEngine::apply_sequence_command(const SequenceCommand& command) {
  switch (command.tag) {
    case SequenceCommand::Tag::ClearLoop:
      sequence_loop_.reset();
      return;
    case SequenceCommand::Tag::SetLoop:
      if (command.first < command.second)
        sequence_loop_ = std::pair{command.first, command.second};
      else
        sequence_loop_.reset();
      return;
    case SequenceCommand::Tag::Start:
      sequence_running_ = true;
      return;
    case SequenceCommand::Tag::Stop:
      // Notes held by the sequence are released before it stops, because a stopped sequence no
      // longer reaches their ends.
      for (auto& track : tracks_) release_deadlines(track);
      sequence_running_ = false;
      return;
    case SequenceCommand::Tag::Seek:
      // The release comes before the position moves, and the cursors are placed after it, so every
      // track continues from the same new position.
      for (auto& track : tracks_) release_deadlines(track);
      sequence_position_ = command.first;
      for (auto& track : tracks_) track.notes.seek(sequence_position_);
      return;
  }
}

// Exchanges note lists between the batch and the tracks without freeing memory here. Afterwards
// the batch holds the old lists, and its seek and run commands apply to the new ones.
void SynthEngine::install_note_lists(NoteListBatch& batch) {
  for (auto& entry : batch.entries) {
    if (entry.track >= tracks_.size()) continue;
    TrackSlot& track = tracks_[entry.track];
    // The pending ends belong to notes of the outgoing list, so they are released before that list
    // leaves the track.
    release_deadlines(track);
    std::vector<ScheduledNote> incoming = entry.notes ? std::move(*entry.notes) : std::vector<ScheduledNote>{};
    std::swap(track.notes.notes, incoming);
    // Whatever owns storage goes back to be freed on the control side, an
    // empty list included; only a list without storage is dropped here.
    if (incoming.capacity() == 0)
      entry.notes.reset();
    else
      entry.notes = std::move(incoming);
    track.notes.seek(sequence_position_);
  }
  // The seek comes before a start, so a batch with both begins playing at the requested position
  // and not at the old one.
  if (batch.seek) apply_sequence_command(SequenceCommand::seek(*batch.seek));
  switch (batch.running) {
    case NoteListBatch::Running::Stop: apply_sequence_command(SequenceCommand::stop()); break;
    case NoteListBatch::Running::Start: apply_sequence_command(SequenceCommand::start()); break;
    case NoteListBatch::Running::Leave: break;
  }
}

bool SynthEngine::is_silent() const {
  for (const auto& track : tracks_) {
    // An idle instrument is not enough: its alignment delay may still hold sound that has not
    // reached the mix, and the insert may still ring.
    if (!track.instrument->is_idle() || track.alignment.holds_sound()) return false;
    if (track.insert_effects && !track.insert_effects->is_silent()) return false;
    for (const MemberLease& tail : track.old_tails) {
      if (!tail) continue;
      const ReplacementMember& m = tail.object().members[tail.index()];
      if (!m.instrument->is_idle() || m.alignment.holds_sound()) return false;
    }
  }
  return !master_effects_ || master_effects_->master.is_silent();
}

// ---------------------------------------------------------------- rendering

void SynthEngine::dispatch_notes() {
  // The running total is corrected after each track, so later tracks see the voices that earlier
  // ones have just started. With a total of 10 and 4 on the first track, others is 6; if that
  // track then has 7, the next one starts from 13.
  std::uint64_t total = total_voices();
  for (std::size_t t = 0; t < tracks_.size(); ++t) {
    TrackSlot& track = tracks_[t];
    if (track.disabled) continue;
    // Taken inside the loop on purpose: the view sums the work of the other tracks, which may have
    // grown in the previous pass.
    const BudgetView view = budget_view(t);
    const std::uint64_t before = track.instrument->active_voice_count();
    const std::uint64_t others = total - before;
    BudgetedInstrument wrapper(view, *track.instrument, others, voice_limit_);
    track.notes.dispatch_due(sequence_position_, wrapper);
    count_refusals(t, wrapper);
    total = others + track.instrument->active_voice_count();
  }
}

// Adds the wrapper's refusals to the engine counters and keeps the details of the first work
// refusal of each track. Refusals by the voice limit alone are counted but leave no record.
void SynthEngine::count_refusals(std::size_t t, const BudgetedInstrument& wrapper) noexcept {
  refused_note_ons_ += wrapper.refused();
  budget_refused_note_ons_ += wrapper.refused_by_work();
  const std::optional<GraphWorkViolation>& violation = wrapper.work_violation();
  const bool over_period = wrapper.refused_over_period();
  if ((!violation && !over_period) || t >= telemetry_->budget_refusals.size()) return;
  // Logged on the control side (BudgetRefusalLog); the figures go once.
  BudgetRefusal& record = telemetry_->budget_refusals[t];
  // Once the flag is set the record is never written again, so the reader can use its plain fields
  // while rendering continues.
  if (record.refused.load(std::memory_order_relaxed) != 0) return;
  if (over_period) {
    record.over_period = *wrapper.over_period();
  } else {
    record.dimension = violation->dimension;
    record.limit = violation->limit;
    record.proposed = violation->proposed;
    record.voice_cost = wrapper.voice_model().counters[static_cast<std::size_t>(violation->dimension)];
  }
  // Must stay the last write: the release order makes the fields above visible to whoever acquires
  // this flag.
  record.refused.store(1, std::memory_order_release);
}

// Finds how many frames can be rendered before something must happen: the end of the block, the
// next event, the loop end or a note boundary. At position 64 an event at offset 100 cuts the
// segment to 36 frames.
std::size_t SynthEngine::segment_length(std::size_t pos, std::size_t frames, std::span<const ScheduledEvent> events,
                                        std::size_t next_event) const {
  std::uint64_t n = std::min<std::uint64_t>(kSegmentFrames, frames - pos);
  if (next_event < events.size()) n = std::min<std::uint64_t>(n, events[next_event].offset - pos);
  if (sequence_running_) {
    // Cutting at the loop end lets advance_sequence land on it exactly. A position already past
    // the end is not cut and plays on without looping.
    if (sequence_loop_ && sequence_loop_->second > sequence_position_)
      n = std::min(n, sequence_loop_->second - sequence_position_);
    for (const auto& track : tracks_) {
      if (track.disabled) continue;
      if (const auto cut = track.notes.next_cut(sequence_position_)) n = std::min(n, *cut - sequence_position_);
    }
  }
  // At least one frame is returned even if a boundary lies at the present position, so the loop in
  // render_block always advances.
  return static_cast<std::size_t>(std::max<std::uint64_t>(n, 1));
}

void SynthEngine::advance_sequence(std::uint64_t frames) {
  const std::uint64_t old = sequence_position_;
  const std::uint64_t next = sync::sat_add(old, frames);
  sequence_position_ = next;
  // The wrap happens only when this step crosses the loop end. From 4700 with 100 frames and an
  // end of 4800, the position returns to the loop start and held sequence notes are released.
  if (sequence_loop_ && old < sequence_loop_->second && sequence_loop_->second <= next) {
    sequence_position_ = sequence_loop_->first;
    for (auto& track : tracks_) {
      release_deadlines(track);
      track.notes.seek(sequence_position_);
    }
  }
}

// Each value is stored relaxed and on its own, so a reader may combine figures from two
// neighbouring blocks and must not rely on them matching.
void SynthEngine::publish_telemetry() {
  EngineTelemetry& t = *telemetry_;
  t.sequence_position.store(sequence_position_, std::memory_order_relaxed);
  t.sequence_running.store(sequence_running_ ? 1 : 0, std::memory_order_relaxed);
  t.active_voice_total.store(static_cast<std::uint32_t>(total_voices()), std::memory_order_relaxed);
  t.rendered_blocks_count.store(rendered_blocks_, std::memory_order_relaxed);
  t.refused_note_ons.store(refused_note_ons_, std::memory_order_relaxed);
  t.musical_position.store(transport_.musical_position(), std::memory_order_relaxed);
  t.tempo_bpm.store(transport_.tempo_bpm, std::memory_order_relaxed);
  t.transport_running.store(transport_.running ? 1 : 0, std::memory_order_relaxed);
  // Without a budget nothing is stored here, since set_work_budget has already marked the figures
  // as absent.
  if (budget_) {
    if (const auto work = current_work()) {
      for (std::size_t i = 0; i < kWorkDimensions; ++i) t.work[i].store(work->counters[i], std::memory_order_relaxed);
      t.work_present.store(1, std::memory_order_relaxed);
    } else {
      t.work_present.store(0, std::memory_order_relaxed);
    }
  }
  t.budget_refused_note_ons.store(budget_refused_note_ons_, std::memory_order_relaxed);
  std::uint64_t silenced = 0;
  for (const auto& track : tracks_) silenced += track.instrument->silenced_failures();
  t.silenced_failures.store(silenced, std::memory_order_relaxed);
}

std::uint64_t handoff_payload(const EffectHandoffTake& take) noexcept {
  // The recorder takes 64 bits, so only the low half of the 128-bit token is kept. A refused
  // hand-off and one without a completion both give 0.
  return take.completion_token ? static_cast<std::uint64_t>(*take.completion_token) : 0;
}

RenderOutcome SynthEngine::render_block(std::span<float> left, std::span<float> right,
                                        std::span<const ScheduledEvent> events, const BlockRecorder* recorder) {
  // Only the length common to both channels is rendered, so extra samples in a longer buffer stay
  // untouched.
  const std::size_t frames = std::min(left.size(), right.size());
  RenderOutcome outcome;

  // 1. Events are checked before anything changes.
  std::uint64_t previous = 0;
  // Offsets must not descend and may equal the block length. In a block of 256 frames, 0, 64, 64,
  // 256 is accepted, while 257 or the pair 64, 32 is refused with the index of the offending
  // event.
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::uint64_t o = events[i].offset;
    if (o > frames) {
      outcome.kind = RenderOutcome::Kind::InvalidEvents;
      outcome.invalid = {EventOffsetError::Kind::OffsetOutOfRange, i, o, frames, 0};
      return outcome;
    }
    if (o < previous) {
      outcome.kind = RenderOutcome::Kind::InvalidEvents;
      outcome.invalid = {EventOffsetError::Kind::DescendingOffsets, i, o, 0, previous};
      return outcome;
    }
    previous = o;
  }
  PerformanceRecorder* const rec = recorder ? recorder->recorder : nullptr;
  const std::uint64_t base = recorder ? recorder->base_host_frame : 0;

  // 2. Start of the call: the effect hand-off, unless the renderer took it
  // already in this call. No replacement is configured.
  has_rendered_ = true;
  // The flag spares a second take in the same call and is cleared at once, so the next call looks
  // into the mailbox again.
  if (handoff_taken_ == 1) {
    handoff_taken_ = 0;
  } else {
    const std::optional<EffectHandoffTake> take = take_effect_handoff();
    if (take && rec) rec->record_handoff(base, handoff_payload(*take));
  }

  // 3. Replacements, unless the renderer committed them in this call.
  if (replacements_committed_ == 1) {
    // A value of 1 means the commit is already done and resets to 0. At 0 the commit happens here,
    // and any other value skips it and is left alone.
    replacements_committed_ = 0;
  } else if (replacements_committed_ == 0) {
    const std::optional<GroupCommitRecord> record = commit_replacements(nullptr, frames);
    if (record && rec) {
      for (const GroupCommitRecord::Member& m : record->members) {
        if (m.present) rec->record_boundary();
      }
    }
  }

  // 3. Mode, for the whole call: with a staged host every segment is first
  // rendered frame by frame on the hosts, and a failed frame ends the call.
  const bool staged = has_staged_hosts();
  std::optional<StagedHostFailure> failure;

  // 4. Segments.
  std::size_t pos = 0;
  std::size_t next_event = 0;
  while (pos < frames && !failure) {
    // All events at this frame are applied before the sequence starts its notes, so a level, seek
    // or note list change already counts for them.
    while (next_event < events.size() && events[next_event].offset == pos) {
      apply_command(events[next_event].command);
      if (rec) rec->record_at_offset(base, events[next_event].offset, events[next_event].command);
      ++next_event;
    }
    if (sequence_running_) dispatch_notes();
    // Must follow the event loop and the note dispatch: the next event now lies strictly ahead,
    // and the note ends just scheduled can shorten the segment.
    std::size_t n = segment_length(pos, frames, events, next_event);
    if (staged) {
      // The hosts may deliver fewer frames than asked, and the segment shrinks to match. If a
      // failure comes with some good frames, those are still mixed before the loop condition ends
      // the call.
      const StagedHostBlock block = staged_host_block(n, outcome.work);
      failure = block.failure;
      if (block.frames == 0) break;
      n = static_cast<std::size_t>(block.frames);
    }

    const StereoView mix{left.subspan(pos, n), right.subspan(pos, n)};
    // The tracks add to the output buffers, so the caller's old contents have to be cleared first.
    std::fill(mix.left.begin(), mix.left.end(), 0.0f);
    std::fill(mix.right.begin(), mix.right.end(), 0.0f);
    // The scratch holds kSegmentFrames samples, and segment_length never returns more, so these
    // subspans stay in bounds.
    const StereoView scratch{std::span(scratch_left_).first(n), std::span(scratch_right_).first(n)};
    for (auto& track : tracks_) {
      pass_transport(track, staged);
      // Any installed bus creates the rack, so from then on every track takes this path, including
      // those without an insert of their own.
      if (master_effects_) {
        render_track_inserts(track, scratch, mix);
      } else {
        render_source_staged(*track.instrument, alignment_of(track), track.level, scratch, mix);
        render_old_tails(track, scratch, mix);
      }
    }
    // A set with only track inserts has a rack whose master is empty, hence the second test.
    if (master_effects_ && !master_effects_->master.empty()) {
      if (!master_effects_->master.process_block(mix.left, mix.right)) sync::fatal("equal engine master effect channels");
    }

    for (std::size_t i = 0; i < n; ++i) {
      // The gain advances once per frame and serves both channels, which keeps the stereo balance
      // steady during a ramp. The clip comes after the gain, so it bounds the final output.
      const float g = static_cast<float>(master_gain_.step());
      mix.left[i] = soft_clip(mix.left[i] * g);
      mix.right[i] = soft_clip(mix.right[i] * g);
    }

    // Time moves only after the segment is rendered, so the tracks were given the position of its
    // first frame.
    if (transport_.running) {
      unsigned __int128 sum;
      // Frames are counted as an integer and converted only when needed, which avoids the rounding
      // drift of adding small fractions. If the count overflows, the elapsed part is folded into
      // the anchor and counting restarts from this segment.
      if (__builtin_add_overflow(transport_.frames_since_anchor, static_cast<unsigned __int128>(n), &sum)) {
        transport_.anchor_position += static_cast<double>(transport_.frames_since_anchor) * transport_.tempo_bpm /
                                      (transport_.sample_rate * 60.0);
        transport_.frames_since_anchor = n;
      } else {
        transport_.frames_since_anchor = sum;
      }
    }
    if (sequence_running_) advance_sequence(n);
    pos += n;
  }

  // 6. A staged failure leaves the later events unapplied.
  if (failure) {
    outcome.kind = RenderOutcome::Kind::Stopped;
    outcome.staged_failure = *failure;
    outcome.failed_offset = pos;
    outcome.completed_frames = pos;
    // Counts the events applied before the stop, so the caller can tell which ones are still
    // outstanding.
    outcome.committed_events = next_event;
    ++rendered_blocks_;
    publish_telemetry();
    telemetry_->staged_failures.fetch_add(1, std::memory_order_relaxed);
    return outcome;
  }

  // 6. Events at the block end.
  while (next_event < events.size()) {
    apply_command(events[next_event].command);
    if (rec) rec->record_at_offset(base, events[next_event].offset, events[next_event].command);
    ++next_event;
  }
  outcome.kind = RenderOutcome::Kind::Completed;
  outcome.completed_frames = frames;
  outcome.committed_events = events.size();
  ++rendered_blocks_;
  publish_telemetry();
  return outcome;
}

}  // namespace corvina::synth
