#include "filter/fir.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "sync/fatal.hpp"

namespace corvina::filter {

double bessel_i0(double x) noexcept {
  double sum = 1.0;
  double term = 1.0;
  const double half = x / 2.0;
  for (int k = 1; k <= 23; ++k) {
    const double r = half / static_cast<double>(k);
    term = term * (r * r);
    sum = sum + term;
    if (term < 1e-12 * sum) break;
  }
  return sum;
}

namespace {

// Kaiser window at offset e over half-length `half`: the root and the
// product by β in binary32, the series in binary64, the ratio in binary32.
float kaiser(float e, float half, float beta, float i0_beta) noexcept {
  const float r = e / half;
  const float arg = beta * std::sqrt(std::fmax(0.0f, 1.0f - r * r));
  return static_cast<float>(bessel_i0(static_cast<double>(arg))) / i0_beta;
}

}  // namespace

std::array<float, 24> halfband_kernel_24() noexcept {
  std::array<float, 24> out{};
  const float i0_beta = static_cast<float>(bessel_i0(8.0));
  for (int j = 0; j < 24; ++j) {
    const float e = static_cast<float>(2 * j - 23);
    const float h = std::sin(e * (std::numbers::pi_v<float> / 2.0f)) / (e * std::numbers::pi_v<float>);
    out[static_cast<std::size_t>(j)] = h * kaiser(e, 23.0f, 8.0f, i0_beta);
  }
  return out;
}

std::vector<float> lowpass_kernel(std::size_t taps) {
  std::vector<float> out(taps);
  const float i0_beta = static_cast<float>(bessel_i0(7.0));
  constexpr float kOmega = 1.3665929f;  // 0.435·π in binary32
  for (std::size_t i = 0; i < taps; ++i) {
    const float e = static_cast<float>(i) - 39.0f;
    const float h = e == 0.0f ? 0.435f : std::sin(e * kOmega) / (e * std::numbers::pi_v<float>);
    out[i] = h * kaiser(e, 39.0f, 7.0f, i0_beta);
  }
  return out;
}

std::vector<float> lowpass_kernel_79() { return lowpass_kernel(79); }

Oversampler::Oversampler(std::uint8_t factor_code, std::size_t lowpass_taps, std::size_t)
    : taps_(lowpass_kernel(lowpass_taps)), halfband_(halfband_kernel_24()), factor_(factor_code) {}

float Oversampler::halfband_pair(float older, float newer) noexcept {
  constexpr std::size_t kMask = kHalfbandRing - 1;
  halfband_ring_[(halfband_pos_ + 1) & kMask] = older;
  halfband_ring_[(halfband_pos_ + 2) & kMask] = newer;
  halfband_pos_ = (halfband_pos_ + 2) & kMask;
  const std::size_t p = halfband_pos_;
  float acc = 0.5f * halfband_ring_[(p - 23) & kMask];
  for (std::size_t j = 0; j < 24; ++j) acc += halfband_[j] * halfband_ring_[(p - 2 * j) & kMask];
  return acc;
}

float Oversampler::lowpass_pair(float older, float newer) noexcept {
  constexpr std::size_t kMask = kRing - 1;
  ring_[(ring_pos_ + 1) & kMask] = older;
  ring_[(ring_pos_ + 2) & kMask] = newer;
  ring_pos_ = (ring_pos_ + 2) & kMask;
  float acc = 0.0f;
  for (std::size_t i = 0; i < taps_.size(); ++i) acc += taps_[i] * ring_[(ring_pos_ - i) & kMask];
  return acc;
}

float Oversampler::process_sample(const float* frame) noexcept {
  switch (factor_) {
    case 1:
      return lowpass_pair(frame[0], frame[1]);
    case 2: {
      const float a = halfband_pair(frame[0], frame[1]);
      const float b = halfband_pair(frame[2], frame[3]);
      return lowpass_pair(a, b);
    }
    default:
      return frame[0];
  }
}

bool Oversampler::copy_state_from(const Oversampler& source) noexcept {
  if (factor_ != source.factor_) return false;
  sync::ensure(taps_.size() == source.taps_.size(), "oversampler state copy needs equal lowpass tap counts");
  halfband_ = source.halfband_;
  halfband_ring_ = source.halfband_ring_;
  halfband_pos_ = source.halfband_pos_;
  std::copy(source.taps_.begin(), source.taps_.end(), taps_.begin());
  ring_ = source.ring_;
  ring_pos_ = source.ring_pos_;
  return true;
}

void Oversampler::reset() noexcept {
  ring_.fill(0.0f);
  halfband_ring_.fill(0.0f);
  ring_pos_ = 0;
  halfband_pos_ = 0;
}

}  // namespace corvina::filter
