/*
 * Turns a phase interval into bounds on the Taylor coefficients of one to four channels. The
 * public entry points all instantiate one template, prepare, which builds a phasor disc for the
 * first harmonic, advances it once per further harmonic, sums each channel's terms in its own
 * accumulator and lets finish_row write the outputs. Success is reported per channel in valid,
 * which must be checked before c is used. The source pointers are dereferenced, so none may be
 * null.
 */
#include "dsp/periodic/taylor/batch.hpp"

#include <cmath>

#include "dsp/spectral_proof/trig.hpp"
#include "sync/fatal.hpp"

namespace corvina::dsp {
namespace {

// With a centre in [-1, 1], a radius of 2 already makes the clamped box cover all of [-1, 1]. A
// radius of 4 thus carries no information, yet stays finite as PhasorDisc::enclose demands.
constexpr double kLostRadius = 4.0;

double radius_of(Interval v, double centre) noexcept {
  const Interval d = Interval::outward(v.lo - centre, v.hi - centre);
  if (centre != centre) return HUGE_VAL;
  return interval_magnitude(d);
}

double capped(double sum) noexcept {
  if (sum != sum) return kLostRadius;
  const double r = next_up(sum);
  return r < kLostRadius ? r : kLostRadius;
}

bool is_silent_amplitude(const HarmonicAmplitude& a) noexcept { return a.re == 0.0 && a.im == 0.0; }

template <std::size_t K>
void prepare(std::span<PeriodicTaylorBatch, K> out, const std::array<const PeriodicTaylorSource*, K>& sources,
             double x, double y) noexcept {
  static constexpr Interval kZero{0.0, 0.0};
  if (!std::isfinite(x) || !std::isfinite(y)) {
    for (PeriodicTaylorBatch& r : out) r.valid = 0;
    return;
  }
  const PeriodicTaylorSource* first = nullptr;
  for (const PeriodicTaylorSource* s : sources)
    if (!s->silent) {
      first = s;
      break;
    }
  if (first == nullptr) {
    for (PeriodicTaylorBatch& r : out) r = {1, {}};
    return;
  }
  // The slopes of the first channel that is not silent stand for all, so channels passed together
  // must share them.
  const PhaseDisc step = PhasorDisc::for_phase(first->slope_lo, first->slope_hi, x, y);
  if (!step.ok) {
    for (std::size_t j = 0; j < K; ++j) PeriodicTaylorBatch::init(out[j], kZero, *sources[j]);
    return;
  }
  // The longest channel's factor rows serve all (the latest on a tie).
  std::size_t count = 0;
  const PeriodicTaylorSource* q = first;
  for (const PeriodicTaylorSource* s : sources)
    if (!s->silent && s->amplitudes.size() >= count) {
      count = s->amplitudes.size();
      q = s;
    }
  std::array<TaylorAccumulator, K> acc{};
  PhasorDisc disc = step.disc;
  for (std::size_t g = 0; g < count; ++g) {
    // The advance has to come before the skip below: disc must stand for harmonic g + 1 even if
    // earlier harmonics had no amplitude in any channel.
    if (g > 0) disc = PhasorDisc::advance(disc, step.disc);
    bool any = false;
    for (const PeriodicTaylorSource* s : sources)
      any = any || (!s->silent && g < s->amplitudes.size() && !is_silent_amplitude(s->amplitudes[g]));
    if (!any) continue;
    if (g >= q->factors.size())
      sync::fatal("internal error: entered unreachable code: harmonic factor rows shorter than the amplitudes");
    const HarmonicFactors& k = q->factors[g];
    for (std::size_t j = 0; j < K; ++j) {
      const PeriodicTaylorSource& s = *sources[j];
      if (s.silent || g >= s.amplitudes.size() || is_silent_amplitude(s.amplitudes[g])) continue;
      harmonic_taylor_terms(s.amplitudes[g].re, s.amplitudes[g].im, disc, k, acc[j]);
    }
  }
  const PeriodicTaylorBatch::Context context{sources, kZero, acc};
  for (std::size_t j = 0; j < K; ++j) PeriodicTaylorBatch::finish_row(out[j], context, j);
}

}  // namespace

PhasorDisc PhasorDisc::from_sin_cos(Interval sin, Interval cos) noexcept {
  const double cc = 0.5 * cos.lo + 0.5 * cos.hi;
  const double sc = 0.5 * sin.lo + 0.5 * sin.hi;
  // The distance to a point is at most the sum of its coordinate distances. For cos in [0.6, 0.8]
  // and sin in [0.6, 0.7] the centre is (0.7, 0.65) and the radius about 0.1 + 0.05 = 0.15.
  return {cc, sc, capped(radius_of(cos, cc) + radius_of(sin, sc))};
}

PhaseDisc PhasorDisc::for_phase(double slope_lo, double slope_hi, double x, double y) noexcept {
  const double m = 0.5 * y + 0.5 * x;
  if (!std::isfinite(m)) return {};
  const double dx = interval_magnitude(Interval::outward(m - x, m - x));
  const double dy = interval_magnitude(Interval::outward(y - m, y - m));
  // delta is the distance from m to the farther end: the phase [0.1, 0.3] gives m = 0.2 and delta
  // about 0.1.
  const double delta = dx != dx ? dy : (dx > dy ? dx : dy);
  const SinCosEnclosure e = spectral_proof::sin_cos_enclosure(m, m);
  if (!e.valid) return {};
  const PhasorDisc base = from_sin_cos(e.sin, e.cos);
  // Sine and cosine are enclosed at m alone, so the radius must also cover the move to either end,
  // at most slope times delta because a chord is no longer than its arc. A non-finite delta or a
  // NaN product leaves s at the lost radius.
  double s = kLostRadius;
  if (std::isfinite(delta)) {
    const double a = slope_lo * delta, b = slope_hi * delta;
    if (a == a && b == b) {
      const double up = next_up(a > b ? a : b);
      s = up < kLostRadius ? up : kLostRadius;
    }
  }
  return {1, {base.cos, base.sin, capped(base.radius + s)}};
}

void PeriodicTaylorBatch::init(PeriodicTaylorBatch& out, const Interval& value,
                               const PeriodicTaylorSource& source) noexcept {
  out.c.fill(value);
  // A silent channel is known to be zero even when no phasor disc could be built, so it alone
  // stays valid.
  out.valid = source.silent ? 1 : 0;
}

void PeriodicTaylorBatch::finish_row(PeriodicTaylorBatch& out, const Context& context, std::size_t row) noexcept {
  if (row >= context.sources.size() || row >= context.accumulators.size())
    sync::fatal("internal error: entered unreachable code: batch row beyond the channel count");
  const PeriodicTaylorSource& source = *context.sources[row];
  if (source.silent) {
    out.c.fill(context.zero);
    out.valid = 1;
    return;
  }
  const TaylorAccumulator& acc = context.accumulators[row];
  for (const Interval& v : acc)
    if (!std::isfinite(v.lo) || !std::isfinite(v.hi)) {
      // One non-finite order rejects the whole row, and c is left as it was.
      out.valid = 0;
      return;
    }
  for (std::size_t n = 0; n < acc.size(); ++n) {
    const double d = source.order_bounds[n];
    // The true coefficient lies in both intervals, so the clamp only tightens: [-3, 5] with d = 2
    // becomes [-2, 2].
    out.c[n] = Interval::clamp_into(acc[n], {-d, d});
  }
  out.valid = 1;
}

void PeriodicTaylor::prepare_c(PeriodicTaylorBatch& out, const PeriodicTaylorSource& source, double x,
                               double y) noexcept {
  prepare<1>(std::span<PeriodicTaylorBatch, 1>(&out, 1), {&source}, x, y);
}
void PeriodicTaylor::prepare_d(std::span<PeriodicTaylorBatch, 2> out,
                               const std::array<const PeriodicTaylorSource*, 2>& sources, double x, double y) noexcept {
  prepare<2>(out, sources, x, y);
}
void PeriodicTaylor::prepare_a(std::span<PeriodicTaylorBatch, 3> out,
                               const std::array<const PeriodicTaylorSource*, 3>& sources, double x, double y) noexcept {
  prepare<3>(out, sources, x, y);
}
void PeriodicTaylor::prepare_b(std::span<PeriodicTaylorBatch, 4> out,
                               const std::array<const PeriodicTaylorSource*, 4>& sources, double x, double y) noexcept {
  prepare<4>(out, sources, x, y);
}

}  // namespace corvina::dsp
