#pragma once
// Where one sub-interval's affine phase runs through a frame's cells: the
// phase window of the sub-interval, the span of cells it crosses in a frame
// of M cells, and a piece's local coordinates inside one cell.
// Audio thread; no alloc, no lock.
#include <array>
#include <cstdint>
#include <optional>

#include "dsp/interval/interval.hpp"
#include "synth/phase_reconstruction/integration/affine/carrier_records.hpp"
#include "synth/phase_reconstruction/integration/zero_rule.hpp"

namespace corvina::synth {

struct PhaseWindow {
  double start = 0.0;   // reduced by whole periods, in [0, 1]
  double step = 0.0;    // phase advance over the sub-interval
  double radius = 0.0;  // how far the true start and step can be from these

  static std::optional<PhaseWindow> for_sub_interval(const AffineSampleDescription& sample, std::uint64_t i) noexcept;
  // for_sub_interval for every i in [a, b) (b <= 32) into out[i]; false
  // where any of them gives none. `avx2` (where the processor has it): four
  // at a time, the same bits.
  static bool for_sub_intervals(const AffineSampleDescription& sample, std::uint64_t a, std::uint64_t b,
                                std::array<PhaseWindow, 32>& out, bool avx2 = false) noexcept;
};

struct CellSpan {
  double x = 0.0;  // start x M
  double d = 0.0;  // step x M
  std::int64_t first = 0;
  std::int64_t direction = 1;
  std::uint64_t count = 0;  // 1..128

  static std::optional<CellSpan> make(const PhaseWindow& window, std::uint64_t cells) noexcept;
  // u = x + d t - cell over [t0, t1], clamped into [0, 1].
  struct Coordinates {
    Interval u0{};
    Interval u1{};
  };
  static std::optional<Coordinates> piece_coordinates(const CellSpan& span, std::int64_t cell, Interval t0,
                                                      Interval t1) noexcept;
  // The two steps of a coordinate: x + d t, the same for the two pieces that
  // meet at t, then that less the cell, clamped into [0, 1].
  static Interval phase_at(const CellSpan& span, Interval t) noexcept {
    return zero_rule::add(Interval::point(span.x), zero_rule::mul(Interval::point(span.d), t));
  }
  static Interval local(Interval phase, std::int64_t cell) noexcept {
    return Interval::clamp_into(zero_rule::sub(phase, Interval::point(static_cast<double>(cell))), {0.0, 1.0});
  }
};

// The outward product, exactly [0, 0] when either factor is exactly zero.
Interval interval_scale(Interval x, double factor) noexcept;

}  // namespace corvina::synth
