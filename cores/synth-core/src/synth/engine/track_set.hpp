#pragma once
// The inputs of engine construction: the plain track set and the optional
// facilities of a full engine.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dsp/memory/resources.hpp"
#include "fx/graph/document.hpp"
#include "synth/engine/scheduled_notes.hpp"
#include "synth/engine/work_budget.hpp"
#include "synth/instrument/commands.hpp"
#include "synth/instrument/errors.hpp"
#include "synth/instrument/instrument.hpp"
#include "synth/mpe/mpe_zone.hpp"

namespace corvina::synth {

using TrackInstrumentResult = std::expected<std::unique_ptr<Instrument>, ResourceAdmissionError>;

// Builds one track's instrument at the (already clamped) engine rate, inside
// the budget when one is given. In the product this is the instrument
// factory over the track's instrument description; tests give their own.
using TrackInstrumentBuilder = std::function<TrackInstrumentResult(float sample_rate,
                                                                   const dsp::SynthesisMemoryBudget* budget)>;

inline constexpr std::uint32_t kModularInstrumentKind = 3;

// What construction reads of a track's instrument description.
struct TrackDescription {
  std::uint32_t kind = 0;  // the description's kind tag; 3 is the modular instrument
  float level = 1.0f;      // non-finite -> 1, then 0..4
  std::optional<std::vector<ScheduledNote>> notes;
  // Modular kind only: the oversampling quality index (0..2) and the optional
  // extra delay of its document, from which its latency follows.
  std::uint8_t oversampling_quality = 0;
  std::optional<std::uint32_t> oversampling_delay;
  TrackInstrumentBuilder build;
  // Written by `build` on the thread that builds the engine, read right after
  // it there: why the built instrument is a stand-in, if it is one.
  std::shared_ptr<std::optional<std::string>> substitute;
  // Before building inside a memory budget: whether what the track was
  // prepared from carries that budget. Unset: the track prepared nothing
  // (a modular track without it counts as unadmitted).
  std::function<std::expected<void, ResourceAdmissionError>(const dsp::SynthesisMemoryBudget&)> pool_admission;

  bool is_modular() const noexcept { return kind == kModularInstrumentKind; }
  // base[q] + d * 0.03125 / factor[q]
  float modular_latency() const noexcept;
};

struct TransportSpec {
  std::optional<double> anchor_position{};
  std::optional<double> tempo_bpm{};
  std::optional<bool> running{};
};

struct TrackSetSpec {
  SequenceCommand sequence = SequenceCommand::stop();
  std::optional<TransportSpec> transport;
  std::vector<TrackDescription> tracks;
  std::uint64_t voice_limit = 0;  // 0 -> 128, else 8..1024
  float master_gain = 1.0f;       // non-finite -> 1, then 0..4
};

struct ReplacementSettings {
  std::uint64_t tail_capacity = 1;    // 1..=64
  float latency_reservation = 0.0f;   // finite, 0..=65536
};

using EffectBusSet = fx::EffectBusSet;

struct EngineConfig {
  std::optional<ReplacementSettings> replacement{};
  std::optional<WorkBudget> budget{};
  EffectBusSet effect_buses{};
  std::vector<MpeZoneSpec> mpe_zones{};
};

}  // namespace corvina::synth
