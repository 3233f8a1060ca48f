#include "synth/modular/nodes/graph_return.hpp"

#include <bit>

#include "sync/fatal.hpp"
#include "synth/modular/nodes/resources.hpp"

namespace corvina::synth {

namespace {

bool same_samples(std::span<const float> a, std::span<const float> b, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i)
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  return true;
}

}  // namespace

LegacyStereoHistory LegacyStereoHistory::make(OversamplingFactor index) {
  const auto code = static_cast<std::uint8_t>(index);
  const std::size_t taps = filter::lowpass_kernel_shape().first;
  return LegacyStereoHistory{filter::Oversampler(code, taps), filter::Oversampler(code, taps), rate_factor(index),
                             true};
}

std::array<float, 2> LegacyStereoHistory::read(std::span<const float> left_samples,
                                                std::span<const float> right_samples, float gain) noexcept {
  sync::ensure(!left_samples.empty() && !right_samples.empty(),
               "internal error: entered unreachable code: graph return sub-sample index");
  if (factor == 1) return {left_samples[0] * gain, right_samples[0] * gain};
  sync::ensure(factor <= 4 && left_samples.size() >= factor && right_samples.size() >= factor,
               "internal error: entered unreachable code: graph return sub-sample index");
  if (fresh) {
    if (same_samples(left_samples, right_samples, factor)) {
      const float y = left.process_sample(left_samples.data()) * gain;
      return {y, y};
    }
    // The channels part here: the right stage continues from the left's state.
    right.copy_state_from(left);
    fresh = false;
  }
  return {left.process_sample(left_samples.data()) * gain, right.process_sample(right_samples.data()) * gain};
}

void LegacyStereoHistory::reset() noexcept {
  left.reset();
  right.reset();
  fresh = true;
}

GraphReturn GraphReturn::make(GraphReturnLaw law, OversamplingFactor index, bool reconstruction_backing) {
  if ((law == GraphReturnLaw::Reconstructed) != reconstruction_backing)
    sync::fatal("internal error: entered unreachable code: resources and output layout share one program");
  if (law == GraphReturnLaw::Reconstructed)
    sync::fatal("internal error: entered unreachable code: reconstructed graph return is not part of this build");
  return GraphReturn(LegacyStereoHistory::make(index));
}

std::array<float, 2> GraphReturn::render(std::span<const float> left, std::span<const float> right, float gain,
                                         float level) noexcept {
  return legacy_.read(left, right, gain * level);
}

void GraphReturn::copy_from(GraphReturn& destination, const GraphReturn& source) noexcept {
  sync::ensure(destination.law_ == source.law_,
               "internal error: entered unreachable code: same program and resources bind return law");
  LegacyStereoHistory& d = destination.legacy_;
  const LegacyStereoHistory& s = source.legacy_;
  sync::ensure(d.left.copy_state_from(s.left) && d.right.copy_state_from(s.right),
               "internal error: entered unreachable code: same program and resources bind return law");
  d.factor = s.factor;
  d.fresh = s.fresh;
}

}  // namespace corvina::synth
