#pragma once
// The effect parameter catalogue: one static table of 45 descriptors that
// validation, preparation and the control path all read. A kind's list order
// is the order its smoothed values reach the kind's processing.
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "fx/graph/document.hpp"

namespace corvina::fx {

struct EffectParameterDescriptor {
  std::string_view name{};
  std::string_view unit{};
  double min = 0.0;
  double max = 0.0;
  double default_value = 0.0;
  double smoothing_ms = 0.0;
  EffectParameterId id = EffectParameterId::level;
  bool stepped = false;

  // The range fitted to a sample rate: frequencies capped at 0.45 x rate, the
  // delay's minimum one frame, the default clamped into the range.
  // any thread; no alloc, no lock
  std::expected<EffectParameterDescriptor, EffectGraphError> at_rate(float sample_rate) const;
  // A finite value clamped into [min, max], then rounded half away from zero
  // when stepped. any thread; no alloc, no lock
  double fit(double value) const noexcept;
};

// The whole static table, in table order.
std::span<const EffectParameterDescriptor> effect_parameter_table() noexcept;

// A fresh list for one node kind with its settings (the echo's Delay takes the
// node's capacity as its maximum).
// control thread; may allocate
std::vector<EffectParameterDescriptor> effect_parameters(const EffectNodeKind& kind);

}  // namespace corvina::fx
