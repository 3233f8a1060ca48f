#pragma once
// Taylor re-expansion of a cell polynomial about an uncertain point, and
// certified bounds of the tail (orders 24 and up) of products of truncated
// series, by Cauchy estimates on majorant series at power-of-two radii.
// Only the radius choice is plain arithmetic; every bound is outward-rounded.
// any thread; no alloc, no lock (a TailPowerCache belongs to one caller).
#include <array>
#include <cstdint>
#include <span>

#include "dsp/interval/interval.hpp"
#include "dsp/periodic/cell_polynomial.hpp"

namespace corvina::dsp {

struct CellTaylorBounds {
  std::uint64_t ok = 0;
  // q[k] encloses the coefficient of s^k of p(τ + s) for every τ in [a, b].
  std::array<Interval, 8> q{};
};

struct CellTaylor {
  // Refuses unless the coefficients, a and b are finite, a >= 0 and b <= 1.
  static CellTaylorBounds shift_bounds(const CellPolynomial& p, double a, double b) noexcept;
};

// (x / 2^e)^24 for e = 0..30, keyed by the first x it serves; a cache keyed to
// another x is bypassed, never re-keyed.
struct TailPowerCache {
  struct Slot {
    std::uint32_t filled = 0;
    Interval value{};
  };
  std::uint32_t keyed = 0;
  std::uint64_t key = 0;  // bit pattern of x
  std::array<Slot, 31> slots{};

  static Interval slot(TailPowerCache& cache, std::uint32_t e, Interval h) noexcept;
};

// e when rho is exactly 2^e with 0 <= e <= 30, else -1.
int power_of_two_slot(double rho) noexcept;

// The radii worth a rigorous bound after a doubling search from `start` that
// stopped at `stop`: start, max(start, stop/2), stop, 2·stop and 4·stop (both
// capped at 2^30), each once, in that order.
struct RadiusCandidates {
  std::array<double, 5> radius{};
  std::size_t count = 0;
};
RadiusCandidates radius_candidates(double start, double stop) noexcept;

// h^24 by 24 zero-aware outward products from [1, 1].
Interval tail_power24(Interval h) noexcept;

// Uses the cache for h = x / 2^e when it can: keys an unkeyed cache to x.
Interval tail_power24_cached(TailPowerCache* cache, double x, double rho, Interval h) noexcept;

using Series20 = std::array<Interval, 20>;

struct TaylorEnclosure {
  std::uint64_t found = 0;
  double bound = 0.0;  // Σ_{n>=24} |g_n| x^n <= bound when found
  std::uint32_t evaluations = 0;

  // g(t) = F1(t)·…·Fm(t)·P(W(t)), m = factors.size() in 1..3.
  static TaylorEnclosure build(const std::array<Interval, 8>& outer, const Series20& inner,
                               std::span<const Series20> factors, double x) noexcept;
  static TaylorEnclosure build_with(const std::array<Interval, 8>& outer, const Series20& inner,
                                    std::span<const Series20> factors, TailPowerCache& cache, double x) noexcept;
  static TaylorEnclosure search(const std::array<Interval, 8>& outer, const Series20& inner,
                                std::span<const Series20> factors, TailPowerCache* cache, double x) noexcept;

  struct Majorants {
    std::array<double, 8> outer{};
    std::array<double, 20> inner{};
    std::array<std::array<double, 20>, 3> factors{};
  };
  struct RadiusBound {
    bool ok = false;
    double bound = 0.0;
  };
  static RadiusBound bound_at_radius(double x, double rho, const Majorants& m, std::size_t factor_count,
                                     TailPowerCache* cache) noexcept;
};

}  // namespace corvina::dsp
