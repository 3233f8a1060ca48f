#pragma once
// A mapping continuation: the request that moves a playing modular instrument
// to a related program (same topology, new modulation mapping, new authored
// values) without rebuilding it or silencing its voices. The control side
// prepares it whole: the target program's handles, one prepared voice mapping
// per voice (the new modulation overlays of the affected nodes), the authored
// control updates and the storage the new overlays take. The instrument
// preflights it and then installs it on the audio thread by swapping owned
// objects only; what it replaces leaves inside the continuation and is freed
// on the control side.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dsp/memory/resources.hpp"
#include "synth/instrument/effective_state.hpp"
#include "synth/instrument/errors.hpp"
#include "synth/modular/host/modular_update.hpp"
#include "synth/modular/runtime/modulation_overlay.hpp"
#include "synth/modular/runtime/program.hpp"

namespace corvina::synth {

// One voice's part: the program handle the voice switches to and, per
// affected node in list order, the overlay it takes (null: the node loses its
// modulation). After installation it holds what the voice gave up.
struct PreparedVoiceMapping {
  std::optional<SharedProgram> program;
  std::vector<std::unique_ptr<ModulationOverlay>> overlays;
  std::uint64_t count = 0;
};

// The instrument-level controls as the old program authors them (base) and as
// the new one does (next); merged with the user's current state.
struct EffectiveChange {
  EffectiveState base{};
  EffectiveState next{};
};

struct MappingContinuation {
  std::optional<EffectiveChange> effective_change;
  std::optional<SharedProgram> source_program;
  std::optional<SharedProgram> target_program;
  std::vector<ModularUpdate> control_updates;
  std::vector<std::uint64_t> affected_nodes;  // node indices, shared by every voice
  // The live bank's mappings first, then (with staged storage) the twin's.
  std::vector<PreparedVoiceMapping> voice_mappings;
  std::uint64_t mappings_per_bank = 0;
  // For the instrument and its twin; swapped with the handles they hold.
  std::array<std::optional<SharedProgram>, 2> program_handles;
  dsp::StorageSize live_amount{};  // what one voice bank's overlays give back
  dsp::StorageSize new_amount{};   // what one voice bank's new overlays take
  std::optional<dsp::SynthesisReservation> mapping_claim;  // (1 + staged) × new_amount
  std::optional<dsp::SynthesisReservation> retired_claim;
  std::optional<dsp::SynthesisReservation> staged_retired_claim;
  std::optional<dsp::SynthesisReservation> spare_claim;  // of the same budget; not touched by the instrument
  float sample_rate = 48000.0f;
  bool staged = false;
  bool consumed = false;
};

// What the control side asks for: move an instrument of `voice_count` voices
// at `sample_rate` (as the factory was given it) from `source` to `target`.
struct MappingRequest {
  const SharedProgram* source = nullptr;
  const SharedProgram* target = nullptr;
  std::uint64_t voice_count = 1;
  float sample_rate = 48000.0f;
  bool staged = false;
  std::optional<EffectiveChange> effective_change;
};

// Control thread; allocates. Refuses "mapping continuation requires the same
// DSP topology" when the programs differ in anything but modulation, authored
// values and instrument-level controls. The affected nodes are those whose
// modulation plan changes; every authored value that differs becomes a
// parameter update. With `budget` the new overlays are reserved from it (a
// refusal is returned) and the two retired claims start empty.
std::expected<OwnedMappingContinuation, MappingContinuationError> prepare_mapping_continuation(
    const MappingRequest& request, const dsp::SynthesisMemoryBudget* budget);

}  // namespace corvina::synth
