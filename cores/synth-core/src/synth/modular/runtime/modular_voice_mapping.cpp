// A voice's part of a mapping install: every affected node swaps its
// modulation overlay for the prepared one, the voice swaps its program
// handle. Audio thread; only owned objects change hands, nothing is freed.
#include <algorithm>
#include <utility>

#include "sync/fatal.hpp"
#include "synth/modular/host/mapping_continuation.hpp"
#include "synth/modular/runtime/modular_voice.hpp"
#include "synth/modular/runtime/modulation.hpp"

namespace corvina::synth {

void ModularVoice::install_mapping(PreparedVoiceMapping& mapping, std::span<const std::uint64_t> nodes) noexcept {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(mapping.count, nodes.size()));
  if (n > mapping.overlays.size()) sync::fatal("index out of bounds: prepared mapping overlay");
  if (!mapping.program) sync::fatal("preflighted mapping voice");
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t node = nodes[k];
    if (node >= graph_.nodes.size() || node >= program_->nodes.size())
      sync::fatal("index out of bounds: mapped node");
    NodeStorageRow& row = graph_.nodes[node];
    // The outgoing modulation's offsets come off before its overlay leaves.
    if (row.overlay) {
      const std::optional<ModulationPlan>& plan = program_->nodes[node].modulation;
      sync::ensure(plan.has_value(), "compiled modulation plan");
      if (row.has_controls64()) {
        PreciseParameters::write_bases(*row.overlay, row.controls64, *plan);
        const std::size_t m = std::min(row.controls32.size(), row.controls64.size());
        for (std::size_t i = 0; i < m; ++i) row.controls32[i] = static_cast<float>(row.controls64[i]);
      } else {
        row.overlay->restore(row.controls32, *plan);
      }
    }
    std::swap(row.overlay, mapping.overlays[k]);
  }
  std::swap(program_, *mapping.program);
  staged_rendered_ = false;
}

}  // namespace corvina::synth
