#pragma once
// The degree-7 cardinal B-spline (support 8 sub-intervals) as Bernstein
// control points per unit segment: an exact integer table over 5040 = 7!,
// checked on construction, with its binary64 and interval forms. Shared
// read-only by every moment source of a program.
#include <array>
#include <cstdint>
#include <optional>

#include "dsp/interval/interval.hpp"
#include "dsp/memory/shared.hpp"

namespace corvina::synth {

using PrefilterNumerators = std::array<std::array<std::int64_t, 8>, 8>;

struct PrefilterKernel {
  // Row r: segment [r, r + 1]; sum over j of coefficients[r][j] * B_j(u) is
  // the spline at r + 1 - u.
  std::array<std::array<double, 8>, 8> coefficients{};
  std::array<std::array<dsp::Interval, 8>, 8> enclosures{};
  std::uint8_t packed = 0;  // the packed accumulate's path byte (PackedEnclosure)

  // Control thread; no alloc. The self-checks are fatal.
  static void build(PrefilterKernel& out) noexcept;
};
static_assert(sizeof(PrefilterKernel) == 1544);

// The decimator tables backing of the storage plan (1576 bytes).
using PrefilterKernelBacking = dsp::SharedBacking<PrefilterKernel>;
using PrefilterKernelHandle = dsp::SharedHandle<PrefilterKernel>;
static_assert(PrefilterKernelBacking::block_size == 1576);
// Control thread; allocates. A given reservation must be exactly (1576, 1).
PrefilterKernelBacking new_prefilter_kernel(std::optional<dsp::SynthesisReservation> reservation);

// Exact integer arithmetic; the self-checks (non-negative, centrosymmetric,
// columns summing to 5040) are fatal assertions.
PrefilterNumerators prefilter_numerators() noexcept;
std::array<std::array<double, 8>, 8> prefilter_coefficients(const PrefilterNumerators& n) noexcept;
std::array<std::array<dsp::Interval, 8>, 8> prefilter_enclosures(const PrefilterNumerators& n) noexcept;

namespace prefilter_detail {
// The checks prefilter_numerators runs, on any table (for tests).
void check_numerators(const PrefilterNumerators& n) noexcept;
}  // namespace prefilter_detail

}  // namespace corvina::synth
