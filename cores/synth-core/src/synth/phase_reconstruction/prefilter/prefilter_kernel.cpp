/*
 * Builds the prefilter's 8 x 8 tap table from integers and derives its two forms from that one
 * table. prefilter_numerators expands truncated powers into polynomial coefficients per segment,
 * converts them to Bernstein control points and has them checked. PrefilterKernel::build then
 * divides them by 5040 twice, once in binary64 and once as intervals, so both forms stand for the
 * same rationals.
 */
#include "synth/phase_reconstruction/prefilter/prefilter_kernel.hpp"

#include "dsp/enclosure/packed.hpp"
#include "dsp/numerics/cpu_features.hpp"
#include "sync/fatal.hpp"
#include "sync/text.hpp"

namespace corvina::synth {

namespace {

// Repeated squaring; exponent 0 gives 1. Nothing guards against overflow, which the table doesn't
// approach: the largest result is 8^7 = 2097152.
std::int64_t power(std::int64_t base, std::int64_t exponent) noexcept {
  std::int64_t result = 1;
  while (exponent > 0) {
    if (exponent & 1) result *= base;
    base *= base;
    exponent >>= 1;
  }
  return result;
}

// Each division is exact because c * (n - l) is a multiple of l + 1: for (7, 3), c runs 1, 7, 21,
// 35. Dividing before multiplying would truncate.
std::int64_t binomial(std::int64_t n, std::int64_t k) noexcept {
  std::int64_t c = 1;
  for (std::int64_t l = 0; l < k; ++l) {
    std::int64_t product = 0;
    sync::ensure(!__builtin_mul_overflow(c, n - l, &product), "attempt to multiply with overflow");
    c = product / (l + 1);
  }
  return c;
}

void ensure_equal(std::int64_t left, std::int64_t right) noexcept {
  if (left != right) [[unlikely]]
    sync::fatal(sync::fill("assertion `left == right` failed\n  left: {}\n right: {}", left, right));
}

}  // namespace

namespace prefilter_detail {

void check_numerators(const PrefilterNumerators& n) noexcept {
  for (std::size_t r = 0; r < 8; ++r)
    for (std::size_t j = 0; j < 8; ++j) {
      sync::ensure(n[r][j] >= 0, "assertion failed: *numerator >= 0");
      ensure_equal(n[r][j], n[7 - r][7 - j]);
    }
  // Divided by 5040, each column sums to 1, so a constant input keeps its level.
  for (std::size_t j = 0; j < 8; ++j) {
    std::int64_t column = 0;
    for (std::size_t r = 0; r < 8; ++r) column += n[r][j];
    ensure_equal(column, 5040);
  }
}

}  // namespace prefilter_detail

PrefilterNumerators prefilter_numerators() noexcept {
  // The signed binomials (-1)^m * C(8, m) for m = 0..7; m = 8 is never reached, since m stops at
  // r.
  static constexpr std::int64_t kEight[8] = {1, -8, 28, -56, 70, -56, 28, -8};
  std::int64_t b[8][8] = {};
  for (std::int64_t r = 0; r < 8; ++r)
    for (std::int64_t k = 0; k < 8; ++k)
      for (std::int64_t m = 0; m <= r; ++m) b[r][k] += kEight[m] * power(r + 1 - m, 7 - k);
  PrefilterNumerators n{};
  // Power basis to Bernstein basis. In row 0 every b[0][k] is 1, so the alternating sums leave 1,
  // 0, 0, ..., 0.
  for (std::int64_t r = 0; r < 8; ++r)
    for (std::int64_t j = 0; j < 8; ++j)
      for (std::int64_t k = 0; k <= j; ++k) n[r][j] += (k % 2 ? -1 : 1) * binomial(j, k) * b[r][k];
  prefilter_detail::check_numerators(n);
  return n;
}

std::array<std::array<double, 8>, 8> prefilter_coefficients(const PrefilterNumerators& n) noexcept {
  std::array<std::array<double, 8>, 8> out{};
  for (std::size_t r = 0; r < 8; ++r)
    for (std::size_t j = 0; j < 8; ++j) out[r][j] = static_cast<double>(n[r][j]) / 5040.0;
  return out;
}

std::array<std::array<dsp::Interval, 8>, 8> prefilter_enclosures(const PrefilterNumerators& n) noexcept {
  std::array<std::array<dsp::Interval, 8>, 8> out{};
  for (std::size_t r = 0; r < 8; ++r)
    for (std::size_t j = 0; j < 8; ++j) {
      const double v = static_cast<double>(n[r][j]);
      // A zero numerator stays exactly [0, 0], which the interval pass recognises and skips as a
      // tap.
      out[r][j] = n[r][j] == 0 ? dsp::Interval{0.0, 0.0}
                               : dsp::Interval::div(dsp::Interval::point(v), dsp::Interval::point(5040.0));
    }
  return out;
}

void PrefilterKernel::build(PrefilterKernel& out) noexcept {
  const PrefilterNumerators n = prefilter_numerators();
  out.coefficients = prefilter_coefficients(n);
  out.enclosures = prefilter_enclosures(n);
  out.packed = dsp::PackedEnclosure::path_byte();
}

PrefilterKernelBacking new_prefilter_kernel(std::optional<dsp::SynthesisReservation> reservation) {
  return PrefilterKernelBacking::make_in_place(std::move(reservation),
                                               [](PrefilterKernel& k) { PrefilterKernel::build(k); });
}

}  // namespace corvina::synth
