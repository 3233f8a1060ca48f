#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/delay/fractional.hpp"
#include "dsp/lanes/lanes.hpp"
#include "dsp/memory/shared.hpp"
#include "sync/fatal.hpp"
#include "synth/fresh_room.hpp"
#include "synth/sample/sample_levels.hpp"

// The lane kernels pass wide vectors between always-inlined helpers only
// (see dsp/lanes/lanes.hpp).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace corvina::synth::sample_reduction {

namespace {

constexpr std::size_t kTaps = 2 * kHalfWidth + 1;
// The same Kaiser window as the sinc readers' kernels (side lobes near
// -86 dB); with 63 taps its transition is about 0.04 cycles wide, so the
// stopband begins close to 0.25, the coarser level's Nyquist frequency.
constexpr double kBeta = 8.6;

std::array<double, kTaps> make_taps() noexcept {
  std::array<double, kTaps> h{};
  double total = 0.0;
  for (std::size_t j = 0; j < kTaps; ++j) {
    const double x = static_cast<double>(j) - static_cast<double>(kHalfWidth);
    const double u = x / static_cast<double>(kHalfWidth + 1);
    const double window = dsp::bessel_i0_of_half(std::sqrt(1.0 - u * u) * kBeta * 0.5) /
                          dsp::bessel_i0_of_half(kBeta * 0.5);
    const double a = 2.0 * std::numbers::pi * kCutoff * x;
    const double lowpass = x == 0.0 ? 2.0 * kCutoff : 2.0 * kCutoff * std::sin(a) / a;
    h[j] = lowpass * window;
    total += h[j];
  }
  for (double& t : h) t /= total;
  return h;
}

// Pairwise sum of products[lo, hi).
double balanced(const double* products, std::size_t lo, std::size_t hi) noexcept {
  if (hi - lo == 1) return products[lo];
  const std::size_t mid = lo + (hi - lo) / 2;
  return balanced(products, lo, mid) + balanced(products, mid, hi);
}

// The same tree over lanes, unrolled at compile time.
template <std::size_t Lo, std::size_t Hi, class V>
[[gnu::always_inline]] inline V balanced_lanes(const V* products) noexcept {
  if constexpr (Hi - Lo == 1) {
    return products[Lo];
  } else {
    constexpr std::size_t mid = Lo + (Hi - Lo) / 2;
    return balanced_lanes<Lo, mid>(products) + balanced_lanes<mid, Hi>(products);
  }
}

// One coarse frame by the edge rule, its products summed by `reduction`.
float reduce_one(std::span<const float> finer, std::size_t i, SampleEdge edge, SampleReduction reduction) noexcept {
  const auto& h = taps();
  const auto n = static_cast<std::int64_t>(finer.size());
  double products[kTaps];
  for (std::size_t j = 0; j < kTaps; ++j) {
    std::int64_t at =
        2 * static_cast<std::int64_t>(i) + static_cast<std::int64_t>(j) - static_cast<std::int64_t>(kHalfWidth);
    if (edge == SampleEdge::Periodic) {
      at %= n;
      if (at < 0) at += n;
    } else {
      at = at < 0 ? 0 : (at >= n ? n - 1 : at);
    }
    products[j] = h[j] * static_cast<double>(finer[static_cast<std::size_t>(at)]);
  }
  if (reduction == SampleReduction::BalancedF64) return static_cast<float>(balanced(products, 0, kTaps));
  double sum = 0.0;
  for (const double p : products) sum += p;
  return static_cast<float>(sum);
}

// Coarse frames [first, last), all inside the level (frame i reads finer
// frames 2i - 31 .. 2i + 31), N frames to a vector, one frame per lane,
// each summed exactly as `reduce_one` sums it. A block's finer frames are
// split into the odd and the even ones as binary64 first: tap 2q of frame
// i reads odd[i + q] and tap 2q + 1 reads even[i + q], so every tap is one
// plain load of N neighbouring frames.
template <int N>
[[gnu::always_inline]] inline void reduce_inside(const float* finer, SampleReduction reduction, float* out,
                                                 std::size_t first, std::size_t last) noexcept {
  using V = dsp::lanes::F64<N>;
  constexpr std::size_t kChains = 8;
  constexpr std::size_t kBlock = 256;  // a multiple of kChains·N
  const auto& h = taps();
  V tap[kTaps];
  for (std::size_t j = 0; j < kTaps; ++j) tap[j] = dsp::lanes::broadcast<N>(h[j]);
  alignas(64) double odd[kBlock + kHalfWidth], even[kBlock + kHalfWidth];
  for (std::size_t i0 = first; i0 < last; i0 += kBlock) {
    const std::size_t count = std::min(kBlock, last - i0);
    const float* x = finer + (2 * i0 - kHalfWidth);  // finer frame 2·i0 − 31
    // The last even frame is never read (it may lie past the level's end).
    const std::size_t split = count + kHalfWidth;
    std::size_t t = 0;
    for (; t + N < split; t += N) {
      V o_t, e_t;
      dsp::lanes::load_widened_pairs<N>(x + 2 * t, o_t, e_t);
      dsp::lanes::store<N>(odd + t, o_t);
      dsp::lanes::store<N>(even + t, e_t);
    }
    for (; t < split; ++t) {
      odd[t] = x[2 * t];
      even[t] = t + 1 < split ? x[2 * t + 1] : 0.0;
    }
    std::size_t o = 0;
    if (reduction == SampleReduction::OrderedF64) {
      // kChains vectors at once, so that as many chains of additions run
      // side by side. The tap loop stays a loop: unrolled whole, the chains
      // would be laid out one after another, each waiting on its own
      // additions.
      for (; o + kChains * N <= count; o += kChains * N) {
        V s[kChains] = {};
        const auto tap_into = [&](const V& h, const double* at) {
#pragma GCC unroll 8
          for (std::size_t c = 0; c < kChains; ++c) s[c] += h * dsp::lanes::load<N>(at + c * N);
        };
#pragma GCC unroll 1
        for (std::size_t q = 0; q < kHalfWidth; ++q) {
          tap_into(tap[2 * q], odd + o + q);
          tap_into(tap[2 * q + 1], even + o + q);
        }
        tap_into(tap[2 * kHalfWidth], odd + o + kHalfWidth);
#pragma GCC unroll 8
        for (std::size_t c = 0; c < kChains; ++c) dsp::lanes::store_rounded<N>(out + i0 + o + c * N, s[c]);
      }
    }
    for (; o + N <= count; o += N) {
      V products[kTaps];
#pragma GCC unroll 63
      for (std::size_t j = 0; j < kTaps; ++j)
        products[j] = tap[j] * dsp::lanes::load<N>((j % 2 == 0 ? odd : even) + o + j / 2);
      V sum{};
      if (reduction == SampleReduction::BalancedF64) {
        sum = balanced_lanes<0, kTaps>(products);
      } else {
        for (std::size_t j = 0; j < kTaps; ++j) sum += products[j];
      }
      dsp::lanes::store_rounded<N>(out + i0 + o, sum);
    }
    for (; o < count; ++o) {
      const double* frame_odd = odd + o;
      const double* frame_even = even + o;
      double products[kTaps];
      for (std::size_t j = 0; j < kTaps; ++j) products[j] = h[j] * (j % 2 == 0 ? frame_odd : frame_even)[j / 2];
      double sum = 0.0;
      if (reduction == SampleReduction::BalancedF64) {
        sum = balanced(products, 0, kTaps);
      } else {
        for (const double p : products) sum += p;
      }
      out[i0 + o] = static_cast<float>(sum);
    }
  }
}

void reduce_inside_baseline(const float* finer, SampleReduction reduction, float* out, std::size_t first,
                            std::size_t last) noexcept {
  reduce_inside<2>(finer, reduction, out, first, last);
}

__attribute__((target("avx2"))) void reduce_inside_256(const float* finer, SampleReduction reduction, float* out,
                                                       std::size_t first, std::size_t last) noexcept {
  reduce_inside<4>(finer, reduction, out, first, last);
}

__attribute__((target("avx512f,avx2"))) void reduce_inside_512(const float* finer, SampleReduction reduction,
                                                               float* out, std::size_t first,
                                                               std::size_t last) noexcept {
  reduce_inside<8>(finer, reduction, out, first, last);
}

}  // namespace

const std::array<double, kTaps>& taps() noexcept {
  static const std::array<double, kTaps> h = make_taps();
  return h;
}

std::vector<float> reduce(std::span<const float> finer, SampleEdge edge, SampleReduction reduction) {
  return reduce(finer, edge, reduction, widest_simd_level());
}

std::vector<float> reduce(std::span<const float> finer, SampleEdge edge, SampleReduction reduction, SimdLevel path) {
  sync::ensure(runs_simd_level(path), "sample reduction path the host runs");
  const std::size_t coarse = (finer.size() + 1) / 2;
  FreshRoom room;
  std::vector<float> out = room.take<float>(coarse);
  room.populate();
  out.resize(coarse);
  // Frame i is inside from 2i >= 31 while 2i + 31 < finer frames.
  const std::size_t first = (kHalfWidth + 1) / 2;
  const std::size_t last = finer.size() > kHalfWidth ? (finer.size() - kHalfWidth + 1) / 2 : 0;
  const std::size_t inside_end = std::max(first, std::min(last, out.size()));
  for (std::size_t i = 0; i < std::min(first, out.size()); ++i) out[i] = reduce_one(finer, i, edge, reduction);
  if (inside_end > first) {
    switch (path) {
      case SimdLevel::Wide512: reduce_inside_512(finer.data(), reduction, out.data(), first, inside_end); break;
      case SimdLevel::Wide256: reduce_inside_256(finer.data(), reduction, out.data(), first, inside_end); break;
      case SimdLevel::Scalar: reduce_inside_baseline(finer.data(), reduction, out.data(), first, inside_end); break;
    }
  }
  for (std::size_t i = inside_end; i < out.size(); ++i) out[i] = reduce_one(finer, i, edge, reduction);
  return out;
}

SharedSampleLevels prepare(SharedPreparedSample base, SampleEdge edge, SampleReduction reduction,
                           const dsp::SincKernelSet& kernels, std::optional<dsp::SynthesisReservation> reservation) {
  auto levels = std::make_shared<SampleLevels>();
  levels->reservation = std::move(reservation);
  levels->kernels = kernels;
  levels->edge = edge;
  std::span<const float> left = base->left(), right = base->right();
  double factor = 1.0;
  levels->reduced.reserve(kMaxReducedLevels);  // the spans below stay valid
  while (levels->reduced.size() < kMaxReducedLevels && left.size() >= 2 * kMinLevelFrames) {
    factor *= 2.0;
    levels->reduced.push_back(SampleLevel{reduce(left, edge, reduction), reduce(right, edge, reduction), factor});
    left = levels->reduced.back().left;
    right = levels->reduced.back().right;
  }
  levels->base = std::move(base);
  return levels;
}

dsp::StorageSize levels_storage(std::uint64_t frames) noexcept {
  dsp::StorageTally tally;
  tally.block(dsp::make_shared_bytes<SampleLevels>()).array(kMaxReducedLevels, sizeof(SampleLevel));
  for (std::size_t level = 0; level < kMaxReducedLevels && frames >= 2 * kMinLevelFrames; ++level) {
    frames = (frames + 1) / 2;
    tally.array(frames, sizeof(float)).array(frames, sizeof(float));
  }
  return tally.total().value_or(dsp::StorageSize{UINT64_MAX, UINT64_MAX});
}

}  // namespace corvina::synth::sample_reduction
