#pragma once
// Bernstein moments of a linear phase: M_i(θ) = ∫_0^1 B_(i,7)(s) e^(iθs) ds,
// i = 0..7, enclosed for every θ in [a, b] to a requested radius by their
// Taylor series in θ, T_(i,g) = T_(i,g-1) · iθ · (i + g) / (g (g + 8)) from
// 1/8, each partial sum closed by a geometric tail bound.
// any thread; no alloc, no lock.
#include <array>
#include <cstdint>

#include "dsp/periodic/taylor/series.hpp"

namespace corvina::dsp {

struct BernsteinPhaseMoments {
  std::uint64_t valid = 0;
  std::array<ComplexInterval, 8> moments{};
  std::uint32_t terms = 0;  // series terms used: the caller's work count

  static BernsteinPhaseMoments make(double a, double b, double tolerance) noexcept;

  struct Closed {
    bool valid = false;
    std::array<ComplexInterval, 8> moments{};
  };
  static Closed close_tail(const std::array<ComplexInterval, 8>& terms, const std::array<ComplexInterval, 8>& sums,
                           std::uint32_t g, double theta_max, double tolerance) noexcept;
};

}  // namespace corvina::dsp
