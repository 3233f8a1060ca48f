#include "synth/engine/budget_refusal_log.hpp"

#include "sync/log.hpp"
#include "sync/text.hpp"

namespace corvina::synth {

std::size_t BudgetRefusalLog::poll(const EngineTelemetry& telemetry) {
  const std::vector<BudgetRefusal>& records = telemetry.budget_refusals;
  if (logged_.size() < records.size()) logged_.resize(records.size(), false);
  std::size_t lines = 0;
  for (std::size_t t = 0; t < records.size(); ++t) {
    if (logged_[t] || records[t].refused.load(std::memory_order_acquire) == 0) continue;
    logged_[t] = true;
    const BudgetRefusal& r = records[t];
    sync::log::warn(kBudgetLogTarget,
                    sync::fill("track {} refuses notes by its work budget: {} is limited to {} per render call, one "
                               "voice costs {} and the refused note would have made {}",
                               t, name(r.dimension), r.limit, r.voice_cost, r.proposed));
    ++lines;
  }
  return lines;
}

}  // namespace corvina::synth
