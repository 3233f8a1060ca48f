#pragma once
// The synthesis engine: an ordered list of tracks, each owning one
// instrument with its scheduled notes, alignment delay, level and sustain
// state, plus the note sequence, the musical transport, the voice limit and
// work budget, and the master gain.
//
// A note's way in here: the control side pushes an EngineCommand (kind 12,
// a track event) into the EngineCommandRing of its EngineOutput; on the
// rendering thread the OutputRenderer drains the ring before each block and
// calls apply_command, which routes the event to its track's instrument;
// render_block then renders every track, sums them, applies the master gain
// and soft clip, and the renderer hands the frames to the device callback.
// The control thread builds the engine and owns EngineOutput; after the
// hand-off the engine belongs to the rendering thread alone.
//
// Section index:
//   construction  ordinary / create / build_tracks / check_config  (control thread)
//   commands      apply_command / route_track_event / sequence / note lists  (rendering thread)
//   effects       install_master_effects / enable_effect_handoff  (control thread)
//                 take_effect_handoff / render_track_inserts  (rendering thread)
//   replacement   TrackReplacement::setup / replacement_handle  (control thread)
//                 commit_replacements / render_old_tails  (rendering thread)
//   rendering     render_block  (rendering thread; no alloc, no lock)
//
// The folders of synth/ stand in layers, each including only those below it
// (synth/LAYERS lists them and tools/check-layers holds the build to it):
//   the shared vocabulary at the top of synth/
//   comb, decode, generation, generator_return, noise, sample, sync,
//     trigger_delay: the small building blocks
//   phase_reconstruction, then wavetable: the numeric sources
//   envelope
//   instrument: the contract with its build errors, work, records and commands
//   voice, then instruments (the models), then unison and latency
//   modular: the modular runtime and host
//   mpe, source_program
//   engine: the factory over every model, and this engine
//   schedule, then output, then documents, then api
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fx/graph/runtime.hpp"
#include "fx/smoother.hpp"
#include "sync/lease_mailbox.hpp"
#include "synth/engine/effects.hpp"
#include "synth/engine/replacement.hpp"
#include "synth/engine/scheduled_notes.hpp"
#include "synth/engine/track_set.hpp"
#include "synth/engine/work_budget.hpp"
#include "synth/instrument/commands.hpp"
#include "synth/instrument/errors.hpp"
#include "synth/instrument/render_outcome.hpp"
#include "synth/latency/alignment.hpp"
#include "synth/mpe/midi_input_host.hpp"
#include "synth/mpe/telemetry.hpp"

namespace corvina::synth {

struct PreparedScene;
struct EngineDocuments;
struct SceneError;

inline constexpr std::size_t kSegmentFrames = 256;
inline constexpr double kLevelSmoothingMs = 15.0;

// Engine rate: non-finite -> 48000; else clamped to 8000..384000 and rounded
// half away from zero.
float engine_sample_rate(float rate) noexcept;

struct TrackSlot {
  std::optional<WorkModel> work_model;
  ScheduledNotes notes;
  AlignmentDelay alignment;
  std::unique_ptr<Instrument> instrument;
  std::unique_ptr<fx::EffectRuntime> insert_effects;
  fx::OnePoleSmoother64 level;
  std::uint64_t generation = 0;
  // Replaced instruments still sounding; empty until replacement is enabled.
  std::vector<MemberLease> old_tails;
  std::uint32_t global_expression_present = 0;
  ExpressionQuad global_expression{};
  float initial_level = 1.0f;
  bool disabled = false;
  std::uint8_t sustain = 0;
};

// One entry of a note-list batch.
struct NoteListEntry {
  std::uint8_t track = 0;
  std::optional<std::vector<ScheduledNote>> notes;
};

struct NoteListBatch {
  // What the batch does to the sequence's running state.
  enum class Running : std::uint8_t { Stop = 0, Start = 1, Leave = 2 };
  std::optional<std::uint64_t> seek;
  std::vector<NoteListEntry> entries;
  Running running = Running::Leave;
};

// The recorder of a render call: the performance recorder and the block's
// base host frame.
class PerformanceRecorder;
struct BlockRecorder {
  PerformanceRecorder* recorder = nullptr;
  std::uint64_t base_host_frame = 0;
};

struct StereoView;

// What one take of the effect hand-off did.
struct EffectHandoffTake {
  std::optional<EffectHandoffRefusal> refusal{};      // refused and sent back
  std::optional<unsigned __int128> completion_token{};  // adopted, with a notice
};

// The word a recorded hand-off carries: the low half of its completion token.
std::uint64_t handoff_payload(const EffectHandoffTake& take) noexcept;

class SynthEngine;

struct TrackReplacement {
  // Enables replacement on a freshly built engine, before it renders, sounds
  // or shares its telemetry; the engine is dropped on error.
  // control thread; allocates
  static std::expected<SynthEngine, ReplacementError> setup(SynthEngine engine, std::uint64_t tail_capacity,
                                                            float latency_reservation);
};

class SynthEngine {
 public:
  // The tracks only, every optional facility off; cannot fail.
  // control thread; allocates
  static SynthEngine ordinary(const TrackSetSpec& track_set, float sample_rate);

  // The full engine from a configuration, optionally inside a memory budget.
  // control thread; allocates
  static std::expected<SynthEngine, EngineBuildError> create(const EngineConfig& config,
                                                             const TrackSetSpec& track_set,
                                                             const dsp::SynthesisMemoryBudget* budget,
                                                             float sample_rate);

  static std::expected<SynthEngine, ResourceAdmissionError> build_tracks(const TrackSetSpec& track_set,
                                                                        const dsp::SynthesisMemoryBudget* budget,
                                                                        float sample_rate);

  static std::expected<void, EngineBuildError> check_config(const EngineConfig& config,
                                                            const TrackSetSpec& track_set);
  // The zone rules in list order, a member track being fit when `fit` says
  // so; the first failure. control thread
  static std::expected<void, MpeConfigError> check_mpe_zones(std::span<const MpeZoneSpec> zones,
                                                             std::size_t track_count,
                                                             const std::function<bool(std::size_t)>& fit);

  // A prepared scene, after its external files are hashed again. Modular
  // tracks are refused until modular programs can be built.
  // control thread; allocates
  static std::expected<SynthEngine, SceneError> from_scene(const PreparedScene& scene);
  // The same inside a memory budget: every track's prepared objects must
  // carry that budget before anything is built.
  static std::expected<SynthEngine, SceneError> from_scene_in_pool(const PreparedScene& scene,
                                                                   const dsp::SynthesisMemoryBudget& budget);
  static std::expected<void, ResourceAdmissionError> check_pool_admission(const TrackSetSpec& track_set,
                                                                          const dsp::SynthesisMemoryBudget& budget);
  // Admitted documents: the configuration is checked as a whole, then built;
  // a refusal is the failing check's text. control thread; allocates
  static std::expected<SynthEngine, std::string> from_documents(const EngineDocuments& documents,
                                                                const TrackSetSpec& track_set, float sample_rate);
  static std::expected<void, std::string> check_documents(const EngineDocuments& documents,
                                                          const TrackSetSpec& track_set);
  static std::expected<SynthEngine, std::string> from_documents_in_pool(const EngineDocuments& documents,
                                                                        const TrackSetSpec& track_set,
                                                                        float sample_rate,
                                                                        const dsp::SynthesisMemoryBudget& budget);
  // Installs the master chain and the track inserts of `buses`; once, before
  // the first render. The engine is dropped on error.
  // control thread; allocates
  static std::expected<SynthEngine, fx::EffectGraphError> install_master_effects(SynthEngine engine,
                                                                                 const fx::EffectBusSet& buses);
  // Creates the hand-off mailbox (capacity 0 means 8, at most 64) and the
  // shared identity; once, before the first render. control thread; allocates
  static std::expected<SynthEngine, EngineBuildError> enable_effect_handoff(SynthEngine engine,
                                                                            std::uint64_t capacity);
  // Takes, checks and adopts a pending hand-off; nothing when none is
  // pending or the facility is off. rendering thread; no alloc, no lock
  std::optional<EffectHandoffTake> take_effect_handoff() noexcept;

  SynthEngine(SynthEngine&&) noexcept = default;
  SynthEngine& operator=(SynthEngine&&) noexcept = default;

  // Present once replacement is enabled. control thread
  std::optional<ReplacementHandle> replacement_handle() const;
  bool replacement_enabled() const noexcept { return replacement_mailbox_ != nullptr; }
  // Takes a pending group, checks it whole and commits it or hands it back
  // refused. `sources` is the output's source-program part, if any.
  // rendering thread; no alloc, no lock
  std::optional<GroupCommitRecord> commit_replacements(SourceProgramOutput* sources, std::uint64_t frames) noexcept;
  // 0 the loop commits, 1 the renderer already did, 2 not configured.
  std::uint8_t replacements_committed() const noexcept { return replacements_committed_; }
  void mark_replacements_committed() noexcept {
    if (replacements_committed_ != 2) replacements_committed_ = 1;
  }

  // Renders min(left, right) frames, applying `events` at their offsets.
  // rendering thread; no alloc, no lock, no wait
  RenderOutcome render_block(std::span<float> left, std::span<float> right, std::span<const ScheduledEvent> events,
                             const BlockRecorder* recorder = nullptr);

  // One segment of `frames` frames (1..256) on every staged host, tracks in
  // order, each before its old tails, frame by frame; each frame's work goes
  // into `total`. Every host commits what it completed. rendering thread;
  // no alloc, no lock
  StagedHostBlock staged_host_block(std::uint64_t frames, GraphWork& total) noexcept;
  // Whether a track instrument or an old tail answers a staged-block view.
  bool has_staged_hosts() noexcept;

  // rendering thread; no alloc, no lock
  void apply_command(const EngineCommand& command);
  bool route_track_event(std::size_t track, const TrackEvent& event);
  void apply_sequence_command(const SequenceCommand& command);
  // Swaps the batch's lists into the tracks; the batch keeps the old ones.
  void install_note_lists(NoteListBatch& batch);

  // Every instrument idle and every delay drained.
  bool is_silent() const;

  // Σ work_model × active voices over the tracks; absent when a track has
  // no model.
  std::optional<WorkModel> current_work() const;
  // Σ work_model × active voices over the track's old tails; absent when a
  // tail has no model or the track does not exist. rendering thread; no alloc
  std::optional<WorkModel> old_tail_work(std::size_t track) const noexcept;
  std::expected<void, WorkBudgetError> set_work_budget(const std::optional<WorkBudget>& budget);
  // What a note start on the track is checked against: the engine's budget
  // over every track, or without one the track's default budget over its
  // own voices (default_track_budget).
  BudgetView budget_view(std::size_t track) const;

  // Read access for the renderer, telemetry and tests.
  const std::vector<TrackSlot>& tracks() const noexcept { return tracks_; }
  std::vector<TrackSlot>& tracks() noexcept { return tracks_; }
  const Transport& transport() const noexcept { return transport_; }
  const fx::OnePoleSmoother64& master_gain() const noexcept { return master_gain_; }
  std::uint64_t voice_limit() const noexcept { return voice_limit_; }
  std::uint64_t rendered_blocks() const noexcept { return rendered_blocks_; }
  std::uint32_t refused_note_ons() const noexcept { return refused_note_ons_; }
  std::uint32_t budget_refused_note_ons() const noexcept { return budget_refused_note_ons_; }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> sequence_loop() const noexcept { return sequence_loop_; }
  std::uint64_t sequence_position() const noexcept { return sequence_position_; }
  bool sequence_running() const noexcept { return sequence_running_; }
  float sample_rate() const noexcept { return sample_rate_; }
  bool has_rendered() const noexcept { return has_rendered_; }
  const std::optional<WorkBudget>& budget() const noexcept { return budget_; }
  const std::shared_ptr<EngineTelemetry>& telemetry() const noexcept { return telemetry_; }
  const std::optional<dsp::SynthesisMemoryBudget>& resource_budget() const noexcept { return resource_budget_; }
  const MidiInputHost& midi_input_host() const noexcept { return midi_input_host_; }
  const EffectRack* master_effects() const noexcept { return master_effects_.get(); }
  EffectRack* master_effects() noexcept { return master_effects_.get(); }
  const dsp::SynthesisReservation& effect_reservation() const noexcept { return effect_reservation_; }
  // The control side's halves of the hand-off (null until enabled).
  std::shared_ptr<EffectHandoffIdentity> effect_handoff_identity() const { return handoff_identity_; }
  std::shared_ptr<sync::LeaseMailbox<EffectHandoff>> effect_handoff_mailbox() const { return handoff_mailbox_; }
  // 0 the loop takes the hand-off, 1 the renderer already did, 2 not configured.
  std::uint8_t handoff_taken() const noexcept { return handoff_taken_; }
  void mark_handoff_taken() noexcept {
    if (handoff_taken_ != 2) handoff_taken_ = 1;
  }

 private:
  friend struct EffectHandoff;
  friend struct EffectControlBatch;
  SynthEngine() = default;

  void render_track_inserts(TrackSlot& track, StereoView scratch, StereoView mix);
  void render_old_tails(TrackSlot& track, StereoView scratch, StereoView out);
  // set_transport on the track's instrument and old tails, staged hosts
  // excepted in staged mode (their staged block carried it).
  void pass_transport(TrackSlot& track, bool staged) noexcept;
  bool preflight_member(ReplacementMember& member) const noexcept;
  void commit_member(ReplacementMember& member, MemberLease lease) noexcept;
  friend struct TrackReplacement;
  friend class EngineMpeSink;
  // The MPE input host for `zones`, after the tracks are built and before
  // the telemetry is shared. control thread; allocates
  std::expected<void, MpeHostError> install_midi_input_host(std::span<const MpeZoneSpec> zones);
  void apply_effect_command(const EngineCommand& command);

  std::uint64_t total_voices() const noexcept;
  std::optional<WorkModel> old_tail_work(const TrackSlot& track) const noexcept;
  void release_deadlines(TrackSlot& track);
  void advance_sequence(std::uint64_t frames);
  void dispatch_notes();
  std::size_t segment_length(std::size_t pos, std::size_t frames, std::span<const ScheduledEvent> events,
                             std::size_t next_event) const;
  void publish_telemetry();
  // Adds a note-starting call's refusals to the engine's counts and hands a
  // track's first work refusal to the telemetry. audio thread; no alloc, no lock
  void count_refusals(std::size_t track, const BudgetedInstrument& wrapper) noexcept;

  MidiInputHost midi_input_host_;
  std::vector<float> scratch_left_;
  std::vector<float> scratch_right_;
  Transport transport_{};
  std::optional<WorkBudget> budget_;
  fx::OnePoleSmoother64 master_gain_{};
  std::uint64_t voice_limit_ = 128;
  std::uint64_t rendered_blocks_ = 0;
  std::optional<dsp::SynthesisMemoryBudget> resource_budget_;
  std::shared_ptr<EngineTelemetry> telemetry_;
  std::vector<TrackSlot> tracks_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> sequence_loop_;
  std::uint64_t sequence_position_ = 0;
  bool sequence_running_ = false;
  float sample_rate_ = 48000.0f;
  std::uint32_t refused_note_ons_ = 0;
  std::uint32_t budget_refused_note_ons_ = 0;
  bool has_rendered_ = false;
  std::unique_ptr<EffectRack> master_effects_;
  dsp::SynthesisReservation effect_reservation_{};
  std::shared_ptr<EffectHandoffIdentity> handoff_identity_;
  std::shared_ptr<sync::LeaseMailbox<EffectHandoff>> handoff_mailbox_;
  std::uint8_t handoff_taken_ = 2;
  std::shared_ptr<ReplacementSetup> replacement_setup_;
  std::shared_ptr<ReplacementMailbox> replacement_mailbox_;
  std::uint8_t replacements_committed_ = 2;
};

}  // namespace corvina::synth
