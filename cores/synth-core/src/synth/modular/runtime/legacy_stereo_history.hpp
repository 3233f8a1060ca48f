#pragma once
// The output return of a voice rendering at 2 or 4 times the output rate
// without the shared reconstruction kernels: one oversampling return stage
// per channel. While both channels have carried bit-identical sub-samples
// since the last reset only the left stage runs; the right one takes the
// left one's state at the first difference, so no history is lost.
#include <array>
#include <cstdint>
#include <utility>

#include "filter/fir.hpp"

namespace corvina::synth {

class LegacyStereoHistory {
 public:
  // control thread; allocates both stages' kernels. factor 1, 2 or 4.
  explicit LegacyStereoHistory(std::uint8_t factor);

  // audio thread; no alloc, no lock. One output frame from `factor`
  // sub-samples per channel; fatal for a factor above 4.
  std::pair<float, float> read(const float* left, const float* right, float gain) noexcept;
  // Voice reset: the channels count as identical again.
  void reset() noexcept;

  bool fresh() const noexcept { return fresh_; }
  std::uint8_t factor() const noexcept { return factor_; }
  const filter::Oversampler& left() const noexcept { return left_; }
  const filter::Oversampler& right() const noexcept { return right_; }

 private:
  filter::Oversampler left_;
  filter::Oversampler right_;
  std::uint8_t factor_ = 1;
  bool fresh_ = true;
};

}  // namespace corvina::synth
