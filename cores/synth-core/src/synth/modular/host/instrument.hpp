#pragma once
// Section index:
//   ControlQuad, ModularTransport   the instrument's expression lanes and its
//                                   musical position
//   ModularInstrument               what one modular instrument owns: program,
//                                   reservations, shared resources, both
//                                   parameter matrices, macros, controls,
//                                   optional staged storage
//   build / build_in_pool           the two building paths (recipe, one
//                                   grand-total reservation, assembly)
//   cold_twin / copy_state_from     a second instrument over the owner's exact
//                                   resources, and the state copy into it
//   admit_staged_storage            staged storage added later, paid by a new
//                                   reservation from the same budget
//   the Instrument contract         notes, expression, sustain, render,
//                                   transport, reset (instrument_play.cpp)
//   updates                         parameters, macros, envelope, tuning and
//                                   the effective state (instrument_updates.cpp)
//
// Building and staged-storage admission run on a control thread before the
// instrument reaches the audio thread; every contract operation and update
// runs on the audio thread: no alloc, no lock.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "dsp/memory/resources.hpp"
#include "synth/envelope/envelope_law.hpp"
#include "synth/instrument/effective_state.hpp"
#include "synth/instrument/instrument.hpp"
#include "synth/instrument/probe.hpp"
#include "synth/modular/host/modular_update.hpp"
#include "synth/modular/runtime/modular_transport.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "synth/modular/runtime/program.hpp"
#include "synth/modular/storage/parameter_rows.hpp"
#include "synth/modular/storage/resource_bundle.hpp"
#include "synth/modular/storage/storage_plan.hpp"
#include "synth/voice/voice_bank.hpp"

namespace corvina::synth {

struct StagedStorage;
struct StagedFrameOutcome;
struct StagedBlockOutcome;

// Lane 0 pitch bend in semitones (−120..120), lanes 1..3 controls 0..1.
struct ControlQuad {
  std::array<float, 4> lanes{};
  friend bool operator==(const ControlQuad&, const ControlQuad&) = default;
};

using ModularVoiceBank = VoiceBank<ModularVoice>;

// frames × tempo / (60 × rate), the frame count taken as binary64.
inline double transport_beats(unsigned __int128 frames, double tempo_bpm, double rate_hz) noexcept {
  return static_cast<double>(frames) * tempo_bpm / (60.0 * rate_hz);
}
// `frames` later; when the 128-bit count overflows, its old value moves into
// the beat position and the count restarts at `frames`.
inline ModularTransport advanced(ModularTransport t, std::uint64_t frames) noexcept {
  const unsigned __int128 old = t.frames;
  if (__builtin_add_overflow(old, static_cast<unsigned __int128>(frames), &t.frames)) {
    t.beat_position += transport_beats(old, t.tempo_bpm, t.rate_hz);
    t.frames = frames;
  }
  return t;
}
// At another rate (or a NaN one) the position moves into the beat position
// and the count restarts at the given rate.
inline ModularTransport reanchored(ModularTransport t, double rate_hz) noexcept {
  if (!(t.rate_hz == rate_hz)) {
    t.beat_position += transport_beats(t.frames, t.tempo_bpm, t.rate_hz);
    t.frames = 0;
    t.rate_hz = rate_hz;
  }
  return t;
}

class ModularInstrument final : public Instrument, public StagedBlockHost {
 public:
  // Plain path: no budget; a recipe error is fatal ("validated modular graph
  // has an addressable storage recipe"). Staged storage is added when the
  // program forces staging. Control thread; allocates.
  static ModularInstrument build(SharedProgram program, std::uint64_t voice_count, float sample_rate);
  // Budgeted path: the recipe's grand total is reserved from `pool` in one
  // request; a recipe error or a refused reservation is returned.
  static std::expected<ModularInstrument, dsp::SynthesisStorageError> build_in_pool(
      SharedProgram program, std::uint64_t voice_count, const dsp::SynthesisMemoryBudget& pool, bool staged,
      float sample_rate);

  // Whether the program's nodes need staged rendering (the reconstruction
  // kernels with the decimator tables). Control thread.
  static bool forces_staging(const ModularProgram& program) noexcept;

  // Resource assembly: splits the reservation (exactly the recipe's grand
  // total, absent on the plain path), builds the shared resources and the
  // matrices, assembles the instrument and prepares staged storage when asked
  // or forced. Every mismatch with the recipe is fatal.
  static ModularInstrument assemble_resources(const SharedProgram& program, const StorageRecipe& recipe, bool staged,
                                              std::optional<dsp::SynthesisReservation> reservation);
  // The instrument over its program, rows and bundle: the voice bank the
  // recipe plans (one voice under a mono state, or a pool), transport at its
  // start, controls and macros zero, the program's envelope, tuning and
  // control memory; no staged storage, no reservations.
  static ModularInstrument assemble(SharedProgram program, const StorageRecipe& recipe, ParameterMatrix admitted,
                                    ParameterMatrix effective, ResourceBundle bundle);

  // A second instrument sharing the owner's program and resources, holding a
  // copy of its state; fatal when the copy fails.
  static ModularInstrument cold_twin(const ModularInstrument& owner, const StorageRecipe& recipe);
  // False, changing nothing, when the two differ in program, resources, rate
  // or row shapes.
  static bool copy_state_from(ModularInstrument& twin, const ModularInstrument& owner);

  // Staged storage when absent: the plan is computed again, its staged amount
  // reserved from the instrument's budget (when it has one); a refusal is
  // returned and changes nothing.
  std::optional<dsp::SynthesisStorageError> admit_staged_storage();
  // Builds the cold twin and the staged record; nothing when present.
  void allocate_staged_storage(const StorageRecipe& recipe);

  ModularInstrument(ModularInstrument&&) noexcept;
  ModularInstrument& operator=(ModularInstrument&&) noexcept;
  ~ModularInstrument() override;

  // ---- the Instrument contract (audio thread; no alloc, no lock, except 1
  // and 2, which admit staged storage on a control thread) ----
  std::optional<EffectiveState> effective_state() const override { return current_effective_state(); }
  bool prepare_staged_storage() override;
  std::expected<bool, ResourceAdmissionError> try_prepare_staged_storage() override;
  StagedBlockHost* staged_block_host() override;
  // 4 and 5: the observation probe, narrowed and in full
  std::expected<CompactObservationSample, ProbeError> observe_summary(const ObservationRequest& request) override {
    return probe(request.probe);
  }
  std::expected<ObservationSample, ProbeError> observe(const ObservationRequest& request) override {
    return probe_values(request.probe);
  }
  std::optional<WorkModel> work_model() const override { return program_->work_model; }
  std::optional<VoiceCost> voice_cost() const override { return program_->voice_cost; }
  bool supports_global_expression() const override { return true; }
  bool set_global_expression(const ExpressionQuad& lanes) override;
  bool supports_independent_notes() const override { return true; }
  bool note_event(const InstrumentNoteEvent& event) override;
  bool holds_note(NoteIdentity identity) const override { return voices_->holds_note(identity); }
  float latency_frames() const override;
  void note_on(std::uint8_t key, float cents, float velocity) override;
  void note_off(std::uint8_t key) override;
  void set_sustain(bool down) override;
  bool handles_sustain() const override { return true; }
  bool mono_voice_active() const override;
  void release_all() override;
  void silence_all() override;
  void apply_settings(const InstrumentSettings& settings) override;
  void render(std::span<float> left, std::span<float> right) override;
  void set_transport(const Transport& transport) override;
  bool is_idle() const override { return active_voice_count() == 0; }
  std::uint64_t active_voice_count() const override;
  bool key_sounding(std::uint8_t key) const override { return voices_->key_sounding(key > 127 ? 127 : key); }
  bool retrigger_reuses_voice() const override { return true; }
  void reset() override;

  // The musical position an engine transport gives: re-anchored first at
  // the effective rate when the rates differ (or either is NaN).
  void adopt_transport(ModularTransport transport) noexcept;
  // The render-quality index (0, 1, 2 for x1, x2, x4) and the latency it
  // adds in frames (the engine's formula over the two words below).
  std::pair<std::uint8_t, float> latency() const noexcept;
  static std::uint8_t quality_index(const ModularProgram& program) noexcept;
  // The latency word of the compiled transport metadata, in 1/32 frames of
  // the graph rate; none without metadata.
  static std::optional<std::uint32_t> latency_word(const ModularProgram& program) noexcept;

  // ---- staged rendering (audio thread; no alloc, no lock) ----
  // One block of at most 256 frames, frame by frame: before each frame the
  // sounding voices and the transport are saved in the twin; a failed frame
  // is restored from it, so no partial frame is ever heard. A driver calls
  // begin_block, then per frame render_frame and finish_frame (success) or
  // restore_twins (failure), and reads staged_output. Protocol violations
  // are fatal.
  void begin_block(const ModularTransport& transport, std::uint64_t frames) noexcept;
  StagedFrameOutcome render_frame() noexcept;
  void finish_frame() noexcept;
  void restore_twins() noexcept;
  StagedFrames staged_output() const noexcept;
  StagedFrames staged_frames() const noexcept override { return staged_output(); }
  // The instrument's own driver: blocks of at most 256 frames into the
  // buffers, ending at the first failed frame. Without staged storage the
  // block renders directly.
  StagedBlockOutcome render_staged(std::span<float> left, std::span<float> right) noexcept;
  // Voices silenced because a node failed the same frame again with nothing
  // played or updated since its last failure: the rollback alone would
  // replay that frame for ever.
  std::uint64_t silenced_failures() const override { return repeated_failure_silences_; }

  // ---- observation (audio thread, between blocks; reads only, no alloc) ----
  std::expected<ProbeSnapshot, ProbeError> probe_values(const ProbeRequest& request) noexcept;
  std::expected<CompactProbeSnapshot, ProbeError> probe(const ProbeRequest& request) noexcept;

  // ---- mapping continuations (audio thread; no alloc, no lock;
  // instrument_mapping.cpp) ----
  // Preflight only checks: success, or the first failing check's code (7
  // another source, state or count; 8 staged storage, owner or reservations;
  // 9 invalid control updates or effective change; 0 an impossible storage
  // transfer). Installation preflights again, then swaps the voices' overlays
  // and program handles (the twin's too), exchanges the reservations, applies
  // the control updates and the merged effective state and republishes every
  // changed effective value; past its preflight every failure is fatal.
  std::expected<void, MappingContinuationError> preflight_mapping(const MappingContinuation& continuation) override;
  std::expected<void, MappingContinuationError> install_mapping(MappingContinuation& continuation) override;
  // Whether bank `bank` (0 this instrument, 1 its twin) fits the
  // continuation: programs, rate, voice count, row shapes and every voice.
  bool bank_accepts(const MappingContinuation& continuation, std::size_t bank) const noexcept;

  // ---- updates (audio thread; no alloc, no lock) ----
  // True when applied; a refused update changes nothing.
  bool apply_update(const ModularUpdate& update) noexcept;
  bool set_parameter(std::uint64_t packed_key, ParameterValue value) noexcept;
  bool set_macro(std::uint32_t identity, ParameterValue value) noexcept;
  // The effective value at (row, column) again; sent to the voices only
  // when it changed.
  void republish_parameter(std::uint32_t row, std::uint32_t column) noexcept;
  bool apply_effective_state(const EffectiveState& requested) noexcept;
  EffectiveState current_effective_state() const noexcept;
  // Lanes sanitised (non-finite 0, bend −120..120, controls 0..1), stored and
  // given to every voice.
  void set_control_quad(const ControlQuad& quad) noexcept;

  const ModularVoiceBank& voices() const noexcept { return *voices_; }
  ModularVoiceBank& voices() noexcept { return *voices_; }

  // control thread; for the hosts and tests that inspect a build
  const ModularProgram& program() const noexcept { return *program_; }
  const SharedProgram& program_handle() const noexcept { return program_; }
  const ResourceBundle& resources() const noexcept { return resources_; }
  const ParameterMatrix& parameter_values() const noexcept { return parameter_values_; }
  const ParameterMatrix& effective_values() const noexcept { return effective_values_; }
  const MacroValues& macros() const noexcept { return macros_; }
  const ModularTransport& transport() const noexcept { return transport_; }
  const ControlQuad& controls() const noexcept { return controls_; }
  const EnvelopeSettings& envelope_settings() const noexcept { return envelope_settings_; }
  const SampleTuning& tuning() const noexcept { return tuning_; }
  const std::optional<ControlMemory>& control_memory() const noexcept { return control_memory_; }
  float sample_rate() const noexcept { return sample_rate_; }
  bool has_musical_clock() const noexcept { return has_musical_clock_; }
  std::uint64_t voice_count() const noexcept { return voice_count_; }
  const std::optional<dsp::SynthesisReservation>& reservation() const noexcept { return reservation_; }
  const std::optional<dsp::SynthesisReservation>& staged_reservation() const noexcept { return staged_reservation_; }
  const StagedStorage* staged() const noexcept { return staged_.get(); }

  // The rate every use of `sample_rate` clamps to: 8000..384000 rounded,
  // 48000 when not finite.
  float effective_sample_rate() const noexcept;

 private:
  ModularInstrument(SharedProgram program, ResourceBundle resources) noexcept;
  void build_voices(const StorageRecipe& recipe);
  void push_transport_to_voices() noexcept;
  void render_direct(std::span<float> left, std::span<float> right) noexcept;
  void advance_transport(std::uint64_t frames) noexcept;
  void clear_holds() noexcept;
  std::optional<MappingContinuationError> mapping_refusal(const MappingContinuation& continuation) const noexcept;
  void install_bank(MappingContinuation& continuation, std::size_t bank) noexcept;
  // Called by every operation that plays or updates the instrument (the
  // transport excepted: it is handed over every segment).
  void note_change() noexcept { ++changes_; }
  void silence_repeated_failure() noexcept;

  ControlQuad controls_{};
  ModularTransport transport_{};
  EnvelopeSettings envelope_settings_{};
  std::unique_ptr<StagedStorage> staged_;
  std::optional<dsp::SynthesisReservation> staged_reservation_;
  std::optional<dsp::SynthesisReservation> reservation_;
  SharedProgram program_;
  ResourceBundle resources_;
  MacroValues macros_{};
  ParameterMatrix parameter_values_;
  ParameterMatrix effective_values_;
  SampleTuning tuning_{};
  std::optional<ControlMemory> control_memory_;
  float sample_rate_ = 48000.0f;
  bool has_musical_clock_ = false;
  bool program_forces_staging_ = false;
  std::uint64_t voice_count_ = 1;  // the bank's size: 1 for the single voice
  std::optional<ModularVoiceBank> voices_;
  std::uint64_t changes_ = 0;
  std::uint64_t repeated_failure_silences_ = 0;
};

}  // namespace corvina::synth
