#pragma once
// The binary64 segment of a function generator: from start s to target t
// over n samples along u(x) = expm1(k·x) / expm1(k) (u(x) = x for k = 0),
// every output the correctly rounded value of the curve evaluated in
// double-double. Audio render thread; no alloc, no lock.
#include <array>
#include <cstdint>

#include "synth/modular/laws/double_double.hpp"

namespace corvina::synth {

// Curvatures up to this magnitude take the series; larger ones the recurrence.
inline constexpr double kSegmentSeriesLimit = 0.00390625;  // 2^-8

struct SegmentCurve {
  std::array<DoubleDouble, 12> series{};  // all zero unless 0 < |k| ≤ 2^-8
  DoubleDouble progress{};                // z
  double start = 0.0;
  double target = 0.0;
  double growth = 0.0;     // expm1(k / n)
  double increment = 0.0;  // expm1(k / n) / expm1(k), or 1 / n
  std::uint64_t step = 0;
  std::uint64_t length = 1;
  double curvature = 0.0;
};

struct MsegEngine {
  // n = 0 counts as 1.
  static void prepare_segment(SegmentCurve& curve, std::uint64_t n, double start, double target,
                              double curvature) noexcept;
  // The output of the next step; exactly the target from step n on.
  static double advance(SegmentCurve& curve) noexcept;
};

}  // namespace corvina::synth
