#pragma once
// The control law: an authored parameter value plus the macro routes that
// target it gives the parameter's effective value, by the legacy binary32
// law or the precise double-double law (the patch's mapping precision).
// Any thread; no alloc, no lock.
#include <array>
#include <cstdint>
#include <span>

#include "synth/node_kind.hpp"
#include "synth/parameter.hpp"
#include "synth/precision.hpp"

namespace corvina::synth {

// The instrument's eight macro values, all in the patch's macro precision.
struct MacroValues {
  Precision precision = Precision::Binary32;
  std::array<ParameterValue, 8> values{};
};

struct CompiledMacroRoute {
  ParameterValue depth{};
  std::uint32_t node_row = 0;
  std::uint32_t parameter_slot = 0;
};

// One macro of the patch: its slot (0..7) and its routes sorted by
// (node row, parameter slot).
struct CompiledMacroEntry {
  std::uint8_t slot = 0;
  std::span<const CompiledMacroRoute> routes;
};

// What the law reads of a compiled program.
struct ControlLawProgram {
  GraphPrecision mapping_precision = GraphPrecision::LegacyF32;
  std::span<const NodeKind> node_kinds;  // one per node row
  std::span<const CompiledMacroEntry> macros;
};

struct ControlLaw {
  // The authored value plus every matching route's macro × depth, clamped by
  // the slot's descriptor at the rate; in the authored value's form. A row or
  // slot outside the program, or a macro slot above 7, is fatal.
  static ParameterValue effective_value(const ControlLawProgram& program, ParameterValue authored,
                                        const MacroValues& macros, std::uint32_t node_row, std::uint32_t parameter_slot,
                                        float sample_rate) noexcept;
};

}  // namespace corvina::synth
