#include "synth/phase_reconstruction/decimator/bound_decimator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>

#include "dsp/enclosure/packed.hpp"
#include "dsp/lanes/intervals.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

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

namespace il = dsp::interval_lanes;
using Ends = il::Mirrored<4>;

// Lanes of 4 intervals from p into negated lower ends and upper ends;
// `clean` keeps the lanes that are finite, proper and not [0, 0].
__attribute__((target("avx2"))) inline void put_ends(const Interval* p, double* neg_lo, double* hi,
                                                     il::Mask<4>& clean) noexcept {
  const Ends e = il::mirrored<4>(il::load_in_order<4>(p));
  clean &= ~il::is_zero<4>(e) & il::clean<4>(e);
  dsp::lanes::store<4>(neg_lo, e.neg_lo);
  dsp::lanes::store<4>(hi, e.hi);
}

__attribute__((target("avx2"))) inline Ends line_ends(const double* neg_lo, const double* hi) noexcept {
  return {dsp::lanes::load<4>(neg_lo), dsp::lanes::load<4>(hi)};
}

// halfband's sums for n / 2 >= 4 outputs where nothing in them can be a
// structural zero: operands finite, proper and not [0, 0], taps finite and
// one not 0. Every pair sum, product and running sum is then the outward
// step PackedEnclosure::symmetric_step takes, and the centre's the one
// enclose takes, in their order, four outputs to a register with lower
// ends negated. False where that does not hold or a sum overflowed (an
// overflowing end steps to NaN, which every later step keeps); `out` is
// then of no use.
CORVINA_LANE_KERNEL_256 bool halfband_plain_avx2(const Interval* w, const Interval* odd, std::size_t half,
                                                 const std::array<double, 16>& taps, Interval* out) noexcept {
  constexpr double kMax = 1.7976931348623157e308;
  std::size_t used[16], count = 0;
  for (std::size_t k = 0; k < 16; ++k) {
    if (!(std::fabs(taps[k]) <= kMax)) return false;
    if (taps[k] != 0.0) used[count++] = k;
  }
  if (count == 0) return false;
  // Output q reads w[k + q] and w[31 - k + q]: entries 0 .. 30 + half.
  double w_lo[48], w_hi[48], odd_lo[16], odd_hi[16];
  il::Mask<4> clean = dsp::lanes::broadcast_bits<4>(-1);
  for (std::size_t i = 0; i < 28 + half; i += 4) put_ends(w + i, w_lo + i, w_hi + i, clean);
  put_ends(w + 27 + half, w_lo + 27 + half, w_hi + 27 + half, clean);  // the last four, overlapping
  for (std::size_t q = 0; q < half; q += 4) put_ends(odd + q, odd_lo + q, odd_hi + q, clean);
  if (!dsp::lanes::all(clean)) return false;
  for (std::size_t q = 0; q < half; q += 4) {
    Ends y{};
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t k = used[i];
      const Ends u =
          il::add_finite<4>(line_ends(w_lo + k + q, w_hi + k + q), line_ends(w_lo + 31 - k + q, w_hi + 31 - k + q));
      const Ends p = il::mul_point_finite<4>(taps[k], u);
      y = i == 0 ? p : il::add_finite<4>(y, p);
    }
    y = il::add_finite<4>(y, il::mul_point_finite<4>(0.5, line_ends(odd_lo + q, odd_hi + q)));
    if (!dsp::lanes::all(il::clean<4>(y))) return false;
    il::store_in_order<4>(out + q, il::unmirrored<4>(y));
  }
  return true;
}

// One stage's outputs from its state as it was and its n new inputs: the
// window of even inputs is the ring's 31 newest, then the new ones; the odd
// ring's centres are all older than the inputs the stage now stores.
void halfband(const BoundHalfbandStage& stage, const ReconstructionKernels& kernels, std::uint8_t mode,
              const Interval* in, std::size_t n, Interval* out) noexcept {
  const std::size_t half = n / 2;
  const std::uint64_t old = stage.position;
  Interval w[47];
  std::copy_n(stage.even_ring.data() + ((old + 34) & 63), 31, w);
  for (std::size_t q = 0; q < half; ++q) w[31 + q] = in[2 * q];
  Interval odd[16];
  for (std::size_t q = 0; q < half; ++q) odd[q] = stage.odd_ring[(old + 17 + q) & 31];
  if (mode != 0 && half >= 4 && halfband_plain_avx2(w, odd, half, kernels.halfband_taps, out)) return;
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
  dsp::PackedEnclosure::enclose(mode, std::span<const Interval>(odd, half), acc, Interval::point(0.5));
}

// The stage's n inputs into its rings: 2q to the even ring, 2q + 1 to the odd.
void store(BoundHalfbandStage& stage, const Interval* in, std::size_t n) noexcept {
  const std::size_t half = n / 2;
  const std::uint64_t old = stage.position;
  for (std::size_t q = 0; q < half; ++q) {
    const std::uint64_t e = (old + 1 + q) & 63;
    stage.even_ring[e] = stage.even_ring[e + 64] = in[2 * q];
    stage.odd_ring[(old + 1 + q) & 31] = in[2 * q + 1];
  }
  stage.position = (old + half) & 63;
}

// The packed path byte: the AVX2 forms where the kernels have AVX2, their
// eight-lane forms where the point lowpass also takes its 512-bit form.
std::uint8_t packed_mode(const ReconstructionKernels& kernels) noexcept {
  if (kernels.avx2 == 0) return 0;
  return kernels.lowpass_path == SimdLevel::Wide512 ? 2 : 1;
}

}  // namespace

std::expected<Interval, PhaseReturnFailure> BoundDecimator::propose(const BoundDecimator& state,
                                                                    const ReconstructionKernels& kernels,
                                                                    const std::array<Interval, 32>& inputs,
                                                                    BoundDecimatorStep& step) noexcept {
  step.stored = 0;
  if (const std::int64_t i = first_nonfinite(inputs.data(), 32); i >= 0)
    return std::unexpected(PhaseReturnFailure{PhaseReturnStage::Input, static_cast<std::uint64_t>(i)});
  const std::uint8_t mode = packed_mode(kernels);
  // Each stage's outputs go straight to where the next stage's inputs are kept.
  Interval* in = step.stage_inputs.data();
  std::copy(inputs.begin(), inputs.end(), in);
  std::size_t n = 32;
  for (std::size_t s = 0; s < 4; ++s) {
    Interval* outputs = s < 3 ? in + n : step.final_inputs.data();
    halfband(state.stages[s], kernels, mode, in, n, outputs);
    step.stored = s + 1;
    n /= 2;
    if (const std::int64_t i = first_nonfinite(outputs, n); i >= 0)
      return std::unexpected(
          PhaseReturnFailure{static_cast<PhaseReturnStage>(s + 1), static_cast<std::uint64_t>(i)});
    in = outputs;
  }
  step.stored = 5;
  // past[j] is the entry of age 128 - j once the pair is in: the ring's
  // slots (p + 130 + j) mod 256 for j <= 126, then the pair.
  const Interval* past = state.final_ring.data() + ((state.final_position + 2) & 255) + 128;
  const Interval z0 = step.final_inputs[0], z1 = step.final_inputs[1];
  // The tap products side by side, then their one chain of sums in tap order.
  std::array<Interval, 64> newer, older, products;
  newer[0] = z1, newer[1] = z0;
  for (std::size_t f = 2; f < 64; ++f) newer[f] = past[128 - f];
  for (std::size_t f = 0; f < 64; ++f) older[f] = past[f];
  dsp::PackedEnclosure::symmetric_products(mode, newer, older, kernels.lowpass_taps, products);
  Interval z = chain_of_sums(kernels.lowpass_taps, products);
  if (kernels.lowpass_centre != 0.0) z = add_product(z, kernels.lowpass_centre, past[64]);
  if (!finite_interval(z)) return std::unexpected(PhaseReturnFailure{PhaseReturnStage::FinalReturn, 0});
  return z;
}

void BoundDecimator::commit(BoundDecimator& state, const BoundDecimatorStep& step) noexcept {
  const Interval* in = step.stage_inputs.data();
  std::size_t n = 32;
  for (std::size_t s = 0; s < 4 && s < step.stored; ++s) {
    store(state.stages[s], in, n);
    in += n;
    n /= 2;
  }
  if (step.stored < 5) return;
  const std::uint64_t p = state.final_position;
  const std::uint64_t s0 = (p + 1) & 255;
  const std::uint64_t s1 = (p + 2) & 255;
  state.final_ring[s0] = state.final_ring[s0 + 256] = step.final_inputs[0];
  state.final_ring[s1] = state.final_ring[s1 + 256] = step.final_inputs[1];
  state.final_position = s1;
}

std::expected<Interval, PhaseReturnFailure> BoundDecimator::enclose(BoundDecimator& state,
                                                                    const ReconstructionKernels& kernels,
                                                                    const std::array<Interval, 32>& inputs) noexcept {
  BoundDecimatorStep step;
  const auto z = propose(state, kernels, inputs, step);
  commit(state, step);
  return z;
}

}  // namespace corvina::synth
