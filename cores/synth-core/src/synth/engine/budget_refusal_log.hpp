#pragma once
// The control side's reader of the tracks' work-budget refusals: the
// rendering thread only marks a track's first refused note in the telemetry
// (it never logs); this reader logs each such track once, at warn, with the
// budget's limit and what one voice of the track costs by its work model,
// or, for a track held to none, what one voice costs in periods and the node
// kind that costs most of it.
#include <cstddef>
#include <string_view>
#include <vector>

#include "synth/mpe/telemetry.hpp"

namespace corvina::synth {

inline constexpr std::string_view kBudgetLogTarget = "corvina::synth::engine::budget";

class BudgetRefusalLog {
 public:
  // Logs the tracks refused since the last poll; the number of lines.
  // control thread; allocates the lines
  std::size_t poll(const EngineTelemetry& telemetry);

 private:
  std::vector<bool> logged_;
};

}  // namespace corvina::synth
