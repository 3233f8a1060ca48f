#pragma once
// Weights of the 20-point Lagrange interpolator on the nodes -9..10 at the
// sub-sample offsets k/32, k = 1..32: row r is the cardinal function of node
// r - 9. any thread; no alloc.
#include <array>
#include <cstdint>

namespace corvina::dsp {

inline constexpr std::size_t kCardinalRows = 20;
inline constexpr std::size_t kCardinalColumns = 32;

// Row r (0..19; fatal beyond) into `out`: column k - 1 holds offset k/32.
void phase_weight_table(std::uint64_t row, std::array<double, kCardinalColumns>& out) noexcept;

}  // namespace corvina::dsp
