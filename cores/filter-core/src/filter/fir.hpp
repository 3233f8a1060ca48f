#pragma once
// Two Kaiser-windowed sinc designs and the stage that brings a signal
// rendered at 1, 2 or 4 times the output rate back to the output rate.
//
//   half-band: 47 taps, centre 0.5 implicit, 24 odd-offset coefficients, β 8
//   lowpass:   79 taps, cutoff 0.435 of Nyquist, centre tap 39, β 7
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace corvina::filter {

// I0(x) summed in binary64 until a term falls below 1e-12 of the sum, at
// most 23 terms. any thread; no alloc
double bessel_i0(double x) noexcept;

// any thread; no alloc.
std::array<float, 24> halfband_kernel_24() noexcept;
// control thread; allocates. `taps` taps around the centre 39 (79 for the
// symmetric design).
std::vector<float> lowpass_kernel(std::size_t taps);
std::vector<float> lowpass_kernel_79();
// (tap count, bytes) of the lowpass kernel.
constexpr std::pair<std::size_t, std::size_t> lowpass_kernel_shape() noexcept { return {79, 79 * sizeof(float)}; }

class Oversampler {
 public:
  static constexpr std::size_t kRing = 128;
  static constexpr std::size_t kHalfbandRing = 64;

  // Control thread; allocates the kernel. factor_code 0 → 1x, 1 → 2x, 2 → 4x.
  Oversampler(std::uint8_t factor_code, std::size_t lowpass_taps, std::size_t unused = 0);

  // audio thread; no alloc, no lock. `frame` holds 1, 2 or 4 samples at the
  // oversampled rate, oldest first; returns one output-rate sample.
  float process_sample(const float* frame) noexcept;
  // audio thread; no alloc, no lock. `frames` output-rate samples from
  // frames × (1, 2 or 4) samples at the oversampled rate, oldest first: the
  // same values and state as process_sample frame by frame. Consecutive
  // outputs go through vector lanes, each with process_sample's tap order.
  void process_span(const float* in, std::size_t frames, float* out) noexcept;
  // audio thread; no alloc. False (no change) when the factors differ.
  bool copy_state_from(const Oversampler& source) noexcept;
  void reset() noexcept;

  std::uint8_t factor() const noexcept { return factor_; }
  const std::vector<float>& taps() const noexcept { return taps_; }
  const std::array<float, 24>& halfband() const noexcept { return halfband_; }
  const std::array<float, kRing>& ring() const noexcept { return ring_; }
  const std::array<float, kHalfbandRing>& halfband_ring() const noexcept { return halfband_ring_; }
  // The span form's vector path: 1 AVX2, 0 the baseline lanes (the
  // constructor picks the host's; tests set each path the host supports).
  std::uint8_t vector_path() const noexcept { return vector_path_; }
  void set_vector_path(std::uint8_t path) noexcept { vector_path_ = path; }

 private:
  float halfband_pair(float older, float newer) noexcept;
  float lowpass_pair(float older, float newer) noexcept;

  std::vector<float> taps_;
  std::array<float, kRing> ring_{};
  std::size_t ring_pos_ = 0;
  std::array<float, 24> halfband_{};
  std::array<float, kHalfbandRing> halfband_ring_{};
  std::size_t halfband_pos_ = 0;
  std::uint8_t factor_ = 0;
  std::uint8_t vector_path_ = 0;
};

}  // namespace corvina::filter
