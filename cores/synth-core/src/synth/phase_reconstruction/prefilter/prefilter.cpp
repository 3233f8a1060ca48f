#include "synth/phase_reconstruction/prefilter/prefilter.hpp"

#include <immintrin.h>

#include <cmath>
#include <span>

#include "dsp/enclosure/packed.hpp"
#include "sync/fatal.hpp"
#include "sync/text.hpp"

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
