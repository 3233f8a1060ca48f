#include "synth/phase_reconstruction/decimator/bound_decimator.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <span>

#include "dsp/enclosure/packed.hpp"

namespace corvina::synth {

namespace {

using dsp::Interval;

bool finite_interval(const Interval& x) noexcept { return std::isfinite(x.lo) && std::isfinite(x.hi); }

std::int64_t first_nonfinite(const Interval* v, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i)
    if (!finite_interval(v[i])) return static_cast<std::int64_t>(i);
  return -1;
}

// acc + c * x for a point tap c, with structural zeros skipped.
Interval add_product(Interval acc, double c, Interval x) noexcept {
  if (x.is_zero()) return acc;
  const Interval p = Interval::mul(Interval::point(c), x);
  return acc.is_zero() ? p : Interval::add(acc, p);
}

// PackedEnclosure::accumulate over the products of the non-zero taps in
// order, from [0, 0], with the sum's ends held apart so that the chain stays
// in registers.
template <std::size_t N>
Interval chain_of_sums(const std::array<double, N>& taps, const std::array<Interval, N>& products) noexcept {
  double lo = 0.0, hi = 0.0;
  for (std::size_t f = 0; f < N; ++f) {
    if (taps[f] == 0.0) continue;
    const Interval p = products[f];
    if (p.is_zero()) continue;
    if (lo == 0.0 && hi == 0.0) {
      lo = p.lo, hi = p.hi;
      continue;
    }
    const double l = lo + p.lo, u = hi + p.hi;
    if (!(u >= l)) {
      lo = -std::numeric_limits<double>::infinity(), hi = std::numeric_limits<double>::infinity();
      continue;
    }
    lo = dsp::next_down(l), hi = dsp::next_up(u);
  }
  return {lo, hi};
}

void halfband(BoundHalfbandStage& stage, const ReconstructionKernels& kernels, std::uint8_t mode, const Interval* in,
              std::size_t n, Interval* out) noexcept {
  const std::size_t half = n / 2;
  const std::uint64_t old = stage.position;
  for (std::size_t q = 0; q < half; ++q) {
    const std::uint64_t e = (old + 1 + q) & 63;
    stage.even_ring[e] = stage.even_ring[e + 64] = in[2 * q];
    stage.odd_ring[(old + 1 + q) & 31] = in[2 * q + 1];
  }
  stage.position = (old + half) & 63;
  const Interval* w = stage.even_ring.data() + ((stage.position + 64 - (30 + half)) & 63);
  const std::span<Interval> acc(out, half);
  for (Interval& a : acc) a = Interval{0.0, 0.0};
  if (half >= 4) {
    const Interval* a[16];
    const Interval* b[16];
    for (std::size_t k = 0; k < 16; ++k) a[k] = w + k, b[k] = w + 31 - k;
    dsp::PackedEnclosure::symmetric_taps(mode, kernels.halfband_taps, a, b, acc);
  } else {
    // Too few outputs for a group: each output's tap products side by side,
    // then its chain of sums in tap order.
    for (std::size_t q = 0; q < half; ++q) {
      std::array<Interval, 16> newer, older, products;
      for (std::size_t k = 0; k < 16; ++k) newer[k] = w[k + q], older[k] = w[31 - k + q];
      dsp::PackedEnclosure::symmetric_products(mode, newer, older, kernels.halfband_taps, products);
      acc[q] = chain_of_sums(kernels.halfband_taps, products);
    }
  }
  // The centre tap 0.5 on the odd ring: add_product, one enclose step per output.
  Interval odd[16];
  for (std::size_t q = 0; q < half; ++q) odd[q] = stage.odd_ring[(old + 17 + q) & 31];
  dsp::PackedEnclosure::enclose(mode, std::span<const Interval>(odd, half), acc, Interval::point(0.5));
}

// The packed path byte: the AVX2 forms where the kernels have AVX2, their
// eight-lane forms where the point lowpass also takes its 512-bit form.
std::uint8_t packed_mode(const ReconstructionKernels& kernels) noexcept {
  if (kernels.avx2 == 0) return 0;
  return kernels.lowpass_path == SimdLevel::Wide512 ? 2 : 1;
}

}  // namespace

std::expected<Interval, PhaseReturnFailure> BoundDecimator::enclose(BoundDecimator& state,
                                                                    const ReconstructionKernels& kernels,
                                                                    const std::array<Interval, 32>& inputs) noexcept {
  if (const std::int64_t i = first_nonfinite(inputs.data(), 32); i >= 0)
    return std::unexpected(PhaseReturnFailure{PhaseReturnStage::Input, static_cast<std::uint64_t>(i)});
  const std::uint8_t mode = packed_mode(kernels);
  Interval buffers[4][16];
  const Interval* in = inputs.data();
  std::size_t n = 32;
  for (std::size_t s = 0; s < 4; ++s) {
    halfband(state.stages[s], kernels, mode, in, n, buffers[s]);
    n /= 2;
    if (const std::int64_t i = first_nonfinite(buffers[s], n); i >= 0)
      return std::unexpected(
          PhaseReturnFailure{static_cast<PhaseReturnStage>(s + 1), static_cast<std::uint64_t>(i)});
    in = buffers[s];
  }
  const std::uint64_t p = state.final_position;
  const std::uint64_t s0 = (p + 1) & 255;
  const std::uint64_t s1 = (p + 2) & 255;
  state.final_ring[s0] = state.final_ring[s0 + 256] = buffers[3][0];
  state.final_ring[s1] = state.final_ring[s1 + 256] = buffers[3][1];
  state.final_position = s1;
  // win[128] is the newest (age 0), win[128 - a] the entry of age a.
  const Interval* win = state.final_ring.data() + s1 + 128;
  // The tap products side by side, then their one chain of sums in tap order.
  std::array<Interval, 64> newer, older, products;
  for (std::size_t f = 0; f < 64; ++f) newer[f] = win[128 - f], older[f] = win[f];
  dsp::PackedEnclosure::symmetric_products(mode, newer, older, kernels.lowpass_taps, products);
  Interval z = chain_of_sums(kernels.lowpass_taps, products);
  if (kernels.lowpass_centre != 0.0) z = add_product(z, kernels.lowpass_centre, win[64]);
  if (!finite_interval(z)) return std::unexpected(PhaseReturnFailure{PhaseReturnStage::FinalReturn, 0});
  return z;
}

}  // namespace corvina::synth
