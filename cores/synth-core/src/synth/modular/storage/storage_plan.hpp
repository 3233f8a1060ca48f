#pragma once
// Section index:
//   VoiceStorageLayout   one voice: node rows, cells, return stage, node
//                        requirements, timing history, wide carrier, glide
//   StoragePlan          the voice set, both parameter matrices, the
//                        per-node resource vectors, staged twin, totals
//   StorageRecipe        the plan with the shared resource plan, the mutable
//                        part an instrument keeps and the grand total
//
// Every byte an instrument will own is counted here before anything is
// allocated; a budgeted build reserves the grand total once and hands it out
// piece by piece. Control threads; pure checked arithmetic, no alloc.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "dsp/memory/resources.hpp"
#include "synth/modular/laws/control_law.hpp"
#include "synth/modular/nodes/graph_return.hpp"
#include "synth/modular/nodes/resources.hpp"
#include "synth/modular/storage/node_requirement.hpp"
#include "synth/modular/storage/parameter_rows.hpp"

namespace corvina::synth {

class ModularProgram;

// The host records the plan counts by their own sizes: the voice and the
// pool's four bookkeeping entries (the bank's arrays), the mono state with
// its voice (one block), the binary32 and binary64 glides and the staged
// record.
namespace host_records {
std::uint64_t voice_bytes() noexcept;
std::uint64_t pool_key_bytes() noexcept;
std::uint64_t pool_identity_bytes() noexcept;
std::uint64_t pool_age_bytes() noexcept;
std::uint64_t pool_hold_bytes() noexcept;
std::uint64_t mono_state_bytes() noexcept;
std::uint64_t glide_state_bytes() noexcept;
std::uint64_t wide_glide_bytes() noexcept;
inline constexpr std::uint64_t kSharedKernelReturnBytes = GraphReturn::kReconstructedRecordBytes;
inline constexpr std::uint64_t kOwnKernelReturnBytes = GraphReturn::kLegacyRecordBytes;
// The staged record exists: its own size (with the cold twin's instrument
// record inside it).
std::uint64_t staged_record_bytes() noexcept;
}  // namespace host_records

struct VoiceStorageLayout {
  bool timing = false;
  std::uint64_t timing_cells = 0;
  std::uint64_t timing_bytes = 0;
  std::uint64_t span_scratch_bytes = 0;  // one block: the node-by-node span scratch
  std::uint64_t timing_frames = 0;
  bool shared_kernels = false;
  std::uint64_t return_length = 0;  // C
  std::uint64_t return_bytes = 0;   // 4 × C
  std::array<std::optional<NodeStorageRequirement>, kPlanMaxNodes> nodes{};
  std::optional<dsp::StorageSize> wide_carrier;
  std::uint64_t node_count = 0;
  std::uint64_t node_row_bytes = 0;
  std::uint64_t output_cells = 0, output_bytes = 0;
  std::uint64_t input_cells = 0, input_bytes = 0;
  dsp::StorageSize total{};

  static std::expected<VoiceStorageLayout, dsp::StorageLayoutError> build(const ModularProgram& program,
                                                                         float internal_rate) noexcept;
};

struct VoiceBankLayout {
  bool pool = true;
  std::uint64_t voices = 1;
  std::array<dsp::StorageSize, 5> arrays{};  // voices, keys, identities, age stamps, hold records
  dsp::StorageSize total{};
};

struct StoragePlan {
  VoiceStorageLayout voice_layout;
  dsp::StorageSize per_voice{};
  MatrixRows rows{};
  std::uint64_t node_count = 0;
  std::uint64_t matrix_header_bytes = 0;
  std::uint64_t matrix_value_bytes = 0;
  std::uint64_t matrix_allocations = 0;
  VoiceBankLayout bank{};
  std::uint64_t voice_count = 1;
  std::uint64_t grain_slots = 0;
  std::uint64_t comb_entries = 0;
  std::uint64_t templates = 0;
  std::uint64_t template_slot_bytes = 0;
  dsp::StorageSize voice_set{};
  dsp::StorageSize matrices{};  // both matrices
  dsp::StorageSize resource_vectors{};
  dsp::StorageSize voice{};
  dsp::StorageSize staged{};
  dsp::StorageSize planned{};
  float output_rate = 48000.0f;
  float requested_rate = 48000.0f;  // as the caller gave it
  bool forced_staging = false;

  dsp::StorageSize matrix() const noexcept { return {matrix_header_bytes + matrix_value_bytes, matrix_allocations}; }

  static std::expected<StoragePlan, dsp::StorageLayoutError> build(const ModularProgram& program,
                                                                  std::uint64_t polyphony, float output_rate) noexcept;
};

struct StorageRecipe {
  StoragePlan plan;
  ModularResourcePlan resources{};
  dsp::StorageSize resource_size{};
  dsp::StorageSize mutable_part{};
  dsp::StorageSize grand_total{};
  MacroValues macros{};

  // control thread; allocates only the planner's short-lived node views.
  static std::expected<StorageRecipe, dsp::StorageLayoutError> build(const ModularProgram& program,
                                                                    std::uint64_t polyphony, bool staged,
                                                                    float output_rate);
};

namespace storage_plan {
// 8000..384000 Hz rounded to the nearest integer, 48000 when not finite.
float normalised_output_rate(float rate) noexcept;
// Pools hold 1..64 voices.
std::uint64_t voice_count(std::uint64_t polyphony) noexcept;
// The stochastic seed of one node in one voice: always odd.
std::uint32_t node_seed(std::uint32_t voice_seed, std::uint32_t node_identity) noexcept;
}  // namespace storage_plan

}  // namespace corvina::synth
