#pragma once
// Certified upper bounds of the Taylor tail, from order N on and over
// |z| <= t, of f(z) = c · A_1(z)···A_m(z) · e^(i·2π·b·φ(z)) with real interval
// coefficients, by Cauchy's estimate on circles of power-of-two radius:
//   |f| <= M(ρ) = c · Π A_j⁺(ρ) · exp(2π·b·Φ(ρ)),  tail <= M(ρ)(t/ρ)^N / (1 - t/ρ).
// The radius search is plain arithmetic; the bound at each candidate is
// outward-rounded. A CauchyCache per phase polynomial keeps its magnitudes,
// slope sums and a ring of five phase plans.
// A cache belongs to one caller at a time: any thread; no alloc, no lock.
#include <array>
#include <cstdint>
#include <span>

#include "dsp/interval/interval.hpp"
#include "dsp/periodic/cell_taylor/bounds.hpp"

namespace corvina::dsp {

struct ExpBound {
  bool ok = false;
  double value = 0.0;
};
// An upper bound of e^x for 0 <= x <= 1024; not ok on overflow (x above
// about 709.78), for negative or non-finite x. `fallback` is returned when
// not ok.
ExpBound exp_upper_bound(double x, double fallback) noexcept;

constexpr std::size_t kCauchyTerms = 20;
constexpr std::size_t kCauchyChannels = 3;
using Magnitudes20 = std::array<double, kCauchyTerms>;
using ChannelMagnitudes = std::array<Magnitudes20, kCauchyChannels>;

Magnitudes20 coefficient_magnitudes(std::span<const Interval> coefficients) noexcept;
// Rows of absent channels and entries past a channel's length are zero.
ChannelMagnitudes channel_magnitudes(std::span<const std::span<const Interval>> channels) noexcept;

struct PhasePlan {
  enum : std::uint64_t { kUncertified = 0, kCertified = 1, kMagnitudeOnly = 2, kEmpty = 3 };
  std::uint64_t state = kEmpty;
  double growth = 0.0;
  std::uint64_t harmonic = 0;
  std::uint64_t radius = 0;  // bit pattern of ρ
  Interval phase_magnitude{};
};

struct CauchyCache {
  std::span<const Interval> coefficients;  // not owned; must outlive the cache unchanged
  std::uint64_t magnitudes_present = 0;
  Magnitudes20 magnitude_values{};
  std::array<double, 31> slopes{};
  std::array<PhasePlan, 5> plans{};
  std::uint64_t next_plan = 0;
  std::uint32_t slope_valid = 0;

  static CauchyCache make(std::span<const Interval> coefficients) noexcept;

  static const Magnitudes20& magnitudes(CauchyCache& cache) noexcept;
  // S(h) = Σ_{k>=1} k·m_k·h^k, plain arithmetic; cached for h = 2^0..2^30.
  static double phase_slope(CauchyCache& cache, const Magnitudes20& m, double h) noexcept;
  // Φ(ρ) = Σ_{k>=1} m_k ρ^k, outward; kept in the plan ring for ρ = 2^0..2^30.
  static Interval phase_magnitude(CauchyCache& cache, double rho) noexcept;
  // exp_upper_bound of the upper end of ω·Φ, kept in the plan of ρ if any.
  static ExpBound phase_growth(CauchyCache& cache, std::uint64_t harmonic, Interval omega, Interval phi,
                               double rho) noexcept;
};

struct CauchyResult {
  bool found = false;
  double bound = 0.0;
};

struct CauchyBounds {
  struct Context {
    CauchyCache* cache;
    std::uint64_t harmonic;
    std::uint64_t order;
    TailPowerCache* tail_cache;
  };

  // channels: 1..3 sequences of 1..20 coefficients; order N in 1..64.
  static CauchyResult evaluate(CauchyCache& cache, std::span<const std::span<const Interval>> channels,
                               std::uint64_t harmonic, std::uint64_t order, TailPowerCache* tail_cache, double scale,
                               double reach) noexcept;
  static CauchyResult tail_bound(std::span<const Interval> coefficients,
                                 std::span<const std::span<const Interval>> channels, std::uint64_t harmonic,
                                 Context& context, double scale, double reach) noexcept;
  static CauchyResult bound_at_radius(const Magnitudes20& magnitudes, const ChannelMagnitudes& channel_table,
                                      std::size_t channel_count, Context& context, double scale, double omega_lo,
                                      double omega_hi, double reach, double rho) noexcept;
};

}  // namespace corvina::dsp
