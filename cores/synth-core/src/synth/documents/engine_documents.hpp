#pragma once
// The engine documents part: the engine configuration together with the
// output facilities an engine host asks for, checked as a whole before
// anything is built.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "synth/engine/track_set.hpp"
#include "synth/output/engine_output.hpp"

namespace corvina::synth {

// The three callback sizes of source programs.
struct SourceProgramLimits {
  std::uint64_t tracks = 0;           // 1..=256
  std::uint64_t events = 0;           // 1..=1048576
  std::uint64_t callback_events = 0;  // 1..=1024
};

struct StructuralRecordingOptions {
  std::uint64_t snapshot_capacity = 0;  // 1..=1000000
  std::uint64_t byte_budget = 0;        // 1..=268435456
  std::uint64_t command_capacity = 0;   // at most 16384
};

struct EngineDocuments {
  std::optional<ReplacementSettings> replacement{};
  std::optional<WorkBudget> budget{};
  EffectBusSet effect_buses{};
  std::vector<MpeZoneSpec> mpe_zones{};
  std::optional<SourceProgramLimits> source_programs{};
  std::optional<ObservationOptions> observation{};
  std::optional<RenderAheadConfig> render_ahead{};
  std::optional<StructuralRecordingOptions> structural_recording{};
  std::optional<RecorderOptions> command_recording{};
  std::optional<FrameClockBounds> frame_clock{};
};

// The engine's own part of the documents.
EngineConfig engine_config_from_spec(const EngineDocuments& documents);

// The output facilities' checks, in order; the first failure's text.
std::expected<void, std::string> check_document_facilities(const EngineDocuments& documents);

}  // namespace corvina::synth
