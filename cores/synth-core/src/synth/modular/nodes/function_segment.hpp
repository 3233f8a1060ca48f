#pragma once
// One segment of a function generator as the node plays it and as the
// runtime collects it from a parameter row, in either precision.
#include "sync/float_rules.hpp"

namespace corvina::synth {

template <class F>
struct FunctionSegment {
  F duration = F(100);  // ms
  F target = F(0);
  F curvature = F(0);
  friend bool operator==(const FunctionSegment&, const FunctionSegment&) = default;
};

// Duration 0..60000 ms (100 when not finite), target ±1e6, curvature ±8.
template <class F>
FunctionSegment<F> clamp_function_segment(F duration, F target, F curvature) noexcept {
  return {sync::finite_or_clamp<F>(duration, F(100), F(0), F(60000)),
          sync::finite_or_clamp<F>(target, F(0), F(-1e6), F(1e6)),
          sync::finite_or_clamp<F>(curvature, F(0), F(-8), F(8))};
}

}  // namespace corvina::synth
