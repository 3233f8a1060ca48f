#pragma once
// An instrument's shared read-only resources, each held through a counted
// backing paid by its own reservation, and the per-node records built with
// them (comb entries, grain-window slots, template slots). Built on the
// control thread; a twin shares the owner's backings by reference, never by
// copy.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dsp/memory/shared.hpp"
#include "synth/phase_reconstruction/decimator/halfband_cascade.hpp"
#include "synth/phase_reconstruction/geometry/mixture_geometry.hpp"
#include "synth/phase_reconstruction/kernels/kernels.hpp"
#include "synth/phase_reconstruction/prefilter/prefilter_kernel.hpp"
#include "synth/sample/grain_window.hpp"

namespace corvina::synth {

class ModularProgram;

struct CombEntry {
  std::uint8_t present = 0;
  double rate = 0.0;
  std::uint64_t capacity = 0;       // D + 4 samples
  std::uint64_t history_bytes = 0;  // 8 × D + 32
  std::uint16_t minimum_frequency = 0;
  friend bool operator==(const CombEntry&, const CombEntry&) = default;
};

enum class TemplateTag : std::uint8_t { Present = 1, Failed = 2, Absent = 3 };
// Present: the template's geometry bound to the internal rate; failed: the
// planner's or the binding's `ReconstructionSetupError` code.
struct TemplateSlot {
  TemplateTag tag = TemplateTag::Absent;
  std::uint8_t code = 0;
  std::optional<TemplateBacking> backing;  // present slots only
};

using GrainWindowSlot = std::optional<dsp::GrainWindowBacking>;

struct ResourceBundle {
  // Present when some node needs the reconstruction kernels; the companion
  // (the return coefficients) comes with them.
  std::optional<KernelTablesBacking> kernel_tables;
  // Present when some node needs the decimator tables (the moment prefilter).
  std::optional<PrefilterKernelBacking> decimator_tables;
  std::optional<ReturnCoefficientsBacking> kernel_companion;
  std::vector<GrainWindowSlot> grain_windows;  // one per node
  std::vector<CombEntry> combs;                // one per node
  std::vector<TemplateSlot> templates;         // one per template
  dsp::EmptyBacking identity;
  std::uint64_t window_value_bytes = 0;
  float internal_rate = 0.0f;

  struct Layout {
    std::size_t grain_windows = 0;
    std::size_t combs = 0;
    std::size_t templates = 0;
  };
  // control thread; allocates the per-node vectors. Every backing gains one
  // strong reference (fatal past 2^63 - 1).
  static ResourceBundle clone_shared(const ResourceBundle& owner, Layout layout);

  // Bytes of the three per-node vectors (the plan's resource vectors).
  static constexpr std::uint64_t kGrainSlotBytes = sizeof(GrainWindowSlot);
  static constexpr std::uint64_t kCombEntryBytes = sizeof(CombEntry);
  static constexpr std::uint64_t kTemplateSlotBytes = sizeof(TemplateSlot);
};

namespace CombEntries {
// control thread; allocates. Fatal "prepared comb construction and bounded
// internal sample rate" for a comb that cannot be built at this rate.
std::vector<CombEntry> build(std::size_t node_count, const ModularProgram& program, float internal_rate);
}  // namespace CombEntries

namespace GrainWindowSlots {
std::vector<GrainWindowSlot> empty(std::size_t node_count);
}  // namespace GrainWindowSlots

}  // namespace corvina::synth
