#include "dsp/cardinal/weight_table.hpp"

#include "sync/fatal.hpp"

namespace corvina::dsp {

void phase_weight_table(std::uint64_t row, std::array<double, kCardinalColumns>& out) noexcept {
  sync::ensure(row < kCardinalRows, "internal error: entered unreachable code: cardinal weight row beyond 19");
  const double n = static_cast<double>(row) - 9.0;
  // The exact denominators n - j for j = -9..10.
  double denominators[kCardinalRows];
  for (int j = -9; j <= 10; ++j) denominators[j + 9] = n - static_cast<double>(j);
  for (std::size_t k = 1; k <= kCardinalColumns; ++k) {
    const double a = static_cast<double>(k) * 0.03125;
    // Fixed order: increasing node, the first factor taken as it is, no
    // symmetry and no pre-scaling, so the table is reproducible bit for bit.
    bool first = true;
    double p = 0.0;
    for (int j = -9; j <= 10; ++j) {
      if (static_cast<double>(j) == n) continue;
      const double factor = (a - static_cast<double>(j)) / denominators[j + 9];
      p = first ? factor : p * factor;
      first = false;
    }
    out[k - 1] = p;
  }
}

}  // namespace corvina::dsp
