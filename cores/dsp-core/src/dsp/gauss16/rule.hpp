#pragma once
// The 16-point Gauss-Legendre rule placed on [a, b] within [0, 1], one row at
// a time, as intervals that contain the exact node and weight, and the
// degree-7 Bernstein basis enclosed for an interval argument.
// any thread; no alloc, no lock.
#include <array>
#include <cstdint>

#include "dsp/interval/interval.hpp"

namespace corvina::dsp {

// 1-ulp brackets of the exact rule on [0, 1], nodes ascending.
extern const std::array<Interval, 16> GAUSS16_NODES;
extern const std::array<Interval, 16> GAUSS16_WEIGHTS;

struct Gauss16Row {
  std::uint64_t valid = 0;
  Interval node{};
  Interval weight{};
};

struct BernsteinBasis7 {
  std::uint64_t valid = 0;
  std::array<Interval, 8> basis{};
};

struct Gauss16Rule {
  static Gauss16Row row(std::uint64_t index, double a, double b) noexcept;
  static BernsteinBasis7 bernstein_basis(double t_lo, double t_hi) noexcept;
  static Interval bernstein_term(std::size_t k, const std::array<Interval, 8>& t_powers,
                                 const std::array<Interval, 8>& s_powers) noexcept;
};

}  // namespace corvina::dsp
