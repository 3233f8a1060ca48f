/*
 * Bounds a wavetable's value over a box of phase, position and frequency with interval arithmetic.
 * mixture_range folds the frequency interval to its magnitude, finds the levels that magnitude can
 * select, and asks level_range for each of them and for its crossfade partner. level_range walks
 * the frames the position interval meets and joins their interpolated ranges in a Hull. An empty
 * optional means that no range could be given and must not be read as a zero range.
 */
#include "synth/phase_reconstruction/integration/mixture/completion/enclosure.hpp"

#include <cmath>

#include "dsp/numerics/float_bits.hpp"
#include "sync/fatal.hpp"
#include "synth/phase_reconstruction/integration/zero_rule.hpp"

namespace corvina::synth {
namespace {

using dsp::Interval;

struct Hull {
  bool any = false;
  Interval range{};
  void add(Interval r) noexcept {
    if (!any) {
      range = r;
      any = true;
      return;
    }
    range.lo = r.lo < range.lo ? r.lo : range.lo;
    range.hi = r.hi > range.hi ? r.hi : range.hi;
  }
};

// With a NaN on either side the comparison is false and a comes back, so callers still have to
// test the result for finiteness.
double smaller(double a, double b) noexcept { return b < a ? b : a; }
double larger(double a, double b) noexcept { return b > a ? b : a; }

Interval frame_range(const EnclosureSource& source, std::uint64_t level, std::uint64_t frame, double p0,
                     double p1) noexcept {
  const std::span<const Interval> fallback = source.fallbacks[level];
  sync::ensure(frame < fallback.size(), "index out of bounds: wavetable fallback range");
  return dsp::FrameGrid::enclose(source.levels[level].grid, frame, p0, p1, fallback[frame]);
}

}  // namespace

std::optional<Interval> EnclosureSource::level_range(const EnclosureSource& source, double p0, double p1, double q0,
                                                     double q1, std::uint64_t level) noexcept {
  sync::ensure(level < source.levels.size(), "index out of bounds: wavetable frame grid level");
  sync::ensure(level < source.fallbacks.size(), "index out of bounds: wavetable fallback level");
  const std::uint64_t n = source.levels[level].frame_count;
  if (n == 0) return std::nullopt;
  // Position 1 lands on the last frame, so n frames span n - 1 gaps; with n = 1 top is 0 and only
  // frame 0 is read.
  const double top = static_cast<double>(n - 1);
  const Interval q = Interval::clamp_into({q0, q1}, {0.0, 1.0});
  const double a = q.lo * top;
  const double b = q.hi * top;
  const Interval scaled = (a != a || b != b) ? Interval::whole_line()
                                             : Interval{dsp::next_down(smaller(a, b)), dsp::next_up(larger(a, b))};
  const Interval x = Interval::clamp_into(scaled, {0.0, top});

  Hull hull;
  // Each pass takes the overlap of x with [j, j + 1]. With 5 frames and q = [0.3, 0.6], x is about
  // [1.2, 2.4]: j = 1 gives s near [0.2, 1], j = 2 gives s near [0, 0.4], and the other frames end
  // up with lo above hi and are skipped.
  for (std::uint64_t j = 0; j < n; ++j) {
    const double jj = static_cast<double>(j);
    const double lo = larger(x.lo, jj);
    const double hi = smaller(smaller(jj + 1.0, top), x.hi);
    if (!(lo <= hi) || !std::isfinite(lo) || !std::isfinite(hi)) continue;
    const Interval e = frame_range(source, level, j, p0, p1);
    if (j + 1 == n) {
      hull.add(e);
      continue;
    }
    const Interval next = frame_range(source, level, j + 1, p0, p1);
    const Interval s = Interval::clamp_into(zero_rule::sub({lo, hi}, {jj, jj}), {0.0, 1.0});
    // e occurs twice in this form, so the result can be wider than the true blend, but it still
    // contains it.
    hull.add(zero_rule::add(e, zero_rule::mul(s, zero_rule::sub(next, e))));
  }
  if (!hull.any) return std::nullopt;
  return hull.range;
}

std::optional<Interval> EnclosureSource::mixture_range(const EnclosureSource& source, Interval phase,
                                                       Interval position, Interval frequency, double rate) noexcept {
  for (double v : {phase.lo, phase.hi, position.lo, position.hi, frequency.lo, frequency.hi})
    if (!std::isfinite(v)) return std::nullopt;
  if (!(rate > 0.0) || !std::isfinite(rate)) return std::nullopt;
  Interval m = frequency;
  if (frequency.hi <= 0.0)
    m = {-frequency.hi, -frequency.lo};
  else if (frequency.lo < 0.0)
    m = {0.0, larger(-frequency.lo, frequency.hi)};
  const double band = 0.45 * rate;

  const std::uint64_t count = source.levels.size();
  Hull hull;
  for (std::uint64_t i = 0; i < count; ++i) {
    const bool last = i + 1 == count;
    const double h = static_cast<double>(source.levels[i].harmonics);
    const double h_before = i > 0 ? static_cast<double>(source.levels[i - 1].harmonics) : 0.0;
    // A level is passed over when even m.lo is too high for it, or when the level before it
    // already covers m.hi. At rate 48000 band is 21600, so a level of 1024 harmonics serves
    // magnitudes up to 21.09 and a following one of 512 up to 42.19.
    if (!last && h * m.lo > band) continue;
    if (i > 0 && h_before * m.hi <= band) continue;
    const double lo = i == 0 ? m.lo : larger(m.lo, band / h_before);
    const double hi = last ? m.hi : smaller(m.hi, band / h);
    if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo <= hi)) continue;
    std::optional<Interval> r = level_range(source, phase.lo, phase.hi, position.lo, position.hi, i);
    if (!r) return std::nullopt;
    if (!last) {
      const double end = band / h;
      // Level 0 has no level before it to set a start, so it fades over the upper half of its
      // span. In the example above, magnitude 30 falls in the second level with k = (30 - 21.09) /
      // 21.09, about 0.42.
      const double start = i == 0 ? end * 0.5 : band / h_before;
      const double width = end - start;
      if (width > 0.0) {
        const Interval k = Interval::clamp_into(
            zero_rule::div(zero_rule::sub({lo, hi}, {start, start}), {width, width}), {0.0, 1.0});
        const std::optional<Interval> next = level_range(source, phase.lo, phase.hi, position.lo, position.hi, i + 1);
        if (!next) return std::nullopt;
        r = zero_rule::add(*r, zero_rule::mul(k, zero_rule::sub(*next, *r)));
      }
    }
    hull.add(*r);
  }
  if (!hull.any || !std::isfinite(hull.range.lo) || !std::isfinite(hull.range.hi)) return std::nullopt;
  return hull.range;
}

}  // namespace corvina::synth
