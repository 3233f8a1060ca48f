#pragma once
// What one voice needs to hold one compiled node: its runtime variant with
// its construction settings, and the exact sizes of its parameter values,
// smoothers, dirty words and modulation overlay. Computed once per node when
// a program's storage is planned; voice construction builds to it and treats
// any difference as a broken invariant. Control thread; pure arithmetic.
#include <cstdint>
#include <expected>

#include "dsp/memory/resources.hpp"
#include "synth/modular/nodes/node_runtime.hpp"
#include "synth/modular/runtime/modulation.hpp"
#include "synth/modular/runtime/smoother_storage.hpp"
#include "synth/node_kind.hpp"

namespace corvina::synth {

struct CompiledNode;

struct ParameterRequirement {
  bool binary64 = false;
  std::uint64_t count = 0;  // n
  std::uint64_t value_bytes = 0;
  SmootherLayout smoother_layout = SmootherLayout::Binary32;
  std::uint64_t smoother_bytes = 0;
  std::uint64_t mirror_count = 0;  // m
  std::uint64_t mirror_bytes = 0;
  std::uint64_t extra_words = 0;  // w
  std::uint64_t extra_word_bytes = 0;
  std::uint64_t bytes = 0;
  std::uint64_t allocations = 0;
  friend bool operator==(const ParameterRequirement&, const ParameterRequirement&) = default;
};

// Sizes of a granular node's grain storage.
struct GrainGeometry {
  std::uint64_t grains = 0;
  std::uint64_t pool_bytes = 0;
  std::uint64_t index_entries = 0;
  std::uint64_t grain_index_bytes = 0;
  friend bool operator==(const GrainGeometry&, const GrainGeometry&) = default;
};

struct ConstructionDescriptor {
  NodeVariant runtime = NodeVariant::Utility;
  std::uint8_t setting1 = 0;
  std::uint8_t setting2 = 0;
  std::uint32_t setting_word = 0;
  std::uint64_t setting64 = 0;  // a resource index, or the comb's rate bits
  std::uint64_t size = 0;       // comb capacity, partials, segments, oscillators
  std::uint64_t history_bytes = 0;       // comb
  std::uint16_t minimum_frequency = 0;   // comb
  GrainGeometry grains{};
  friend bool operator==(const ConstructionDescriptor&, const ConstructionDescriptor&) = default;
};

struct NodeLaws {
  NumericsLaw fm = NumericsLaw::Original;
  bool binary64_signals = false;
  bool binary64_parameters = false;
  PhaseSourceLaw source = PhaseSourceLaw::LegacyPoint;
  friend bool operator==(const NodeLaws&, const NodeLaws&) = default;
};

struct NodeStorageRequirement {
  ParameterRequirement parameters{};
  ModulationRequirement modulation{};
  ConstructionDescriptor descriptor{};
  NodeKind kind{};
  std::uint64_t state_blocks = 0;
  std::uint64_t state_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_allocations = 0;
  NodeLaws laws{};

  dsp::StorageSize total() const noexcept { return {total_bytes, total_allocations}; }
};

// The byte sizes of separately allocated state records: the records' own
// sizes where they exist (the binary64 hold bank, the reconstructed FM
// sources and their point decimator), a planning figure for the kinds whose
// state is not built yet.
namespace node_state_records {
std::uint64_t record_bytes(NodeVariant runtime) noexcept;
std::uint64_t wide_hold_bank_bytes() noexcept;
// Two blocks each: the source record and its point decimator.
std::uint64_t reconstructed_fm_bytes() noexcept;
std::uint64_t reconstructed_fm64_bytes() noexcept;
std::uint64_t point_decimator_bytes() noexcept;
// The four blocks of a "moment20" wavetable state.
std::uint64_t moment_wavetable_bytes() noexcept;
std::uint64_t bound_decimator_bytes() noexcept;
std::uint64_t alignment_history_bytes() noexcept;
inline constexpr std::uint64_t kSegment32Bytes = 12;
inline constexpr std::uint64_t kSegment64Bytes = 24;
inline constexpr std::uint64_t kGrainSlotBytes = sizeof(GrainSlot);
inline constexpr std::uint64_t kGrainKeyEntryBytes = sizeof(GrainWindowKeyEntry);
inline constexpr std::uint64_t kGrainValueEntryBytes = sizeof(GrainWindowValueEntry);
}  // namespace node_state_records

GrainGeometry grain_geometry(std::uint64_t grains) noexcept;

std::expected<NodeStorageRequirement, dsp::StorageLayoutError> node_storage_requirement(const CompiledNode& node,
                                                                                         bool precise_controls,
                                                                                         float sample_rate) noexcept;

}  // namespace corvina::synth
