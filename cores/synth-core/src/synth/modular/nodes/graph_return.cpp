/*
 * Brings a voice's oversampled stereo output down to one frame per output sample, under one of two
 * laws fixed when the GraphReturn is made. Sub-samples are first held to the input limit, then go
 * to the legacy oversampler pair or to the reconstructed cascades. Both laws run a single filter
 * while the channels are bit-identical and copy its state to the right channel at the first
 * difference. add_span gives block-wise shortcuts to the legacy law and otherwise calls render
 * frame by frame, adding into the outputs.
 */
#include "synth/modular/nodes/graph_return.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"
#include "synth/modular/nodes/resources.hpp"

namespace corvina::synth {

namespace {

float limited(float x) noexcept {
  return sync::clamp_nan_to_zero(x, -GraphReturn::kInputLimit, GraphReturn::kInputLimit);
}

// The first n sub-samples of `from`, within the limit.
void limit_into(const float* from, std::size_t n, float* to) noexcept {
  for (std::size_t i = 0; i < n; ++i) to[i] = limited(from[i]);
}

// Comparing bits rather than values makes +0 and -0 differ and lets identical NaNs match. One
// filter may stand in for two only when their inputs are the same to the bit.
bool same_samples(const float* a, const float* b, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i)
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  return true;
}

}  // namespace

// Both stages get the same code and tap count, which lets the right one take over the left one's
// state later.
LegacyStereoHistory LegacyStereoHistory::make(OversamplingFactor index) {
  const auto code = static_cast<std::uint8_t>(index);
  const std::size_t taps = filter::lowpass_kernel_shape().first;
  return LegacyStereoHistory{filter::Oversampler(code, taps), filter::Oversampler(code, taps), rate_factor(index),
                             true};
}

// Gain is applied after the filter here, so a gain change acts at once on the history already
// inside the stage.
std::array<float, 2> LegacyStereoHistory::read(std::span<const float> left_samples,
                                                std::span<const float> right_samples, float gain) noexcept {
  sync::ensure(!left_samples.empty() && !right_samples.empty(),
               "internal error: entered unreachable code: graph return sub-sample index");
  // With one sub-sample per frame there is nothing to decimate: the filters are bypassed and
  // neither their state nor `fresh` changes.
  if (factor == 1) return {left_samples[0] * gain, right_samples[0] * gain};
  sync::ensure(factor <= 4 && left_samples.size() >= factor && right_samples.size() >= factor,
               "internal error: entered unreachable code: graph return sub-sample index");
  if (fresh) {
    if (same_samples(left_samples.data(), right_samples.data(), factor)) {
      const float y = left.process_sample(left_samples.data()) * gain;
      return {y, y};
    }
    // The channels part here: the right stage continues from the left's state.
    right.copy_state_from(left);
    // Stays false until reset, even if the channels become alike again, because the two filter
    // histories may still differ.
    fresh = false;
  }
  return {left.process_sample(left_samples.data()) * gain, right.process_sample(right_samples.data()) * gain};
}

// Does the work of read in chunks: filter into stack buffers, then mix with gains[k] × levels[k].
// Input samples must already be limited, as this function doesn't do it. The filter state and
// `fresh` carry over from chunk to chunk, so chunk borders don't interrupt the signal.
void LegacyStereoHistory::add_span(const float* left_samples, const float* right_samples, const float* gains,
                                   const float* levels, std::size_t frames, float* out_left,
                                   float* out_right) noexcept {
  sync::ensure(factor == 2 || factor == 4, "internal error: entered unreachable code: graph return sub-sample index");
  constexpr std::size_t kChunk = 64;
  std::array<float, kChunk> yl, yr;
  for (std::size_t k0 = 0; k0 < frames; k0 += kChunk) {
    // The last chunk takes what is left: 150 frames run as 64, 64 and 22.
    const std::size_t n = std::min(kChunk, frames - k0);
    const float* l = left_samples + k0 * factor;
    const float* r = right_samples + k0 * factor;
    // While the channels stay alike only the left stage runs; where they
    // part, the right continues from the left's state.
    std::size_t shared = 0;
    if (fresh) {
      // Equal bytes are equal bits: one compare for a chunk that stays alike.
      if (std::memcmp(l, r, n * factor * sizeof(float)) == 0) shared = n;
      while (shared < n && same_samples(l + shared * factor, r + shared * factor, factor)) ++shared;
      // The left stage must finish the shared frames before its state is copied. If the channels
      // first differ at frame 10 of the chunk, left filters frames 0 to 9, right takes that state,
      // and both then filter from frame 10 on.
      left.process_span(l, shared, yl.data());
      std::copy_n(yl.data(), shared, yr.data());
      if (shared < n) {
        right.copy_state_from(left);
        fresh = false;
      }
    }
    // Covers the frames after the split, or the whole chunk when the channels had parted earlier
    // and `shared` is 0.
    if (shared < n) {
      left.process_span(l + shared * factor, n - shared, yl.data() + shared);
      right.process_span(r + shared * factor, n - shared, yr.data() + shared);
    }
    const float* g = gains + k0;
    const float* v = levels + k0;
    float* ol = out_left + k0;
    float* orr = out_right + k0;
    std::size_t k = 0;
    // Four frames at a time where no output overlaps the gains (one pair
    // for both channels is fine: the right still reads the new left).
    const auto apart = [n](const float* a, const float* b) { return a + n <= b || b + n <= a; };
    if ((ol == orr || apart(ol, orr)) && apart(ol, g) && apart(ol, v) && apart(orr, g) && apart(orr, v)) {
      typedef float f32x4 __attribute__((vector_size(16)));
      const auto load = [](const float* p) {
        f32x4 x;
        // memcpy makes the load valid at any float address; the columns needn't be aligned to 16
        // bytes.
        std::memcpy(&x, p, sizeof x);
        return x;
      };
      for (; k + 4 <= n; k += 4) {
        const f32x4 gain = load(g + k) * load(v + k);
        const f32x4 lo = load(yl.data() + k) * gain + load(ol + k);
        std::memcpy(ol + k, &lo, sizeof lo);
        const f32x4 ro = load(yr.data() + k) * gain + load(orr + k);
        std::memcpy(orr + k, &ro, sizeof ro);
      }
    }
    // Finishes what the vector loop left, such as the last 2 of 22 frames, or runs the whole chunk
    // when columns overlap. The strict frame order then lets later reads see earlier writes.
    for (; k < n; ++k) {
      const float gain = g[k] * v[k];
      ol[k] = yl[k] * gain + ol[k];
      orr[k] = yr[k] * gain + orr[k];
    }
  }
}

// `fresh` may return to true because both stages are cleared together and so hold equal state
// again.
void LegacyStereoHistory::reset() noexcept {
  left.reset();
  right.reset();
  fresh = true;
}

// For code 2 the lowpass runs behind the halfband stage at half the internal rate, so its ages
// count double, as do the halfband's side taps. With the last nonzero lowpass tap at 40 and the
// last halfband tap at 23, the result is 2 × 40 + 46 = 126 internal samples.
std::uint64_t return_cascade_latency(const ReturnCoefficients& c, std::uint8_t code) noexcept {
  if (code == 0) return 0;
  // How long an input still reaches the output: the age of each stage's last
  // nonzero tap (the halfband's centre 0.5 sits at age 23).
  std::uint64_t h = 0, halfband_last = 0;
  for (std::uint64_t k = 0; k < c.lowpass.size(); ++k)
    if (c.lowpass[k] != 0.0) h = k;
  for (std::uint64_t k = 0; k < c.halfband.size(); ++k)
    if (c.halfband[k] != 0.0) halfband_last = k;
  const std::uint64_t f = std::max<std::uint64_t>(2 * halfband_last, 23);
  return code == 1 ? h : 2 * h + f;
}

// The gain is applied per sub-sample before the cascade and passes through the ring first, while
// the level scales the finished frame and acts at once. The products are formed in binary64, the
// cascade's own precision.
std::array<float, 2> ReconstructedReturn::render(std::span<const float> left_samples,
                                                 std::span<const float> right_samples, float gain,
                                                 float level) noexcept {
  sync::ensure(factor <= 4 && left_samples.size() >= factor && right_samples.size() >= factor,
               "index out of bounds: graph return sub-sample");
  std::array<double, 4> l{}, r{};
  const std::size_t length = gain_ring.size();
  for (std::uint32_t j = 0; j < factor; ++j) {
    float g = gain;
    if (length != 0) {
      // The old cell is read before the new gain replaces it, so the delay is exactly the ring's
      // length in sub-samples. A ring of 8 at factor 4 delays the gain by two frames. An empty
      // ring passes it straight through.
      g = gain_ring[ring_position];
      gain_ring[ring_position] = gain;
      ring_position = ring_position + 1 == length ? 0 : ring_position + 1;
    }
    l[j] = static_cast<double>(left_samples[j]) * static_cast<double>(g);
    r[j] = static_cast<double>(right_samples[j]) * static_cast<double>(g);
  }
  // The undelayed gain rearms the tail, whose length includes the ring, so gains still waiting
  // there are covered. From the first frame of zero gain it falls by one per frame and stops at 0.
  if (gain != 0.0f) tail = latency;
  else if (tail != 0) --tail;

  const ReturnCoefficients& c = coefficients.payload();
  bool same = true;
  for (std::uint32_t j = 0; j < factor; ++j)
    same &= std::bit_cast<std::uint64_t>(l[j]) == std::bit_cast<std::uint64_t>(r[j]);
  // While the channels are shared only the left cascade advances; the right one's state is stale
  // and must not be read.
  if (same && shared_channels) {
    const float y = static_cast<float>(left.push(c, code, l.data())) * level;
    return {y, y};
  }
  if (shared_channels) {
    // The copy has to come before the left cascade takes this frame. Afterwards, the right history
    // would hold the left channel's current samples as well as its own.
    right = left;
    shared_channels = false;
  }
  const float a = static_cast<float>(left.push(c, code, l.data()));
  const float b = static_cast<float>(right.push(c, code, r.data()));
  return {a * level, b * level};
}

// Clears signal state but keeps coefficients, code, factor and latency, which belong to the
// configuration. Zeroed ring cells mean the next note's gain arrives only after the full ring
// delay.
void ReconstructedReturn::reset() noexcept {
  left = HalfbandCascade{};
  right = HalfbandCascade{};
  std::fill(gain_ring.begin(), gain_ring.end(), 0.0f);
  ring_position = 0;
  tail = 0;
  shared_channels = true;
}

GraphReturn GraphReturn::make(GraphReturnLaw law, OversamplingFactor index,
                              const ReturnCoefficientsBacking* coefficients, std::uint64_t ring_length) {
  // Coefficients must be given for the reconstructed law and must be null for the legacy one;
  // either mismatch is fatal.
  if ((law == GraphReturnLaw::Reconstructed) != (coefficients != nullptr))
    sync::fatal("internal error: entered unreachable code: resources and output layout share one program");
  GraphReturn out;
  out.law_ = law;
  if (law == GraphReturnLaw::Legacy) {
    out.legacy_ = std::make_unique<LegacyStereoHistory>(LegacyStereoHistory::make(index));
    return out;
  }
  const std::uint8_t code = static_cast<std::uint8_t>(index);
  const std::uint32_t factor = rate_factor(index);
  out.reconstructed_ = std::make_unique<ReconstructedReturn>(
      ReconstructedReturn{coefficients->clone(), HalfbandCascade{}, HalfbandCascade{}, std::vector<float>{}});
  ReconstructedReturn& r = *out.reconstructed_;
  r.gain_ring.assign(ring_length, 0.0f);
  r.code = code;
  r.factor = factor;
  // The factor is a power of two, so the shift divides and rounds down to whole output frames.
  // With a ring of 8 and a cascade latency of 126 at factor 4, 134 >> 2 is 33: a frame's newest
  // sub-sample has age 132 after 33 frames and is past 134 after 34.
  r.latency = (ring_length + return_cascade_latency(r.coefficients.payload(), code)) >> std::countr_zero(factor);
  return out;
}

// Works on limited copies, leaving the caller's samples untouched. Extra sub-samples beyond four
// are ignored, and a span too short for the factor fails the check of the law that receives it.
std::array<float, 2> GraphReturn::render(std::span<const float> left, std::span<const float> right, float gain,
                                         float level) noexcept {
  std::array<float, 4> l{}, r{};
  const std::size_t nl = std::min(left.size(), l.size()), nr = std::min(right.size(), r.size());
  limit_into(left.data(), nl, l.data());
  limit_into(right.data(), nr, r.data());
  return render_limited(std::span<const float>(l.data(), nl), std::span<const float>(r.data(), nr), gain, level);
}

// The legacy law can merge gain and level into one product because both act after the filter. The
// reconstructed law needs them apart, since only the gain is delayed and filtered.
std::array<float, 2> GraphReturn::render_limited(std::span<const float> left, std::span<const float> right,
                                                 float gain, float level) noexcept {
  if (reconstructed_) return reconstructed_->render(left, right, gain, level);
  return legacy_->read(left, right, gain * level);
}

void GraphReturn::add_span(std::span<const float> left, std::span<const float> right, std::span<const float> gains,
                           std::span<const float> levels, std::span<float> out_left,
                           std::span<float> out_right) noexcept {
  const std::size_t frames = out_left.size();
  const std::size_t factor = reconstructed_ ? reconstructed_->factor : legacy_->factor;
  // Dividing the input size avoids overflow in frames × factor and counts complete frames only: 9
  // sub-samples at factor 4 supply 2 frames.
  sync::ensure(out_right.size() >= frames && gains.size() >= frames && levels.size() >= frames &&
                   left.size() / factor >= frames && right.size() / factor >= frames,
               "index out of bounds: graph return span");
  const auto apart_by = [](const float* a, std::size_t na, const float* b, std::size_t nb) {
    return a + na <= b || b + nb <= a;
  };
  // Chunks are read whole before any output is written, which matches frame-by-frame results only
  // if the outputs lie clear of the input samples. Otherwise the loop at the end does the work.
  // Overlap with gains or levels is left to the inner add_span to check.
  if (!reconstructed_ && factor != 1 && apart_by(out_left.data(), frames, left.data(), frames * factor) &&
      apart_by(out_left.data(), frames, right.data(), frames * factor) &&
      apart_by(out_right.data(), frames, left.data(), frames * factor) &&
      apart_by(out_right.data(), frames, right.data(), frames * factor)) {
    // The stages read every sub-sample of a span before the outputs move;
    // a chunk of the stages' own length at a time, limited on the way in.
    constexpr std::size_t kChunk = 64;
    // Room for 64 frames at the largest factor, 4: 256 floats per channel.
    std::array<float, kChunk * 4> l, r;
    for (std::size_t k = 0; k < frames; k += kChunk) {
      const std::size_t n = std::min(kChunk, frames - k);
      limit_into(left.data() + k * factor, n * factor, l.data());
      limit_into(right.data() + k * factor, n * factor, r.data());
      legacy_->add_span(l.data(), r.data(), gains.data() + k, levels.data() + k, n, out_left.data() + k,
                        out_right.data() + k);
    }
    return;
  }
  if (!reconstructed_ && factor == 1) {
    // The legacy law at one sub-sample a frame is a product per channel.
    const float* l = left.data();
    const float* r = right.data();
    const float* g = gains.data();
    const float* v = levels.data();
    float* ol = out_left.data();
    float* orr = out_right.data();
    std::size_t k = 0;
    // Four frames at a time where no output overlaps another column (one
    // pair for both channels is fine: the right still reads the new left).
    const auto apart = [frames, apart_by](const float* a, const float* b) { return apart_by(a, frames, b, frames); };
    if ((ol == orr || apart(ol, orr)) && apart(ol, l) && apart(ol, r) && apart(ol, g) && apart(ol, v) &&
        apart(orr, l) && apart(orr, r) && apart(orr, g) && apart(orr, v)) {
      typedef float f32x4 __attribute__((vector_size(16)));
      const auto load = [](const float* p) {
        f32x4 x;
        std::memcpy(&x, p, sizeof x);
        return x;
      };
      // The limit is applied lane by lane with the same function as the scalar loop, so NaN and
      // out-of-range samples come out alike on both paths.
      const auto load_limited = [](const float* p) {
        f32x4 x;
        for (int j = 0; j < 4; ++j) x[j] = limited(p[j]);
        return x;
      };
      for (; k + 4 <= frames; k += 4) {
        const f32x4 gain = load(g + k) * load(v + k);
        const f32x4 lo = load_limited(l + k) * gain + load(ol + k);
        std::memcpy(ol + k, &lo, sizeof lo);
        const f32x4 ro = load_limited(r + k) * gain + load(orr + k);
        std::memcpy(orr + k, &ro, sizeof ro);
      }
    }
    for (; k < frames; ++k) {
      const float gain = g[k] * v[k];
      ol[k] = limited(l[k]) * gain + ol[k];
      orr[k] = limited(r[k]) * gain + orr[k];
    }
    return;
  }
  // Serves the reconstructed law at any factor, and the legacy law when an output overlaps an
  // oversampled input. Each frame's sub-samples are read before its outputs are written, and
  // frames run in ascending order.
  for (std::size_t k = 0; k < frames; ++k) {
    const std::array<float, 2> out =
        render(left.subspan(k * factor, factor), right.subspan(k * factor, factor), gains[k], levels[k]);
    out_left[k] = out[0] + out_left[k];
    out_right[k] = out[1] + out_right[k];
  }
}

void GraphReturn::reset() noexcept {
  if (reconstructed_) reconstructed_->reset();
  else legacy_->reset();
}

// Copies state into storage the destination already owns. Equal laws guarantee that both sides
// hold the same kind of record, so the dereferences below are valid.
void GraphReturn::copy_from(GraphReturn& destination, const GraphReturn& source) noexcept {
  sync::ensure(destination.law_ == source.law_,
               "internal error: entered unreachable code: same program and resources bind return law");
  if (source.reconstructed_) {
    ReconstructedReturn& d = *destination.reconstructed_;
    const ReconstructedReturn& s = *source.reconstructed_;
    // Equal ring sizes keep the copy in bounds and the saved ring position meaningful.
    sync::ensure(d.gain_ring.size() == s.gain_ring.size(), "checkpoint graph return gain ring");
    d.left = s.left;
    d.right = s.right;
    std::copy(s.gain_ring.begin(), s.gain_ring.end(), d.gain_ring.begin());
    d.ring_position = s.ring_position;
    d.latency = s.latency;
    d.factor = s.factor;
    d.tail = s.tail;
    d.shared_channels = s.shared_channels;
    return;
  }
  LegacyStereoHistory& d = *destination.legacy_;
  const LegacyStereoHistory& s = *source.legacy_;
  // The oversamplers report whether the state could be taken over; a refusal is fatal rather than
  // leaving one channel out of step.
  sync::ensure(d.left.copy_state_from(s.left) && d.right.copy_state_from(s.right),
               "internal error: entered unreachable code: same program and resources bind return law");
  d.factor = s.factor;
  d.fresh = s.fresh;
}

}  // namespace corvina::synth
