#pragma once
// One voice's node rows, built from the storage plan: each node's runtime by
// the node library's row builder, from the effective parameter values, the
// shared resources and the node's planned requirement. Control thread;
// allocates exactly what the plan's requirements count.
#include <cstdint>
#include <vector>

#include "synth/modular/nodes/persist.hpp"
#include "synth/modular/storage/node_requirement.hpp"

namespace corvina::synth {

class ModularProgram;
struct ParameterMatrix;
struct ResourceBundle;
struct VoiceStorageLayout;

// The row builder's view of a planned requirement and of a compiled node.
NodePlanRecord plan_record(const NodeStorageRequirement& requirement);
CompiledNodeView node_view(const CompiledNode& node);

// Rows for every node in order; fatal "compiled node storage row" when a
// node has no planned requirement. The seed of node i is
// storage_plan::node_seed(voice_seed, its stochastic identity).
std::vector<NodeStorageRow> build_node_rows(const ModularProgram& program, std::uint32_t voice_seed,
                                            float internal_rate, const ParameterMatrix& effective,
                                            const ResourceBundle& resources, const VoiceStorageLayout& layout);

}  // namespace corvina::synth
