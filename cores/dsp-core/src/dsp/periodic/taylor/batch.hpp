#pragma once
// Certified Taylor coefficients, orders 0 to 24, of one to four periodic
// channels that share a phase known as an interval [x, y] in turns. One walk
// over the harmonics serves every channel: a single phasor disc is advanced
// per harmonic, and each channel's terms accumulate into its 25 intervals,
// which are finally clamped into the channel's a priori bounds.
// any thread; no alloc, no lock.
#include <array>
#include <cstdint>
#include <span>

#include "dsp/periodic/taylor/series.hpp"

namespace corvina::dsp {

struct HarmonicAmplitude {
  double re = 0.0;
  double im = 0.0;
};

struct PeriodicTaylorSource {
  std::span<const HarmonicAmplitude> amplitudes;  // entry k - 1: harmonic k
  std::span<const HarmonicFactors> factors;       // at least as many as amplitudes
  std::array<double, 25> order_bounds{};          // |c_n| <= D_n
  double slope_lo = 0.0;
  double slope_hi = 0.0;
  std::uint8_t silent = 0;
};

struct PeriodicTaylorBatch {
  std::uint64_t valid = 0;
  std::array<Interval, 25> c{};

  struct Context {
    std::span<const PeriodicTaylorSource* const> sources;
    const Interval& zero;
    std::span<const TaylorAccumulator> accumulators;
  };
  static void finish_row(PeriodicTaylorBatch& out, const Context& context, std::size_t row) noexcept;
  static void init(PeriodicTaylorBatch& out, const Interval& value, const PeriodicTaylorSource& source) noexcept;
};

struct PeriodicTaylor {
  static void prepare_c(PeriodicTaylorBatch& out, const PeriodicTaylorSource& source, double x, double y) noexcept;
  static void prepare_d(std::span<PeriodicTaylorBatch, 2> out, const std::array<const PeriodicTaylorSource*, 2>& sources,
                        double x, double y) noexcept;
  static void prepare_a(std::span<PeriodicTaylorBatch, 3> out, const std::array<const PeriodicTaylorSource*, 3>& sources,
                        double x, double y) noexcept;
  static void prepare_b(std::span<PeriodicTaylorBatch, 4> out, const std::array<const PeriodicTaylorSource*, 4>& sources,
                        double x, double y) noexcept;
};

}  // namespace corvina::dsp
