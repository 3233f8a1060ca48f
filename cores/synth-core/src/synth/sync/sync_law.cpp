/*
 * Moves a leader and a follower oscillator through one time step of length 1 and integrates the
 * follower's naive waveform over it in closed form. advance splits the follower's path at the sync
 * event into at most two straight phase segments, kept in a trajectory. for_each_piece cuts these
 * where the waveform jumps or bends, and the two integrators sum the pieces against a linear
 * weight or the four cubic B-spline pieces. The phase records and the direction carry over between
 * steps.
 */
#include "synth/sync/sync_law.hpp"

#include <cmath>
#include <numbers>

#include "dsp/numerics/float_bits.hpp"
#include "sync/fatal.hpp"

namespace corvina::synth {

namespace {
constexpr double kTwoPi = 2.0 * std::numbers::pi;

double clamp_to(double x, double lo, double hi) noexcept { return x < lo ? lo : (x > hi ? hi : x); }
}  // namespace

// The limits keep both pulse levels present in a cycle; a NaN or infinite width becomes an even
// pulse.
double sync_math::clamp_width(double w) noexcept { return std::isfinite(w) ? clamp_to(w, 0.05, 0.95) : 0.5; }

double sync_math::naive(SyncShape shape, double p, double width) noexcept {
  switch (shape) {
    case SyncShape::Sine:
      return std::sin(p * 6.283185307179586);
    case SyncShape::Saw:
      return 2.0 * p - 1.0;
    case SyncShape::Pulse:
      return width > p ? 1.0 : -1.0;
    case SyncShape::Triangle:
      return std::fabs(p - 0.5) * -4.0 + 1.0;
  }
  return 0.0;
}

SyncTrajectory SyncPhaseLaw::advance(PhaseRecord& leader, PhaseRecord& follower, std::int8_t& direction,
                                     SyncParameters sync, float rate, double leader_hz, double follower_hz,
                                     SyncSource source) noexcept {
  // fmod keeps the sign, so a target of -0.25 stays negative here and is wrapped only where it is
  // used.
  const double target = std::isfinite(sync.target) ? std::fmod(sync.target, 1.0) : 0.0;
  const double pull = std::isfinite(sync.pull) ? sync.pull : 1.0;
  const double limit = static_cast<double>(rate) * 0.45;
  // Frequencies may be negative, but their size stays within 0.45 of the rate, 21600 at a rate of
  // 48000; NaN and infinity become 440.
  const auto frequency = [limit](double f) { return clamp_to(std::isfinite(f) ? f : 440.0, -limit, limit); };
  const double lf = frequency(leader_hz);
  const double ff = frequency(follower_hz);
  const double period = follower.period;

  SyncTrajectory tr;
  const PhaseAdvance la = CompensatedPhase::advance(leader, lf, 1.0);
  tr.leader_wrapped = la.wrapped;
  tr.leader_crossing = la.wrapped ? la.crossing : 0.0;
  tr.leader_direction = la.direction;
  tr.leader_start = la.before;
  tr.leader_end = la.after;

  bool event = false;
  double o = 0.0;
  // The event time is a fraction of this step. An internal source gives an event only when the
  // leader wraps; an external time that is NaN or outside 0..1 gives none.
  if (source.kind == SyncSource::Kind::Internal && la.wrapped) {
    event = true;
    o = la.crossing;
  } else if (source.kind == SyncSource::Kind::External && std::isfinite(source.time) && source.time >= 0.0 &&
             source.time <= 1.0) {
    event = true;
    o = source.time;
  }
  const double p = clamp_to(pull, 0.0, 1.0);
  const double d0 = static_cast<double>(direction);
  tr.direction_before = direction;
  tr.direction_after = direction;
  // Soft sync with zero pull would leave the phase where it is, so it takes the unsplit path and
  // spares the follower a rounded rewrite of its phase.
  if (!event || sync.mode == SyncMode::Free || (sync.mode == SyncMode::Soft && p == 0.0)) {
    const PhaseAdvance fa = CompensatedPhase::advance(follower, d0 * ff, 1.0);
    tr.follower_start = fa.before;
    tr.follower_end = fa.after;
    tr.segments[0] = {0.0, 1.0, fa.before, ff / period * d0};
    tr.count = 1;
    return tr;
  }
  sync::ensure(sync.mode != SyncMode::Free, "internal error: entered unreachable code: free sync has no split");

  const PhaseAdvance first = CompensatedPhase::advance(follower, d0 * ff, o);
  const double n = std::fmod(first.after, 1.0);
  double next = n;
  std::int8_t nd = direction;
  switch (sync.mode) {
    case SyncMode::Hard:
      // Hard sync also restarts forward motion, undoing an earlier Reverse; soft sync keeps the
      // direction.
      nd = 1;
      next = wrap_unit(target);
      break;
    case SyncMode::Reverse:
      nd = static_cast<std::int8_t>(-direction);
      break;
    case SyncMode::Soft:
      if (p == 1.0) {
        next = wrap_unit(target);
      } else {
        // Takes the shorter way round the cycle: from 0.9 to a target of 0.2 the difference -0.7
        // becomes 0.3, and a pull of 0.5 lands on 1.05, wrapped to 0.05. A distance of exactly 0.5
        // goes forward.
        double d = std::fmod(target - n, 1.0);
        if (d < 0.0) d += 1.0;
        if (d > 0.5) d -= 1.0;
        next = wrap_unit(std::fmod(p * d + n, 1.0));
      }
      break;
    case SyncMode::Free:
      break;
  }
  // The record holds phase times period as the sum hi + lo, and the exact product keeps its
  // rounding error in lo. Reverse leaves the phase alone, and with it the compensation already
  // gathered.
  if (sync.mode != SyncMode::Reverse) {
    const auto [hi, lo] = dsp::two_product(next, period);
    follower.hi = hi;
    follower.lo = lo;
  }
  const double d1 = static_cast<double>(nd);
  const PhaseAdvance second = CompensatedPhase::advance(follower, d1 * ff, 1.0 - o);
  direction = nd;
  tr.synced = true;
  tr.event_time = o;
  tr.phase_at_event = n;
  tr.phase_after_event = next;
  tr.direction_after = nd;
  tr.follower_start = first.before;
  tr.follower_end = second.after;
  tr.segments[0] = {0.0, o, first.before, ff / period * d0};
  tr.segments[1] = {o, 1.0, next, ff / period * d1};
  tr.count = 2;
  return tr;
}

namespace {

// sin(x)/x and (sin x − x cos x)/x², by their Taylor polynomials near 0.
double sinc_s(double x) noexcept {
  if (std::fabs(x) >= 0.125) return std::sin(x) / x;
  const double x2 = x * x;
  double term = 1.0, sum = 0.0, fact = 1.0;  // (2k+1)!
  for (int k = 0; k <= 6; ++k) {
    sum += term / fact;
    term *= -x2;
    fact *= static_cast<double>((2 * k + 2) * (2 * k + 3));
  }
  return sum;
}
double sinc_t(double x) noexcept {
  // For small x the numerator is a difference of nearly equal values; the series starts with x/3
  // and gives 0 at 0.
  if (std::fabs(x) >= 0.125) return (std::sin(x) - x * std::cos(x)) / (x * x);
  const double x2 = x * x;
  double power = x, sum = 0.0, fact = 6.0;  // (2k+3)!
  for (int k = 0; k <= 5; ++k) {
    sum += static_cast<double>(2 * k + 2) * power / fact;
    power *= -x2;
    fact *= static_cast<double>((2 * k + 4) * (2 * k + 5));
  }
  return sum;
}
// ∫_{-1}^{1} u² cos(xu) du and ∫_{-1}^{1} u³ sin(xu) du.
double moment_c2(double x) noexcept {
  // The series takes over earlier than in sinc_s because dividing by the cube of x magnifies
  // cancellation more. At 0 it gives 2/3.
  if (std::fabs(x) >= 0.5) return 2.0 * ((x * x - 2.0) * std::sin(x) + 2.0 * x * std::cos(x)) / (x * x * x);
  const double x2 = x * x;
  double term = 1.0, sum = 0.0;  // (−1)^k x^(2k) / (2k)!
  for (int k = 0; k <= 10; ++k) {
    sum += term * 2.0 / static_cast<double>(2 * k + 3);
    term *= -x2 / static_cast<double>((2 * k + 1) * (2 * k + 2));
  }
  return sum;
}
double moment_s3(double x) noexcept {
  if (std::fabs(x) >= 0.5) {
    const double x2 = x * x;
    return 2.0 * ((3.0 * x2 - 6.0) * std::sin(x) - (x2 * x - 6.0 * x) * std::cos(x)) / (x2 * x2);
  }
  const double x2 = x * x;
  double term = x, sum = 0.0;  // (−1)^k x^(2k+1) / (2k+1)!
  for (int k = 0; k <= 10; ++k) {
    sum += term * 2.0 / static_cast<double>(2 * k + 5);
    term *= -x2 / static_cast<double>((2 * k + 2) * (2 * k + 3));
  }
  return sum;
}

// Visits the linear pieces of the naive shape (midpoint, half-width, value,
// time slope) or, for the sine, each whole segment (midpoint, half-width,
// angle at the midpoint, x = 2π·slope·half-width).
template <class Piece, class Sine>
void for_each_piece(SyncShape shape, const SyncTrajectory& tr, double width, double read_offset, Piece piece,
                    Sine sine) noexcept {
  sync::ensure(tr.count <= 2, "internal error: entered unreachable code: sync segment index");
  const double w = sync_math::clamp_width(width);
  for (std::size_t i = 0; i < tr.count; ++i) {
    const SyncSegment& seg = tr.segments[i];
    if (!(seg.t1 > seg.t0)) continue;
    double phi0 = wrap_unit(seg.phase + read_offset);
    if (!std::isfinite(phi0)) phi0 = 0.0;
    const double s = seg.slope;
    if (shape == SyncShape::Sine) {
      const double m = 0.5 * (seg.t0 + seg.t1);
      // A sine has no jumps or bends, so its segment stays whole even when the phase wraps.
      const double h = 0.5 * (seg.t1 - seg.t0);
      const double theta = kTwoPi * wrap_unit(phi0 + (m - seg.t0) * s);
      sine(m, h, theta, kTwoPi * s * h);
      continue;
    }
    double times[7];
    std::size_t n = 0;
    times[n++] = seg.t0;
    if (s != 0.0) {
      double marks[5];
      std::size_t k = 0;
      // These marks catch every crossing while a segment starting in [0, 1) moves by less than one
      // cycle, since its phase then stays between -1 and 2. Five marks and the two ends just fill
      // the seven times.
      marks[k++] = 0.0;
      marks[k++] = 1.0;
      if (shape == SyncShape::Pulse) {
        marks[k++] = w - 1.0;
        marks[k++] = w;
        marks[k++] = w + 1.0;
      } else if (shape == SyncShape::Triangle) {
        marks[k++] = -0.5;
        marks[k++] = 0.5;
        marks[k++] = 1.5;
      }
      for (std::size_t j = 0; j < k; ++j) {
        // A saw at phase 0.9 with slope 0.2 from time 0 reaches the mark 1 at time 0.5. A crossing
        // on either end would add only an empty piece.
        const double t = (marks[j] - phi0) / s + seg.t0;
        if (t > seg.t0 && t < seg.t1) times[n++] = t;
      }
    }
    times[n++] = seg.t1;
    // The marks are not listed in rising order, and a negative slope reverses their times. The
    // first and last entries stay put as the segment's ends.
    for (std::size_t a = 2; a + 1 < n; ++a)  // insertion sort of the inner times
      for (std::size_t b = a; b > 1 && times[b] < times[b - 1]; --b) std::swap(times[b], times[b - 1]);
    for (std::size_t j = 0; j + 1 < n; ++j) {
      const double a = times[j], b = times[j + 1];
      if (!(b > a)) continue;
      const double m = 0.5 * (a + b);
      const double h = 0.5 * (b - a);
      // The midpoint lies away from the cuts, so it settles the side of a jump: the saw crossing
      // at 0.5 reads phases 0.95 and 0.05, giving values 0.9 and -0.9.
      const double p = wrap_unit(phi0 + (m - seg.t0) * s);
      double v = 0.0, g = 0.0;
      switch (shape) {
        case SyncShape::Saw:
          v = 2.0 * p - 1.0;
          g = 2.0 * s;
          break;
        case SyncShape::Pulse:
          v = p < w ? 1.0 : -1.0;
          break;
        case SyncShape::Triangle:
          v = 1.0 - 4.0 * std::fabs(p - 0.5);
          g = p < 0.5 ? 4.0 * s : -4.0 * s;
          break;
        case SyncShape::Sine:
          break;
      }
      piece(m, h, v, g);
    }
  }
}

// The cubic B-spline pieces as polynomials in t, lowest power first.
constexpr double kSpline[4][4] = {{1.0 / 6.0, -0.5, 0.5, -1.0 / 6.0},
                                  {4.0 / 6.0, 0.0, -1.0, 0.5},
                                  {1.0 / 6.0, 0.5, 0.5, -0.5},
                                  {0.0, 0.0, 0.0, 1.0 / 6.0}};

// The spline piece j re-expanded about m with h as unit: q0..q3.
std::array<double, 4> expanded(std::size_t j, double m, double h) noexcept {
  // With t = m + h·u the piece becomes q0 + q1·u + q2·u² + q3·u³ for u in -1..1, a symmetric range
  // over which odd powers integrate to zero.
  const double* b = kSpline[j];
  const double p0 = ((b[3] * m + b[2]) * m + b[1]) * m + b[0];
  const double p1 = (3.0 * b[3] * m + 2.0 * b[2]) * m + b[1];
  const double p2 = 3.0 * b[3] * m + b[2];
  const double p3 = b[3];
  return {p0, p1 * h, p2 * h * h, p3 * h * h * h};
}

}  // namespace

double SyncWaveLaw::integrate_segment(SyncShape shape, const SyncTrajectory& trajectory, double width,
                                      double read_offset, double constant, double slope) noexcept {
  // Negative zero is the neutral start: adding a negative zero to it keeps the sign, which +0.0
  // would lose.
  double sum = -0.0;
  for_each_piece(
      shape, trajectory, width, read_offset,
      [&](double m, double h, double v, double g) {
        // Weight and value are both linear about m, so the terms linear in the distance from m
        // cancel and the product of the slopes adds l³/12.
        const double l = 2.0 * h;
        sum += l * ((constant + slope * m) * v + slope * g * l * l / 12.0);
      },
      [&](double m, double h, double theta, double x) {
        sum += 2.0 * h *
               (std::sin(theta) * (constant + slope * m) * sinc_s(x) + std::cos(theta) * slope * h * sinc_t(x));
      });
  return sum;
}

std::array<double, 4> SyncWaveLaw::integrate_cubic(SyncShape shape, const SyncTrajectory& trajectory, double width,
                                                   double read_offset) noexcept {
  std::array<double, 4> out{};
  for_each_piece(
      shape, trajectory, width, read_offset,
      [&](double m, double h, double v, double g) {
        for (std::size_t j = 0; j < 4; ++j) {
          const auto q = expanded(j, m, h);
          // Over u in -1..1 the squares integrate to 2/3 and the fourth powers to 2/5. A value
          // held at 1 over the whole step gives 1/24, 11/24, 11/24 and 1/24, which sum to 1.
          out[j] += 2.0 * h * (q[0] * v + (q[2] * v + q[1] * g * h) / 3.0 + q[3] * g * h / 5.0);
        }
      },
      [&](double m, double h, double theta, double x) {
        const double sn = std::sin(theta), cs = std::cos(theta);
        // These four moments depend on the segment alone, so one set serves all four spline
        // pieces.
        const double c0 = 2.0 * sinc_s(x), s1 = 2.0 * sinc_t(x), c2 = moment_c2(x), s3 = moment_s3(x);
        for (std::size_t j = 0; j < 4; ++j) {
          const auto q = expanded(j, m, h);
          out[j] += h * (q[0] * sn * c0 + q[1] * cs * s1 + q[2] * sn * c2 + q[3] * cs * s3);
        }
      });
  return out;
}

}  // namespace corvina::synth
