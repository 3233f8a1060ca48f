#pragma once
// Building a node's storage row from the compiled node and its storage plan
// record, and copying one voice's row into its twin's at a checkpoint.
#include <cstdint>
#include <span>
#include <string>

#include "synth/modular/nodes/control_state.hpp"
#include "synth/modular/nodes/storage_record.hpp"

namespace corvina::synth {

namespace persist {
// Control thread; allocates the row's storage. Fatal when the plan record
// and the compiled node disagree on a storage law, and for node kinds whose
// runtime is not part of this build.
NodeStorageRow build_node_storage(const CompiledNodeView& node, std::uint32_t seed,
                                  std::span<const ParameterValue> authored, const NodeBuildResources& resources,
                                  const NodePlanRecord& plan, float sample_rate);
}  // namespace persist

namespace state_copy {
// Audio thread; no alloc, no lock. Row `source` into its twin `destination`
// (same program): control state, modulation shape, node state. Every shape
// difference is fatal.
void copy_node_row(NodeStorageRow& destination, const NodeStorageRow& source) noexcept;
// The rows below the smaller count.
void copy_node_rows(std::span<NodeStorageRow> destination, std::span<const NodeStorageRow> source) noexcept;
}  // namespace state_copy

// "NodeId(12)", or "NodeId(c)" in the hexadecimal debug form.
std::string node_id_debug(NodeId id, bool hex = false);

}  // namespace corvina::synth
