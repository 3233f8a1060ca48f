/*
 * Turns the sub-samples of one output frame into a scaled stereo pair, running the right channel's
 * filter only once it is needed. Identity is judged on bit patterns, so 0.0 against -0.0 already
 * counts as a difference.
 */
#include "synth/modular/runtime/legacy_stereo_history.hpp"

#include <bit>

#include "sync/fatal.hpp"

namespace corvina::synth {

namespace {

std::uint8_t factor_code(std::uint8_t factor) noexcept { return factor >= 4 ? 2 : factor >= 2 ? 1 : 0; }

}  // namespace

LegacyStereoHistory::LegacyStereoHistory(std::uint8_t factor)
    : left_(factor_code(factor), filter::lowpass_kernel_shape().first),
      right_(factor_code(factor), filter::lowpass_kernel_shape().first),
      factor_(factor) {}

void LegacyStereoHistory::reset() noexcept {
  left_.reset();
  right_.reset();
  fresh_ = true;
}

std::pair<float, float> LegacyStereoHistory::read(const float* left, const float* right, float gain) noexcept {
  // At factor 1 no filter runs and no state changes.
  if (factor_ == 1) return {left[0] * gain, right[0] * gain};
  if (fresh_) {
    sync::ensure(factor_ <= 4, "index out of bounds: legacy stereo history factor");
    bool same = true;
    for (std::uint8_t j = 0; j < factor_; ++j)
      same &= std::bit_cast<std::uint32_t>(left[j]) == std::bit_cast<std::uint32_t>(right[j]);
    if (same) {
      const float y = left_.process_sample(left) * gain;
      return {y, y};
    }
    // The copy must come before either stage takes this frame, since both then process it from the
    // same past.
    right_.copy_state_from(left_);
    fresh_ = false;
  }
  const float l = left_.process_sample(left);
  const float r = right_.process_sample(right);
  return {l * gain, r * gain};
}

}  // namespace corvina::synth
