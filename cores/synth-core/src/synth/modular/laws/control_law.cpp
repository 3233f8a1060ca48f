/*
 * Turns one authored parameter value and the macros aimed at it into the value a node gets. The
 * entry point checks row and slot, picks a summing helper by the program's mapping precision, and
 * clamps the sum once. Both helpers start from the authored value and add macro times depth for
 * matching routes, but they round at different points, so their results can differ in the last
 * bits.
 */
#include "synth/modular/laws/control_law.hpp"

#include <algorithm>

#include "sync/fatal.hpp"
#include "synth/modular/laws/double_double.hpp"

namespace corvina::synth {

namespace {

bool route_less(const CompiledMacroRoute& route, std::uint32_t row, std::uint32_t slot) noexcept {
  return route.node_row < row || (route.node_row == row && route.parameter_slot < slot);
}

// Sum of the authored value and every matching macro × depth, exact to
// double-double and rounded once.
double precise_sum(const ControlLawProgram& program, double authored, const MacroValues& macros, std::uint32_t row,
                   std::uint32_t slot) noexcept {
  DoubleDouble sum{authored, 0.0};
  for (const CompiledMacroEntry& entry : program.macros) {
    sync::ensure(entry.slot < 8, "macro slot within the eight macro values");
    // The search needs the routes sorted by row, then slot; the 0 is an unused key. Routes with
    // the same target sit side by side, and the loop below adds each of them.
    const auto first = std::lower_bound(entry.routes.begin(), entry.routes.end(), 0,
                                        [&](const CompiledMacroRoute& r, int) { return route_less(r, row, slot); });
    const double macro = macros.values[entry.slot].wide();
    for (auto it = first; it != entry.routes.end() && it->node_row == row && it->parameter_slot == slot; ++it) {
      const double depth = it->depth.wide();
      if (macro == 0.0 || depth == 0.0) {
        double_double::accumulate(sum, macro * depth, 0.0);
        continue;
      }
      double_double::accumulate(sum, double_double::two_product(macro, depth));
    }
  }
  // Returning the high word alone keeps a negative zero, since -0.0 + 0.0 would give +0.0.
  return sum.low == 0.0 ? sum.high : sum.high + sum.low;
}

double legacy_sum(const ControlLawProgram& program, double authored, const MacroValues& macros, std::uint32_t row,
                  std::uint32_t slot) noexcept {
  double sum = authored;
  for (const CompiledMacroEntry& entry : program.macros) {
    sync::ensure(entry.slot < 8, "macro slot within the eight macro values");
    const double macro = static_cast<float>(macros.values[entry.slot].wide());
    for (const CompiledMacroRoute& route : entry.routes) {
      if (route.node_row != row || route.parameter_slot != slot) continue;
      // Two binary32 factors multiply exactly in binary64 (24 + 24 bits fit in 53), so only the
      // narrowing and the running additions round.
      sum += static_cast<double>(static_cast<float>(route.depth.wide())) * macro;
    }
  }
  return sum;
}

}  // namespace

ParameterValue ControlLaw::effective_value(const ControlLawProgram& program, ParameterValue authored,
                                           const MacroValues& macros, std::uint32_t row, std::uint32_t slot,
                                           float sample_rate) noexcept {
  sync::ensure(row < program.node_kinds.size(), "control law node row within the program");
  const auto catalog = program.node_kinds[row].parameter_catalog();
  sync::ensure(slot < catalog.size(), "control law parameter slot within the node's catalogue");
  const double sum = program.mapping_precision == GraphPrecision::Binary64
                         ? precise_sum(program, authored.wide(), macros, row, slot)
                         : legacy_sum(program, authored.wide(), macros, row, slot);
  // Clamping waits for the whole sum, so macros can offset each other: in a range of 0..1, 0.8 +
  // 0.5 - 0.4 gives 0.9, not the 0.6 of clamping at each step.
  const ParameterValue value =
      authored.is_binary64() ? ParameterValue::f64(sum) : ParameterValue::f32(static_cast<float>(sum));
  return catalog[slot].clamp_value(value, sample_rate);
}

}  // namespace corvina::synth
