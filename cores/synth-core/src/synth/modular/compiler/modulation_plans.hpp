#pragma once
// A patch's modulation routes folded into one plan per node, in node-record
// order (ascending id, as `GraphOrder::ids`).
#include <expected>
#include <optional>
#include <vector>

#include "synth/modular/compiler/graph_order.hpp"
#include "synth/modular/compiler/node_ports.hpp"
#include "synth/modular/runtime/program.hpp"

namespace corvina::synth {

// The shortest run of consecutive targets worth a dense group: the overlay
// runs a vector kernel from four elements on.
inline constexpr std::uint64_t kDenseRunLength = 4;

// Per node a plan, or none when no route targets it. Routes into the same
// parameter add up in route order (a Sum); targets whose routes are equal
// term for term share one expression. A node whose targets hold a run of
// `kDenseRunLength` consecutive parameters carries all its targets as dense
// groups, otherwise as sparse targets. The native flag is set when mappings
// and parameters are binary64, the only case the precise projection runs
// the double-double law; binary32 parameters need the legacy law.
// Same kind, sources and bit-identical scales and offsets, term by term.
// any thread; no alloc
bool same_expression(const ModulationExpression& a, const ModulationExpression& b) noexcept;

// `graph` and `ports` must be those of the same document. Refuses a route
// naming a missing node or output port, a parameter the target's kind does
// not have, and a stepped parameter (the overlay clamps but never rounds, so
// a choice would reach its node fractional).
// Control thread; allocates.
std::expected<std::vector<std::optional<ModulationPlan>>, PatchAdmissionError> build_modulation_plans(
    const PatchDocument& document, const GraphOrder& graph, const PortPlan& ports);

}  // namespace corvina::synth
