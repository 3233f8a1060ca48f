#include <cmath>
#include <numbers>

#include "dsp/delay/fractional.hpp"
#include "dsp/memory/shared.hpp"
#include "synth/sample/sample_levels.hpp"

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

}  // namespace

const std::array<double, kTaps>& taps() noexcept {
  static const std::array<double, kTaps> h = make_taps();
  return h;
}

std::vector<float> reduce(std::span<const float> finer, SampleEdge edge, SampleReduction reduction) {
  const auto& h = taps();
  const auto n = static_cast<std::int64_t>(finer.size());
  std::vector<float> out((finer.size() + 1) / 2);
  // Frame i reads finer frames 2i - 31 .. 2i + 31; inside the level no edge
  // rule applies.
  const auto inside = [&](std::size_t i) { return 2 * i >= kHalfWidth && 2 * i + kHalfWidth < finer.size(); };
  double products[kTaps];
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (reduction == SampleReduction::OrderedF64 && i + 3 < out.size() && inside(i) && inside(i + 3)) {
      // Four frames side by side, each summed tap by tap exactly as below:
      // the same bits, with four chains of additions running at once.
      const float* x = finer.data() + (2 * i - kHalfWidth);
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      for (std::size_t j = 0; j < kTaps; ++j) {
        s0 += h[j] * static_cast<double>(x[j]);
        s1 += h[j] * static_cast<double>(x[j + 2]);
        s2 += h[j] * static_cast<double>(x[j + 4]);
        s3 += h[j] * static_cast<double>(x[j + 6]);
      }
      out[i] = static_cast<float>(s0);
      out[i + 1] = static_cast<float>(s1);
      out[i + 2] = static_cast<float>(s2);
      out[i + 3] = static_cast<float>(s3);
      i += 3;
      continue;
    }
    for (std::size_t j = 0; j < kTaps; ++j) {
      std::int64_t at = 2 * static_cast<std::int64_t>(i) + static_cast<std::int64_t>(j) -
                        static_cast<std::int64_t>(kHalfWidth);
      if (edge == SampleEdge::Periodic) {
        at %= n;
        if (at < 0) at += n;
      } else {
        at = at < 0 ? 0 : (at >= n ? n - 1 : at);
      }
      products[j] = h[j] * static_cast<double>(finer[static_cast<std::size_t>(at)]);
    }
    double sum = 0.0;
    if (reduction == SampleReduction::BalancedF64) {
      sum = balanced(products, 0, kTaps);
    } else {
      for (const double p : products) sum += p;
    }
    out[i] = static_cast<float>(sum);
  }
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
