/*
 * Turns refusal records left in the telemetry by the renderer into warnings, at most one per track
 * for the lifetime of the reader.
 */
#include "synth/engine/budget_refusal_log.hpp"

#include <charconv>
#include <string>

#include "sync/log.hpp"
#include "sync/text.hpp"

namespace corvina::synth {
namespace {

// Two decimals: enough to tell a voice just past its period from one on it.
std::string periods(double value) {
  char text[64];
  const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2);
  // In fixed notation 1e100 needs 101 digits before the point and overruns the 64 characters, so
  // such a value falls back to the general formatter.
  if (written.ec != std::errc{}) return sync::fill("{}", value);
  return std::string(text, written.ptr);
}

}  // namespace

std::size_t BudgetRefusalLog::poll(const EngineTelemetry& telemetry) {
  const std::vector<BudgetRefusal>& records = telemetry.budget_refusals;
  // The flags only grow, so tracks already logged stay marked on later polls.
  if (logged_.size() < records.size()) logged_.resize(records.size(), false);
  std::size_t lines = 0;
  for (std::size_t t = 0; t < records.size(); ++t) {
    // The acquire load pairs with the release store in count_refusals: once refused reads nonzero,
    // the plain fields of the record are complete and can be read without a lock.
    if (logged_[t] || records[t].refused.load(std::memory_order_acquire) == 0) continue;
    logged_[t] = true;
    const BudgetRefusal& r = records[t];
    if (const std::optional<OverPeriod>& over = r.over_period)
      sync::log::warn(kBudgetLogTarget,
                      sync::fill("track {} refuses notes by its work budget: one voice would take {} periods of "
                                 "processor time per period of audio, its {} nodes {} of them",
                                 t, periods(over->voice_periods), over->heaviest, periods(over->heaviest_periods)));
    else
      sync::log::warn(kBudgetLogTarget,
                      sync::fill("track {} refuses notes by its work budget: {} is limited to {} per render call, one "
                                 "voice costs {} and the refused note would have made {}",
                                 t, name(r.dimension), r.limit, r.voice_cost, r.proposed));
    ++lines;
  }
  return lines;
}

}  // namespace corvina::synth
