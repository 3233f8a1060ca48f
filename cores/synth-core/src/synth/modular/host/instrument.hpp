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
//
// Everything here runs on a control thread before the instrument reaches the
// audio thread. The voice bank and the thirty instrument operations come with
// the modular voice; until then an instrument holds everything except its
// voices, and its plan still counts them.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "dsp/memory/resources.hpp"
#include "synth/modular/host/effective_state.hpp"
#include "synth/modular/laws/envelope.hpp"
#include "synth/modular/runtime/modular_transport.hpp"
#include "synth/modular/runtime/program.hpp"
#include "synth/modular/storage/parameter_rows.hpp"
#include "synth/modular/storage/resource_bundle.hpp"
#include "synth/modular/storage/storage_plan.hpp"

namespace corvina::synth {

struct StagedStorage;

// Lane 0 pitch bend in semitones (−120..120), lanes 1..3 controls 0..1.
struct ControlQuad {
  std::array<float, 4> lanes{};
  friend bool operator==(const ControlQuad&, const ControlQuad&) = default;
};

class ModularInstrument {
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

  // Resource assembly: splits the reservation (exactly the recipe's grand
  // total, absent on the plain path), builds the shared resources and the
  // matrices, assembles the instrument and prepares staged storage when asked
  // or forced. Every mismatch with the recipe is fatal.
  static ModularInstrument assemble_resources(const SharedProgram& program, const StorageRecipe& recipe, bool staged,
                                              std::optional<dsp::SynthesisReservation> reservation);
  // The instrument over its program, rows and bundle: transport at its start,
  // controls and macros zero, the program's envelope, tuning and control
  // memory; no staged storage, no reservations.
  static ModularInstrument assemble(SharedProgram program, const StoragePlan& plan, ParameterMatrix admitted,
                                    ParameterMatrix effective, ResourceBundle bundle);

  // A second instrument sharing the owner's program and resources, holding a
  // copy of its state; fatal when the copy fails.
  static ModularInstrument cold_twin(const ModularInstrument& owner, const StoragePlan& plan);
  // False, changing nothing, when the two differ in program, resources, rate
  // or row shapes.
  static bool copy_state_from(ModularInstrument& twin, const ModularInstrument& owner);

  // Staged storage when absent: the plan is computed again, its staged amount
  // reserved from the instrument's budget (when it has one); a refusal is
  // returned and changes nothing.
  std::optional<dsp::SynthesisStorageError> admit_staged_storage();
  // Builds the cold twin and the staged record; nothing when present.
  void allocate_staged_storage(const StoragePlan& plan);

  ModularInstrument(ModularInstrument&&) noexcept;
  ModularInstrument& operator=(ModularInstrument&&) noexcept;
  ~ModularInstrument();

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
  std::uint64_t voice_count_ = 1;  // the bank's size: 1 for the single voice
};

}  // namespace corvina::synth
