/*
 * Adds one instrument's sound to a shared stereo range, through a smoothed level and then an
 * optional alignment delay. render_source_staged takes frames its host has already rendered, or
 * else falls back to render_source, which renders into scratch; sound from both goes through
 * mix_source. The level moves on by the segment's length even when the source is idle, so its ramp
 * keeps time with the output.
 */
#include "synth/engine/track_source.hpp"

#include <algorithm>

#include "sync/fatal.hpp"
#include "sync/text.hpp"

namespace corvina::synth {

namespace {
bool delay_holds_sound(const AlignmentDelay* alignment) { return alignment && alignment->holds_sound(); }
}  // namespace

void mix_source(bool idle, AlignmentDelay* alignment, fx::OnePoleSmoother64& level, ConstStereoView source,
                StereoView output) {
  const std::size_t n = output.left.size();
  if (idle) {
    level.advance(n);
    // Past this return an idle source has a delay that holds sound, so the flush loop can use the
    // pointer without a test.
    if (!delay_holds_sound(alignment)) return;
  }
  if (n == 0) return;
  sync::ensure(output.right.size() >= n && source.left.size() >= n && source.right.size() >= n,
               "track source views cover the segment");
  if (idle) {
    // The flush feeds literal zeros: an idle source's frames may hold NaN,
    // and NaN * 0 would enter the delay and stay there.
    for (std::size_t i = 0; i < n; ++i) {
      const StereoFrame out = alignment->process(0.0f, 0.0f);
      output.left[i] += out.left;
      output.right[i] += out.right;
    }
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    // The level is applied before the delay, so a delayed sample keeps the gain of the frame in
    // which it entered.
    const float g = static_cast<float>(level.step());
    float l = source.left[i] * g;
    float r = source.right[i] * g;
    if (alignment) {
      const StereoFrame out = alignment->process(l, r);
      l = out.left;
      r = out.right;
    }
    output.left[i] += l;
    output.right[i] += r;
  }
}

void render_source(Instrument& instrument, AlignmentDelay* alignment, fx::OnePoleSmoother64& level,
                   StereoView scratch, StereoView output) {
  const std::size_t n = output.left.size();
  // Read before rendering, so a segment in which the instrument falls idle is still mixed as
  // sounding.
  const bool idle = instrument.is_idle();
  if (idle && !delay_holds_sound(alignment)) {
    level.advance(n);
    return;
  }
  // Clears samples left by an earlier use. The whole scratch is cleared and rendered but only n
  // frames are mixed, so the caller must size it to the segment.
  std::fill(scratch.left.begin(), scratch.left.end(), 0.0f);
  std::fill(scratch.right.begin(), scratch.right.end(), 0.0f);
  if (!idle) instrument.render(scratch.left, scratch.right);
  mix_source(idle, alignment, level, ConstStereoView{scratch.left, scratch.right}, output);
}

void render_source_staged(Instrument& instrument, AlignmentDelay* alignment, fx::OnePoleSmoother64& level,
                          StereoView scratch, StereoView output) {
  if (StagedBlockHost* host = instrument.staged_block_host()) {
    const StagedFrames frames = host->staged_frames();
    const std::size_t n = output.left.size();
    // The lengths must match exactly: a longer prefix would lose frames in the mix and a shorter
    // one could not fill the segment.
    if (frames.left.size() != n)
      sync::fatal(sync::fill("staged source prefix length: {} != {}", frames.left.size(), n));
    if (frames.right.size() != n)
      sync::fatal(sync::fill("staged stereo prefix length: {} != {}", frames.right.size(), n));
    mix_source(frames.idle, alignment, level, ConstStereoView{frames.left, frames.right}, output);
    return;
  }
  render_source(instrument, alignment, level, scratch, output);
}

}  // namespace corvina::synth
