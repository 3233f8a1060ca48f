#include "synth/phase_reconstruction/prefilter/prefilter.hpp"

#include <immintrin.h>

#include <cmath>
#include <span>

#include "dsp/enclosure/packed.hpp"
#include "dsp/lanes/intervals.hpp"
#include "sync/fatal.hpp"
#include "sync/text.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace corvina::synth {

namespace {
bool finite_interval(const dsp::Interval& x) noexcept { return std::isfinite(x.lo) && std::isfinite(x.hi); }
// The 32 sums of run's steps four sub-samples at a time, lane i of a group
// holding sub-sample s + i: each lane takes step's products in step's order,
// from a column per moment of the seven held blocks then the 32 new ones.
__attribute__((target("avx2"))) void values_avx2(const PrefilterState& state,
                                                 const std::array<std::array<double, 8>, 8>& k,
                                                 const std::array<SubIntervalMoments, 32>& moments,
                                                 std::array<double, 32>& values) noexcept {
  alignas(32) double column[8][40];
  for (std::size_t t = 0; t < 7; ++t) {
    const MomentBlock& held = state.blocks[(state.position + 1 + t) & 7];  // sub-interval t - 7
    for (std::size_t j = 0; j < 8; ++j) column[j][t] = held[j];
  }
  for (std::size_t n = 0; n < 32; ++n)
    for (std::size_t j = 0; j < 8; ++j) column[j][7 + n] = moments[n].midpoints[j];
  __m256d y[8];
  for (__m256d& v : y) v = _mm256_setzero_pd();
  for (std::size_t r = 0; r < 8; ++r)
    for (std::size_t j = 0; j < 8; ++j) {
      const __m256d c = _mm256_set1_pd(k[r][j]);
#pragma GCC unroll 8
      for (std::size_t g = 0; g < 8; ++g)
        y[g] = _mm256_add_pd(y[g], _mm256_mul_pd(c, _mm256_loadu_pd(&column[j][7 + 4 * g - r])));
    }
  for (std::size_t g = 0; g < 8; ++g) _mm256_storeu_pd(&values[4 * g], y[g]);
}

namespace il = dsp::interval_lanes;
using Ends = il::Mirrored<4>;

// Four operands into the lines, their lower ends negated; `clean` keeps the
// lanes that are finite, proper and not [0, 0].
__attribute__((target("avx2"))) inline void put_lines(double* neg_lo, double* hi, __m256d lo, __m256d up,
                                                      il::Mask<4>& clean) noexcept {
  const Ends e = il::mirrored<4>({lo, up});
  clean &= ~il::is_zero<4>(e) & il::clean<4>(e);
  dsp::lanes::store<4>(neg_lo, e.neg_lo);
  dsp::lanes::store<4>(hi, e.hi);
}

// enclose's interval pass where nothing in it can be a structural zero or
// leave the finite numbers: taps not negative, operands finite, proper and
// not [0, 0]. Each sum then takes its first tap's product whole and adds
// every later one, the steps of PackedEnclosure::enclose_step in its order,
// four sub-samples to a register. False where that does not hold or a sum
// overflowed; `acc` is then of no use and the general kernel starts again.
CORVINA_LANE_KERNEL_256 bool enclose_plain_avx2(const PrefilterKernel& kernel, std::uint64_t b,
                                                const std::array<SubIntervalMoments, 32>& moments,
                                                const PrefilterHistory& history,
                                                std::array<dsp::Interval, 32>& acc) noexcept {
  constexpr double kMax = 1.7976931348623157e308;
  struct Tap {
    double lo, hi;
    std::size_t operand;  // into the lines below: moment j, delay r
  };
  Tap taps[64];
  std::size_t count = 0;
  double neg_lo[8][40], hi[8][40];
  for (std::size_t r = 0; r < 8; ++r)
    for (std::size_t j = 0; j < 8; ++j) {
      const dsp::Interval c = kernel.enclosures[r][j];
      if (c.is_zero()) continue;
      if (!(c.lo >= 0.0 && c.lo <= c.hi && c.hi <= kMax)) return false;
      taps[count++] = {c.lo, c.hi, 40 * j + 7 - r};
    }
  // Per moment j, its seven held sub-intervals then the 32 new ones.
  bool plain = true;
  for (std::size_t t = 0; t < 7; ++t)
    for (std::size_t j = 0; j < 8; ++j) {
      const dsp::Interval& e = history.blocks[(b + 1 + t) & 7][j];
      plain &= (e.lo >= -kMax) & (e.hi <= kMax) & (e.lo <= e.hi) & !((e.lo == 0.0) & (e.hi == 0.0));
      neg_lo[j][t] = -e.lo;
      hi[j][t] = e.hi;
    }
  // The new ones four sub-intervals and two moments at a time, transposed.
  il::Mask<4> clean = dsp::lanes::broadcast_bits<4>(-1);
  for (std::size_t n = 0; n < 32; n += 4)
    for (std::size_t j = 0; j < 8; j += 2) {
      const __m256d r0 = _mm256_loadu_pd(&moments[n].enclosures[j].lo);  // lo j, hi j, lo j+1, hi j+1
      const __m256d r1 = _mm256_loadu_pd(&moments[n + 1].enclosures[j].lo);
      const __m256d r2 = _mm256_loadu_pd(&moments[n + 2].enclosures[j].lo);
      const __m256d r3 = _mm256_loadu_pd(&moments[n + 3].enclosures[j].lo);
      const __m256d lo01 = _mm256_unpacklo_pd(r0, r1), hi01 = _mm256_unpackhi_pd(r0, r1);
      const __m256d lo23 = _mm256_unpacklo_pd(r2, r3), hi23 = _mm256_unpackhi_pd(r2, r3);
      put_lines(&neg_lo[j][7 + n], &hi[j][7 + n], _mm256_permute2f128_pd(lo01, lo23, 0x20),
                _mm256_permute2f128_pd(hi01, hi23, 0x20), clean);
      put_lines(&neg_lo[j + 1][7 + n], &hi[j + 1][7 + n], _mm256_permute2f128_pd(lo01, lo23, 0x31),
                _mm256_permute2f128_pd(hi01, hi23, 0x31), clean);
    }
  plain &= dsp::lanes::all(clean);
  if (!plain || count == 0) return false;
  const double* lo_lines = &neg_lo[0][0];
  const double* hi_lines = &hi[0][0];
  const auto line = [&](std::size_t at) {
    return Ends{dsp::lanes::load<4>(lo_lines + at), dsp::lanes::load<4>(hi_lines + at)};
  };
  // No step can lose a value that left the finite numbers: an end that
  // overflows steps to NaN, which every later sum and step keeps (the
  // operands are finite, so no maximum meets a NaN), and an overflowing
  // lower end takes its upper end with it. The sums are checked once.
  for (std::size_t first = 0; first < 32; first += 16) {
    Ends a[4];
    const il::Intervals<4> c0 = il::uniform<4>({taps[0].lo, taps[0].hi});
#pragma GCC unroll 4
    for (std::size_t g = 0; g < 4; ++g) a[g] = il::mul_left_nonnegative<4>(c0, line(taps[0].operand + first + 4 * g));
    for (std::size_t t = 1; t < count; ++t) {
      const il::Intervals<4> c = il::uniform<4>({taps[t].lo, taps[t].hi});
      const std::size_t at = taps[t].operand + first;
#pragma GCC unroll 4
      for (std::size_t g = 0; g < 4; ++g)
        a[g] = il::add_finite<4>(a[g], il::mul_left_nonnegative<4>(c, line(at + 4 * g)));
    }
    for (std::size_t g = 0; g < 4; ++g) {
      if (!dsp::lanes::all(il::clean<4>(a[g]))) return false;
      il::store_in_order<4>(&acc[first + 4 * g], il::unmirrored<4>(a[g]));
    }
  }
  return true;
}

}  // namespace

PrefilterStep Prefilter::step(PrefilterState& state, const std::array<std::array<double, 8>, 8>& k,
                              const MomentBlock& x) noexcept {
  const std::uint64_t p = state.position;
  double y = 0.0;
  for (std::uint64_t r = 0; r < 8; ++r) {
    const MomentBlock& b = r == 0 ? x : state.blocks[(p + 8 - r) & 7];
    for (std::size_t j = 0; j < 8; ++j) y = y + k[r][j] * b[j];
  }
  if (!std::isfinite(y)) return {false, y};
  if (p >= 8) [[unlikely]]
    sync::fatal(sync::fill("index out of bounds: the len is 8 but the index is {}", p));
  state.blocks[p] = x;
  state.position = (p + 1) & 7;
  return {true, y};
}

std::expected<void, SubSampleFailure> Prefilter::enclose(const PrefilterKernel& kernel, std::uint64_t b,
                                                         const std::array<SubIntervalMoments, 32>& moments,
                                                         const PrefilterHistory& history,
                                                         PrefilterResult& result) noexcept {
  if (history.position != b) return std::unexpected(SubSampleFailure{1, 0});
  std::array<dsp::Interval, 32> acc{};
  if (kernel.packed != 0 && enclose_plain_avx2(kernel, b, moments, history, acc)) {
    // Every operand and every sum was checked finite on the way.
    for (std::size_t k = 0; k < 8; ++k) result.history.blocks[(b + k) & 7] = moments[24 + k].enclosures;
    result.history.position = b & 7;
    result.enclosures = acc;
    return {};
  }
  acc = {};
  // Per moment j, its seven held sub-intervals then the 32 new ones: the
  // operands of delay r are the 32 that start 7 - r in.
  std::array<std::array<dsp::Interval, 39>, 8> lines;
  for (std::size_t j = 0; j < 8; ++j) {
    for (std::size_t t = 0; t < 7; ++t) lines[j][t] = history.blocks[(b + 1 + t) & 7][j];
    for (std::size_t n = 0; n < 32; ++n) lines[j][7 + n] = moments[n].enclosures[j];
  }
  std::array<dsp::Interval, 64> taps;
  std::array<const dsp::Interval*, 64> operands;
  for (std::size_t r = 0; r < 8; ++r)
    for (std::size_t j = 0; j < 8; ++j) taps[8 * r + j] = kernel.enclosures[r][j], operands[8 * r + j] = lines[j].data() + 7 - r;
  dsp::PackedEnclosure::enclose_taps(kernel.packed, taps, operands.data(), acc);
  for (std::size_t n = 0; n < 32; ++n) {
    bool finite = finite_interval(acc[n]);
    for (const dsp::Interval& e : moments[n].enclosures) finite = finite && finite_interval(e);
    if (!finite) return std::unexpected(SubSampleFailure{1, n});
  }
  result.history = {};
  for (std::size_t k = 0; k < 8; ++k) result.history.blocks[(b + k) & 7] = moments[24 + k].enclosures;
  result.history.position = b & 7;
  result.enclosures = acc;
  return {};
}

std::expected<PrefilterResult, SubSampleFailure> Prefilter::run(const Prefilter& prefilter,
                                                                const PrefilterHistory& history,
                                                                const std::array<SubIntervalMoments, 32>& moments) noexcept {
  PrefilterResult result;
  result.state = prefilter.state;
  const std::uint64_t b = result.state.position;
  const PrefilterKernel& kernel = *prefilter.kernel.get();
  if (kernel.packed != 0 && b < 8) {  // a broken position stops in step, as it always has
    values_avx2(result.state, kernel.coefficients, moments, result.values);
    for (std::size_t s = 0; s < 32; ++s)
      if (!std::isfinite(result.values[s])) return std::unexpected(SubSampleFailure{0, s});
    // The ring as the 32 steps leave it: the last eight blocks, the same position.
    for (std::size_t s = 24; s < 32; ++s) result.state.blocks[(b + s) & 7] = moments[s].midpoints;
  } else {
    for (std::size_t s = 0; s < 32; ++s) {
      const PrefilterStep step = Prefilter::step(result.state, kernel.coefficients, moments[s].midpoints);
      if (!step.ok) return std::unexpected(SubSampleFailure{0, s});
      result.values[s] = step.value;
    }
  }
  if (auto done = enclose(kernel, b, moments, history, result); !done) return std::unexpected(done.error());
  return result;
}

}  // namespace corvina::synth
