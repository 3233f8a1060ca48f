/*
 * Keeps an oscillator phase as an unevaluated sum hi + lo and reads band-limited waveforms from
 * it. sample() evaluates the selected waveform at the stored phase, then moves the phase through
 * CompensatedPhase::advance(). Edges are measured by subtracting them from the pair before
 * dividing by the period, so a phase close to an edge keeps its low bits. The triangle is the one
 * waveform with a memory of its own, which has to be derived again when the phase is set or the
 * waveform is entered.
 */
#include "synth/accurate_phase.hpp"

#include <cmath>

#include "dsp/numerics/float_bits.hpp"
#include "sync/fatal.hpp"

namespace corvina::synth {

namespace phase_math {

// Heads and tails are added separately and their rounding errors gathered in w. The last two_sum
// renormalises, so hi carries the rounded total and lo what is left, which the comparisons on hi
// rely on.
Pair sum(Pair a, Pair b) noexcept {
  const auto [s1, e1] = dsp::two_sum(b.hi, a.hi);
  const auto [s2, e2] = dsp::two_sum(b.lo, a.lo);
  const auto [t, e3] = dsp::two_sum(s2, e1);
  const auto [u, e4] = dsp::two_sum(s1, t);
  const double w = (e4 + e3) + e2;
  const auto [h, l] = dsp::two_sum(u, w);
  return {h, l};
}

// The fma recovers the remainder that rounding q left behind, so dividing it together with lo
// corrects the quotient. period must not be zero.
double normalised(Pair x, double period) noexcept {
  const double q = x.hi / period;
  return q + (std::fma(-q, period, x.hi) + x.lo) / period;
}

Pair minus_multiple(Pair x, double k, double period) noexcept {
  const auto [p, e] = dsp::two_product(-k, period);
  return sum(x, {p, e});
}

}  // namespace phase_math

namespace {
using phase_math::Pair;

// The negated test sends NaN to 0 along with negative values; the upper bound keeps the result
// below 1.
double clamp_phase(double x) noexcept {
  if (!(x >= 0.0)) return 0.0;
  return x > kBelowOne ? kBelowOne : x;
}
// In a renormalised pair lo decides the sign only when hi is zero.
bool negative(Pair x) noexcept { return x.hi < 0.0 || (x.hi == 0.0 && x.lo < 0.0); }
}  // namespace

// Forward example with period 48000, phase 47900, step 440 and fraction 1: the sum is 48340, the
// gap to the boundary 100, so crossing is 100 / 440, about 0.227, and the phase becomes 340. At
// most one period is added or taken off, so callers keep step * fraction below a period in
// magnitude.
PhaseAdvance CompensatedPhase::advance(PhaseRecord& phase, double step, double fraction) noexcept {
  sync::ensure(std::isfinite(fraction) && fraction >= 0.0,
               "internal error: entered unreachable code: phase advance fraction must be finite and non-negative");
  const double period = phase.period;
  const Pair old{phase.hi, phase.lo};
  const auto [d, e] = dsp::two_product(step, fraction);
  Pair next = phase_math::sum(old, {d, e});
  PhaseAdvance out;
  out.crossing = fraction;
  // Landing exactly on the period counts as a wrap, which leaves the phase at 0 and not at the
  // excluded upper end.
  if (step > 0.0 && (next.hi > period || (next.hi == period && next.lo >= 0.0))) {
    const Pair gap = phase_math::sum({period, 0.0}, {-old.hi, -old.lo});
    const double q = gap.hi / step;
    const double crossing = q + (std::fma(-q, step, gap.hi) + gap.lo) / step;
    out.crossing = crossing < 0.0 ? 0.0 : (crossing > fraction ? fraction : crossing);
    next = phase_math::sum(next, {-period, 0.0});
    out.direction = 1;
    out.wrapped = true;
  } else if (step < 0.0 && (next.hi < 0.0 || (next.hi == 0.0 && next.lo <= 0.0)) &&
             !(old.hi == 0.0 && old.lo == 0.0)) {
    // Backward, the distance to the boundary is the old phase itself. The remainder is divided by
    // the negative step, hence the subtraction.
    const double q = old.hi / -step;
    const double crossing = q - (std::fma(q, step, old.hi) + old.lo) / step;
    out.crossing = crossing < 0.0 ? 0.0 : (crossing > fraction ? fraction : crossing);
    // An exact zero is already a valid phase; adding the period would put it on the excluded upper
    // end.
    if (!(next.hi == 0.0 && next.lo == 0.0)) next = phase_math::sum(next, {period, 0.0});
    out.direction = -1;
    out.wrapped = true;
  } else if (negative(next)) {
    // A backward step from exact zero comes here: by -440 at period 48000 the phase becomes 47560,
    // and wrapped stays false because the phase stood on the boundary already.
    next = phase_math::sum(next, {period, 0.0});
  }
  phase.hi = next.hi;
  phase.lo = next.lo;
  out.before = clamp_phase(phase_math::normalised(old, period));
  out.after = clamp_phase(phase_math::normalised(next, period));
  return out;
}

AccuratePhase::AccuratePhase(float rate) noexcept {
  const float r = std::isfinite(rate) ? (rate < 8000.0f ? 8000.0f : rate) : 8000.0f;
  rate_ = r;
  phase_ = {0.0, 0.0, rate_};
  const float f = 0.45f * r;
  frequency_ = f < 440.0f ? f : 440.0f;
  step_ = frequency_ / rate_;
  const double floor_leak = 1.0 / (0.15 * rate_);
  const double edge = step_ * 0.25;
  leak_ = edge > floor_leak ? edge : floor_leak;
}

double AccuratePhase::normalised_phase() const noexcept {
  return phase_math::normalised({phase_.hi, phase_.lo}, phase_.period);
}

// Restarts the integrator on the ideal triangle: -1 at phase 0, rising to 1 at 0.5 and falling
// back. Phase 0.125 gives (0.125 - 0.25) * 4 = -0.5. The old rounding compensation belongs to the
// replaced value and is dropped.
void AccuratePhase::derive_triangle() noexcept {
  const Pair p{phase_.hi, phase_.lo};
  const double n = phase_math::normalised(phase_math::minus_multiple(p, 0.5, phase_.period), phase_.period);
  if (n <= 0.0)
    triangle_ = phase_math::normalised(phase_math::minus_multiple(p, 0.25, phase_.period), phase_.period) * 4.0;
  else
    triangle_ = phase_math::normalised(phase_math::minus_multiple(p, 0.75, phase_.period), phase_.period) * -4.0;
  triangle_compensation_ = 0.0;
}

// fmod keeps the sign, so a negative phase needs one period added: -0.25 at rate 48000 is -12000,
// stored as 36000.
void AccuratePhase::set_phase(double x) noexcept {
  const double a = std::fmod(std::isfinite(x) ? x : 0.0, 1.0);
  const auto [h, l] = dsp::two_product(a, phase_.period);
  Pair p{h, l};
  if (a < 0.0) p = phase_math::sum(p, {phase_.period, 0.0});
  phase_.hi = p.hi;
  phase_.lo = p.lo;
  derive_triangle();
}

// Leaves the phase alone, so a pitch change causes no jump in it. step_ and leak_ depend on the
// frequency and must be renewed with it.
void AccuratePhase::set_frequency(double f) noexcept {
  const double limit = static_cast<double>(static_cast<float>(rate_) * 0.45f);
  if (!std::isfinite(f)) f = 440.0;
  if (f < 0.0) f = 0.0;
  frequency_ = f > limit ? limit : f;
  step_ = frequency_ / rate_;
  // The quarter step is the larger of the two above about 26.7 Hz, whatever the rate; below that
  // the floor holds.
  const double floor_leak = 1.0 / (0.15 * rate_);
  const double edge = step_ * 0.25;
  leak_ = edge > floor_leak ? edge : floor_leak;
}

void AccuratePhase::set_frequency_f32(float f) noexcept {
  const float limit = static_cast<float>(rate_) * 0.45f;
  if (!std::isfinite(f)) f = 440.0f;
  if (f < 0.0f) f = 0.0f;
  set_frequency(static_cast<double>(f > limit ? limit : f));
}

// The triangle state stands still while another waveform plays, so entering it derives the state
// afresh. Selecting it again while it plays leaves the integrator undisturbed.
void AccuratePhase::set_waveform(Waveform w) noexcept {
  if (w == Waveform::Triangle && waveform_ != Waveform::Triangle) derive_triangle();
  waveform_ = w;
}

// e must be the phase minus k, in periods. Beyond half a period the distance is formed again from
// the pair: with k = 0, phase 0.99 becomes -0.01 without the rounding already in e.
double AccuratePhase::edge_moved(double e, double k) const noexcept {
  const Pair p{phase_.hi, phase_.lo};
  if (e > 0.5) return phase_math::normalised(phase_math::minus_multiple(p, k + 1.0, phase_.period), phase_.period);
  if (e < -0.5) return phase_math::normalised(phase_math::minus_multiple(p, k - 1.0, phase_.period), phase_.period);
  return e;
}

namespace {
// One polyBLEP edge term (value part V, step part W) at distance s from the
// edge, in periods.
void edge_term(double s, double step, double& v, double& w) noexcept {
  v = 0.0;
  w = 0.0;
  // Also stops NaN; without a positive step there is no edge width to divide by.
  if (!(step > 0.0)) return;
  if (s >= 0.0 && s < step) {
    const double x = s / step;
    v = (2.0 - x) * x;
    w = -1.0;
  } else if (s < 0.0 && s > -step) {
    const double x = s / step;
    v = (2.0 + x) * x;
    w = 1.0;
  }
}
}  // namespace

// High while the phase is below w, with a rising edge at 0 and a falling one at w. Step parts are
// added to the naive level first, where they cancel exactly at an edge and leave the small value
// parts unrounded.
double AccuratePhase::pulse(double w, double step) const noexcept {
  const Pair p{phase_.hi, phase_.lo};
  const double period = phase_.period;
  const double l = phase_math::normalised(phase_math::minus_multiple(p, w, period), period);
  const double s = edge_moved(normalised_phase(), 0.0);
  double v, wr;
  edge_term(s, step, v, wr);
  const double l_moved = edge_moved(l, w);
  double vf, wf;
  edge_term(l_moved, step, vf, wf);
  const double naive = l < 0.0 ? 1.0 : -1.0;
  return ((wr + naive) - wf) + (v - vf);
}

double AccuratePhase::sample() noexcept {
  const Pair p{phase_.hi, phase_.lo};
  const double period = phase_.period;
  double value = 0.0;
  switch (waveform_) {
    case Waveform::Sine: {
      const double n = phase_math::normalised(phase_math::minus_multiple(p, 0.5, period), period);
      // Folding around the nearest zero crossing keeps the argument of sin within a quarter turn.
      // Phase 0.9 gives n = 0.4, so k = 1 and the sine of -0.1 turns is taken.
      if (std::fabs(n) <= 0.25) {
        value = std::sin(n * -6.283185307179586);
      } else {
        const double k = n < 0.0 ? 0.0 : 1.0;
        value = std::sin(phase_math::normalised(phase_math::minus_multiple(p, k, period), period) * 6.283185307179586);
      }
      break;
    }
    case Waveform::Saw: {
      const double e = edge_moved(normalised_phase(), 0.0);
      if (step_ > 0.0 && e >= 0.0 && e < step_) {
        const double t = e / step_;
        // This is the ramp 2e - 1 plus the correction (1 - t)^2 with the ones cancelled
        // beforehand. With step 0.01 and e = 0.005, t is 0.5 and the value 0.25 - 0.99 = -0.74.
        value = std::fma(t, t, 2.0 * (e - t));
      } else if (step_ > 0.0 && e < 0.0 && e > -step_) {
        const double t = e / step_;
        value = std::fma(-t, t, 2.0 * (e - t));
      } else {
        value = 2.0 * phase_math::normalised(phase_math::minus_multiple(p, 0.5, period), period);
      }
      break;
    }
    case Waveform::Pulse:
      value = pulse(pulse_width_, step_);
      break;
    case Waveform::Triangle: {
      const double s = pulse(0.5, step_);
      // A leaky integration of the square wave, with the rounding error of the previous addition
      // taken off. A clamped sum discards that error, as it no longer describes the stored value.
      const double v = std::fma(4.0 * step_, s, -(leak_ * triangle_)) - triangle_compensation_;
      const double b = triangle_ + v;
      const double clamped = b < -2.0 ? -2.0 : (b > 2.0 ? 2.0 : b);
      triangle_compensation_ = clamped == b ? (b - triangle_) - v : 0.0;
      triangle_ = clamped;
      value = triangle_;
      break;
    }
  }
  // frequency_ is held to 0.45 of the rate, so the single wrap in advance() is enough.
  if (frequency_ != 0.0) CompensatedPhase::advance(phase_, frequency_, 1.0);
  return value < -1.0 ? -1.0 : (value > 1.0 ? 1.0 : value);
}

}  // namespace corvina::synth
