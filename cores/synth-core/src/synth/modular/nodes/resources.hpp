#pragma once
// What a compiled program must have reserved for its shared signal-source
// resources (the node resource plan), the pinned grain-window tables shared
// between granular nodes with equal window keys, and the size rule of a
// binary64 voice's carrier. Control thread; pure arithmetic, no alloc.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>

#include "dsp/memory/resources.hpp"
#include "synth/modular/laws/control_law.hpp"
#include "synth/modular/patch/patch_bounds.hpp"
#include "synth/node_kind.hpp"
#include "synth/phase_reconstruction/geometry/mixture_geometry.hpp"
#include "synth/precision.hpp"
#include "synth/sample/grain_window.hpp"

namespace corvina::synth {

// What admission lets a patch hold.
inline constexpr std::size_t kPlanMaxNodes = kMaxPatchNodes;
inline constexpr std::size_t kPlanMaxWavetables = kMaxPatchWavetables;
// The values one program may pin across all its grain-window tables.
inline constexpr std::uint64_t kPinnedWindowBudget = 65536;

// A wavetable template as the plan sees it: `frames` counts the rate
// bindings its geometry needs, one per mip level.
struct WavetableTemplateView {
  const void* identity = nullptr;
  std::uint64_t frames = 0;
  std::shared_ptr<const MixtureGeometry> geometry{};
};

// What the resource plan reads of one compiled node.
struct ResourcePlanNode {
  NodeKind kind{};
  PhaseSourceLaw source_law = PhaseSourceLaw::LegacyPoint;
  std::span<const ParameterValue> values;  // authored, catalogue order
};

// What the resource plan reads of a compiled program.
struct ResourcePlanProgram {
  OversamplingFactor rate_index = OversamplingFactor::X1;
  std::span<const ResourcePlanNode> nodes;
  // One entry per wavetable slot; absent slots hold no template.
  std::span<const std::optional<WavetableTemplateView>> wavetables;
  ControlLawProgram control_law{};  // for the effective values of granular controls
};

struct WavetablePlanRecord {
  bool present = false;
  std::optional<WavetableTemplateView> template_ref;  // absent when no geometry is recorded
  double key = 0.0;                                   // internal rate × 32
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;                            // the rate bindings: frames × 32
  // Why a present slot records no geometry: InvalidRate or UnsupportedArithmetic.
  ReconstructionSetupError code = ReconstructionSetupError::InvalidRate;
};

struct PinnedWindowTable {
  std::uint64_t values = 0;
  std::uint64_t value_bytes = 0;
  dsp::StorageSize backing{};  // the grain-window backing's block, 1 allocation
  std::uint64_t total_bytes = 0;
  std::uint64_t allocations = 2;
  GrainWindowKey key{};
};
struct SharedPinnedWindow {
  std::uint32_t node = 0;  // the earlier node whose table this node uses
};
using PinnedWindowRecord = std::variant<std::monostate, SharedPinnedWindow, PinnedWindowTable>;

enum class ResourcePlanError : std::uint8_t { TooManyNodes = 0, SizeOverflow = 1 };

struct ModularResourcePlan {
  std::array<WavetablePlanRecord, kPlanMaxWavetables> wavetables{};
  std::array<PinnedWindowRecord, kPlanMaxNodes> pinned_windows{};
  const ResourcePlanProgram* program = nullptr;
  std::uint64_t bytes = 0;
  std::uint64_t allocations = 0;
  std::uint64_t window_bytes = 0;
  float internal_rate = 0.0f;
};

// 1, 2 or 4.
std::uint32_t rate_factor(OversamplingFactor index) noexcept;

namespace resources {

// Control thread; no alloc. A granular node's controls are read through
// the program's control law with `macros`; its catalogue needs all 27.
std::expected<ModularResourcePlan, ResourcePlanError> plan_node_storage(const ResourcePlanProgram& program,
                                                                        const MacroValues& macros, float sample_rate);

// The pinned-window step of the plan over each node's window key (none:
// the node reserves nothing): equal keys share the first node's table, the
// others take min(length, remaining budget, 65536) values.
std::expected<void, ResourcePlanError> plan_pinned_windows(std::span<const std::optional<GrainWindowKey>> keys,
                                                           ModularResourcePlan& plan);

}  // namespace resources

// What the carrier size reads of a compiled program with binary64 signals.
struct CarrierLayoutProgram {
  bool wide_carrier = false;     // graph signals are binary64
  std::uint64_t signal_slots = 0;   // a
  std::uint64_t second_slots = 0;   // b
  std::uint64_t node_cells = 0;     // d: the largest per-node cell count
  bool transport = false;
  std::uint64_t transport_cells = 0;  // e
  std::uint8_t timing_kind = 0;       // kind 3 keeps no timing plan
  std::uint64_t carrier_record_bytes = 0;  // C
  std::uint64_t timing_plan_bytes = 0;     // T
  std::uint64_t transport_frames = 0;      // the ring's length, a power of two
};

namespace voice_storage {
// Control thread; no alloc. Absent for a program without a binary64 carrier.
std::expected<std::optional<dsp::StorageSize>, dsp::StorageLayoutError> required_layout(
    const CarrierLayoutProgram& program) noexcept;
}  // namespace voice_storage

}  // namespace corvina::synth
