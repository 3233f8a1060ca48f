/*
 * Moves a cursor through a region of a sample and produces one stereo value per call. Each step
 * first resolves gate, trigger and note edges, then places the cursor or fits it to a changed
 * region, reads the value, and advances last. The region and mode stored in the playback state are
 * those of the previous call, which is how changes are noticed. Until a first placement, and after
 * a one shot has ended, the output is silent.
 */
#include "synth/sample/sample_playback.hpp"

#include <cmath>
#include <numbers>

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"
#include "sync/saturating.hpp"

namespace corvina::synth {

SampleRegion sample_region(float s_in, float e_in, std::uint64_t frames) noexcept {
  auto fraction = [](float v, float fallback) {
    double x = std::isfinite(v) ? static_cast<double>(v) : fallback;
    x = x > 0.0 ? x : 0.0;
    return x > 1.0 ? 1.0 : x;
  };
  const double f = static_cast<double>(frames);
  std::uint64_t start = sync::sat_cast<std::uint64_t>(std::floor(fraction(s_in, 0.0f) * f));
  // A start of 1.0 lands on frames itself and is pulled back to the last frame. With zero frames
  // the subtraction would wrap, hence the need for at least one.
  if (start > frames - 1) start = frames - 1;
  const std::uint64_t e = sync::sat_cast<std::uint64_t>(std::floor(fraction(e_in, 1.0f) * f));
  // Of 1000 frames, 0.25 and 0.75 give [250, 750). An end at or before the start becomes start +
  // 1.
  return {start, e > start ? (e < frames ? e : frames) : start + 1};
}

namespace {

void reposition(SamplePlayback& p, float note_start, double step) noexcept {
  const double o = std::isfinite(note_start) ? sync::clamp_keep_nan(static_cast<double>(note_start), 0.0, 1.0) : 0.0;
  // Backward playback measures the note start from the far end. In region [100, 200) a note start
  // of 0 places the cursor at 100 going forward and at 199 going backward.
  const double fraction = step < 0.0 ? 1.0 - o : o;
  const double start = static_cast<double>(p.region_start);
  p.cursor = start + (static_cast<double>(p.region_end - p.region_start) - 1.0) * fraction;
  // The phase lies on the outward leg, where it equals the distance from the start.
  p.bounce = p.cursor - start;
  p.positioned = true;
  p.ended = false;
}

void advance(SamplePlayback& p, double step, double overlap) noexcept {
  const double start = static_cast<double>(p.region_start), end = static_cast<double>(p.region_end);
  switch (p.mode) {
    case SampleLoopMode::OneShot:
      p.cursor += step;
      // Only the flag is set; the cursor stays outside the region until it is placed again or
      // clamped by a region change.
      if (p.cursor < start || p.cursor >= end) p.ended = true;
      return;
    case SampleLoopMode::Forward: {
      p.cursor += step;
      // A pass is shorter than the region by the overlap, because the fade has already played the
      // frames at the other edge. In [0, 100) with overlap 10, reaching 100 continues at 10.
      const double length = end - start - overlap;
      if (p.cursor >= end) {
        double m = std::fmod(p.cursor - end, length);
        if (m < 0.0) m += std::fabs(length);
        p.cursor = start + overlap + m;
      } else if (p.cursor < start) {
        double m = std::fmod(start - p.cursor, length);
        if (m < 0.0) m += std::fabs(length);
        p.cursor = end - overlap - m;
        // Happens without overlap when the distance past the start is a whole number of loops; the
        // end itself lies outside the region.
        if (p.cursor == end) p.cursor = start;
      }
      return;
    }
    case SampleLoopMode::PingPong: {
      const double span = end - start - 1.0;
      // A one-frame region has a period of zero, and fmod by zero would put NaN into the phase.
      if (span == 0.0) {
        p.cursor = start;
        p.bounce = 0.0;
        return;
      }
      const double period = 2.0 * span;
      p.bounce += step;
      if (!(p.bounce >= 0.0 && p.bounce < period)) {
        p.bounce = std::fmod(p.bounce, period);
        if (p.bounce < 0.0) p.bounce += period;
      }
      // The second leg runs the phase back down. For 5 frames the span is 4 and the period 8, so
      // phase 5 reads frame 3 and neither end frame repeats at the turn.
      p.cursor = p.bounce <= span ? start + p.bounce : start + (period - p.bounce);
      return;
    }
  }
}

dsp::SincStereo mix(dsp::SincStereo a, dsp::SincStereo b, double w) noexcept {
  return {static_cast<float>(static_cast<double>(a.left) * (1.0 - w) + static_cast<double>(b.left) * w),
          static_cast<float>(static_cast<double>(a.right) * (1.0 - w) + static_cast<double>(b.right) * w)};
}

}  // namespace

double sample_output_rate(float output_rate) noexcept {
  const double r = std::isfinite(output_rate) ? static_cast<double>(output_rate) : 48000.0;
  return r < 8000.0 ? 8000.0 : r > 1536000.0 ? 1536000.0 : r;
}

SamplePlayback SamplePlayback::make(SharedSampleLevels levels, float output_rate) {
  sync::ensure(levels && levels->base && levels->base->frame_count() > 0, "prepared sample has frames");
  SamplePlayback p;
  p.region_end = levels->base->frame_count();
  // A 44100 Hz sample at a 48000 Hz output gives 0.91875 base frames per output frame at rate 1.
  p.rate_ratio = static_cast<double>(levels->base->sample_rate()) / sample_output_rate(output_rate);
  p.levels = std::move(levels);
  return p;
}

PlaybackFrame SamplePlayback::step(SamplePlayback& p, const SampleRegionControls& c, bool gate, bool trigger,
                                   double rate, float displacement) noexcept {
  const PreparedSample& base = *p.levels->base;
  const SampleRegion region = sample_region(c.region_start, c.region_end, base.frame_count());
  const double step = std::isfinite(rate) ? sync::clamp_keep_nan(rate, -1e6, 1e6) * p.rate_ratio : 0.0;

  // Edges: a pending note start or a rising gate restarts (when asked to, or
  // when never placed); a rising trigger always repositions.
  const bool rising_trigger = trigger && !p.prev_trigger;
  const bool note = p.note_pending || (gate && !p.prev_gate);
  // The pending note is consumed even when it causes no restart, so it cannot fire on a later
  // call.
  p.note_pending = false;
  bool place = rising_trigger || (note && (c.restart_on_note || !p.positioned));
  p.prev_gate = gate;
  p.prev_trigger = trigger;

  if (place) {
    // reposition reads the region from the state, so the new one is stored first.
    p.region_start = region.start;
    p.region_end = region.end;
    reposition(p, c.note_start, step);
  } else if (region.start != p.region_start || region.end != p.region_end || c.mode != p.mode) {
    // The direction must be taken from the old region and mode before they are overwritten. With
    // phase 150 in a 100-frame region the cursor is at 48 on its way back; shrunk to [0, 50) the
    // phase becomes 2 x 49 - 48 = 50, which is again frame 48, still going back.
    const double old_span = static_cast<double>(p.region_end - p.region_start) - 1.0;
    const bool backwards = p.mode == SampleLoopMode::PingPong && p.bounce > old_span;
    const double start = static_cast<double>(region.start);
    p.cursor = sync::clamp_keep_nan(p.cursor, start, static_cast<double>(region.end) - 1.0);
    p.bounce = p.cursor - start;
    if (backwards) p.bounce = 2.0 * (static_cast<double>(region.end - region.start) - 1.0) - p.bounce;
  }
  p.region_start = region.start;
  p.region_end = region.end;
  p.mode = c.mode;

  // Holds the state before advancing, so the call that runs past the end still returns sound and
  // the next one reports the end.
  PlaybackFrame frame{p.cursor, 0.0f, 0.0f, p.ended};
  if (!p.positioned || p.ended) return frame;

  const double start = static_cast<double>(region.start), end = static_cast<double>(region.end);
  const double length = end - start;
  const double span = length - 1.0;
  const double ms = std::isfinite(c.loop_overlap) ? sync::clamp_keep_nan(static_cast<double>(c.loop_overlap), 0.0, 2000.0) : 0.0;
  const double wanted = ms * static_cast<double>(base.sample_rate()) / 1000.0;
  // Half the region is the limit, so the fade zones at the two ends cannot overlap and the loop
  // length stays above zero. At 48000 Hz, 10 ms asks for 480 frames.
  const double overlap = wanted != wanted ? length * 0.5 : sync::min_num(wanted, length * 0.5);
  // Displacement is counted in spans of the region and moves only the read position. The cursor is
  // untouched, and a read outside the region follows the sample's own edge rule.
  const double shift = (std::isfinite(displacement) ? sync::clamp_keep_nan(static_cast<double>(displacement), -4.0, 4.0) : 0.0) * span;

  dsp::SincStereo value = SampleLevels::read(*p.levels, p.cursor + shift, step);
  if (p.mode == SampleLoopMode::Forward && overlap > 0.0) {
    double d = 0.0, partner = 0.0;
    bool fade = false;
    if (step >= 0.0 && p.cursor >= end - overlap) {
      d = p.cursor - (end - overlap);
      // The partner ends where advance will land. In [0, 1000) with overlap 100, cursor 950 mixes
      // in frame 50 at half weight, and nearing 1000 the partner nears 100 at full weight.
      // Backward playback mirrors this at the start.
      partner = start + d;
      fade = true;
    } else if (step < 0.0 && p.cursor < start + overlap) {
      d = start + overlap - p.cursor;
      partner = end - overlap + (p.cursor - start);
      fade = true;
    }
    if (fade) {
      const double t = d / overlap;
      const double shape = std::isfinite(c.overlap_shape) ? sync::clamp_keep_nan(static_cast<double>(c.overlap_shape), 0.0, 1.0) : 1.0;
      const double w = (1.0 - shape) * t + shape * (0.5 - 0.5 * std::cos(std::numbers::pi * t));
      value = mix(value, SampleLevels::read(*p.levels, partner + shift, step), w);
    }
  }
  frame.left = value.left;
  frame.right = value.right;
  // Freezing skips only the movement; edges, region changes and displacement still act on the held
  // frame.
  if (!c.freeze) advance(p, step, overlap);
  return frame;
}

}  // namespace corvina::synth
