#include "synth/modular/compiler/patch_compiler.hpp"

#include "synth/modular/compiler/graph_order.hpp"
#include "synth/modular/compiler/key_table.hpp"

namespace corvina::synth {

std::expected<ModularProgram, PatchAdmissionError> compile_patch(const PatchDocument& admitted) {
  std::expected<GraphOrder, PatchAdmissionError> graph = order_graph(admitted);
  if (!graph) return std::unexpected(std::move(graph.error()));
  std::expected<KeyTable, PatchAdmissionError> keys = build_key_table(admitted.tuning);
  if (!keys) return std::unexpected(std::move(keys.error()));
  return std::unexpected(PatchAdmissionError{
      "the patch compiler does not yet build node port layouts, node records, modulation plans, work models or prepared sources"});
}

}  // namespace corvina::synth
