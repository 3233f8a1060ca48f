#pragma once
// What the node storage builder reads of a compiled node and of the storage
// plan's record of that node. Both records carry the node's storage laws;
// the builder checks that they still agree.
#include <cstdint>
#include <span>

#include "synth/comb/comb_resonator.hpp"
#include "synth/modular/nodes/node_runtime.hpp"
#include "synth/modular/nodes/smoother_storage.hpp"
#include "synth/node_kind.hpp"
#include "synth/precision.hpp"
#include "synth/sample/grain_window.hpp"
#include "synth/sample/sample_levels.hpp"

namespace corvina::synth {

struct NodeStorageLaws {
  NodeKind kind{};  // the node storage kind with its kind fields
  PhaseSourceLaw source_law = PhaseSourceLaw::LegacyPoint;
  std::uint8_t fm_arithmetic_law = 0;
  std::uint8_t signal_law = 0;     // 1: binary64 graph signals
  std::uint8_t parameter_law = 0;  // 1: binary64 parameters
};

// What the row build reads of one compiled node.
struct CompiledNodeView {
  NodeStorageLaws laws{};
  std::uint8_t phase_law = 0;      // oscillator family
  bool modulated = false;          // the node has a modulation plan
  std::span<const std::uint32_t> connected_inputs{};  // input ports with a cable, any order
};

// The storage plan's record of one node (its storage requirement).
struct NodePlanRecord {
  NodeStorageLaws laws{};
  // Parameter section.
  bool binary64_parameters = false;
  std::uint32_t parameter_count = 0;
  SmootherLayout smoother_layout = SmootherLayout::Binary32;
  std::uint32_t mirror_count = 0;  // binary32 values kept (0 for a binary64 oscillator)
  // Construction descriptor.
  NodeVariant runtime_kind = NodeVariant::UnitDelay;
  std::uint8_t setting1 = 0;
  std::uint8_t setting2 = 0;
  std::uint32_t setting_word = 0;
  std::uint64_t setting64 = 0;
  std::uint64_t size = 0;
  CombLayout comb{};  // comb resonators
};

// The prepared shared resources one node sees.
struct NodeBuildResources {
  const CombLayout* comb_entry = nullptr;
  const KernelTablesHandle* kernel_tables = nullptr;  // reconstructed FM sources
  const WavetableBankHandle* wavetable_bank = nullptr;  // the node's bank
  const SpectralBankHandle* spectral_bank = nullptr;    // spectral morph nodes
  // "moment20" wavetable nodes: the prefilter tables and the node's bank.
  const PrefilterKernelHandle* moment_prefilter = nullptr;
  const CompiledMomentBank* moment_bank = nullptr;
  // Sample players and granular nodes: the levels of the node's sample
  // asset and its root frequency in Hz; a granular node's pinned window.
  const SharedSampleLevels* sample_levels = nullptr;
  double root_frequency = 440.0;
  const PinnedGrainWindow* grain_window = nullptr;
};

}  // namespace corvina::synth
