/*
 * Finds which of a trajectory's five controls are constant and bounds the rounding error of
 * interpolating the others in binary64. The build rejects non-finite data, encloses each node's
 * Lagrange weight over the step, then sums weight times node value per control, carrying an
 * interval and an error bound side by side. Phase and modulation errors are merged last into one
 * radius in turns.
 */
#include "synth/phase_reconstruction/trajectory/cardinal_trajectory.hpp"

#include <cmath>

#include "dsp/numerics/float_bits.hpp"
#include "sync/fatal.hpp"
#include "synth/phase_reconstruction/integration/zero_rule.hpp"

namespace corvina::synth {

using dsp::Interval;
using zero_rule::mag;

namespace {

// Unit roundoff and smallest subnormal of binary64: a rounded operation is charged its magnitude
// times kU, plus kEta for underflow.
constexpr double kU = 0x1p-53;
constexpr double kEta = 0x1p-1074;
constexpr double kTwoPi = 6.283185307179586;

// Upper ends of the bound arithmetic: every step rounded up.
double up_add(double a, double b) noexcept { return dsp::next_up(a + b); }
double up_mul(double a, double b) noexcept { return dsp::next_up(a * b); }
double up_div(double a, double b) noexcept { return dsp::next_up(a / b); }

// x * W with the two end products sorted and stepped outward.
Interval scale_point(double x, Interval w) noexcept {
  // A negative x swaps the ends: -2 times [1, 3] gives [-6, -2] before widening. Zero times an
  // infinite end is NaN and yields the whole line.
  const double p = x * w.lo;
  const double q = x * w.hi;
  if (p != p || q != q) return Interval::whole_line();
  return {dsp::next_down(p < q ? p : q), dsp::next_up(p < q ? q : p)};
}

}  // namespace

double trajectory_value(const MomentTrajectoryEntry& e, std::uint32_t channel) noexcept {
  switch (channel) {
    case 0: return e.phase;
    case 1: return e.phase_modulation;
    case 2: return e.amplitude;
    case 3: return e.table_position;
    case 4: return e.frequency_hz;
    default: sync::fatal("index out of bounds: the len is 5");
  }
}

// A NaN at any node makes the channel not flat, while 0.0 and -0.0 count as equal.
CardinalFlat CardinalTrajectory::is_flat_at(const PhaseTrajectory& t, std::uint32_t channel) noexcept {
  sync::ensure(channel <= 4, "index out of bounds: the len is 5");
  const double x = trajectory_value(t.entries[0], channel);
  if (x != x) return {false, x};
  for (std::size_t i = 1; i < kTrajectoryNodes; ++i)
    if (!(trajectory_value(t.entries[i], channel) == x)) return {false, x};
  return {true, x};
}

std::optional<CardinalTrajectory> CardinalTrajectory::build(const PhaseTrajectory& t) noexcept {
  for (const auto& e : t.entries)
    for (std::uint32_t c = 0; c < 5; ++c)
      if (!std::isfinite(trajectory_value(e, c))) return std::nullopt;
  const bool uniform = t.uniform != 0;
  if (uniform && !std::isfinite(t.increment)) return std::nullopt;

  CardinalTrajectory out;
  // Keeps a pointer, so the trajectory must outlive the result.
  out.trajectory = &t;
  for (std::uint32_t c = 0; c < 5; ++c) out.flat[c] = is_flat_at(t, c).flat;

  bool all_constant = true;
  // A uniform phase is bounded from its increment and needs no weights, so it has no say in
  // whether they are computed.
  for (std::uint32_t c = uniform ? 1 : 0; c < 5; ++c) all_constant = all_constant && out.flat[c];

  std::array<Interval, kTrajectoryNodes> w{};
  std::array<double, kTrajectoryNodes> err{};
  if (!all_constant) {
    for (int i = 0; i < 20; ++i) {
      Interval wi{1.0, 1.0};
      double ei = 0.0;
      for (int j = 0; j < 20; ++j) {
        if (j == i) continue;
        const double d = static_cast<double>(i - j);
        const double ad = std::fabs(d);
        // The factor (t - (j - 9)) / (i - j) for t in [0, 1]. For i = 10 and j = 12 it is [-3, -2]
        // / -2, about [1, 1.5].
        const Interval tt = Interval::sub({0.0, 1.0}, Interval::point(static_cast<double>(j - 9)));
        const Interval q = Interval::div(tt, Interval::point(d));
        const double e_t = up_add(up_mul(kU, mag(tt)), kEta);
        // delta is the numerator's error carried through the division, rho the rounding of the
        // quotient itself.
        const double delta = up_div(e_t, ad);
        const double rho = up_add(up_mul(up_div(up_add(mag(tt), e_t), ad), kU), kEta);
        const double e_q = up_add(delta, rho);
        const double mw = mag(wi);
        const double mq = mag(q);
        // Product rule for errors: each factor's error times the other's magnitude, their cross
        // term, then the rounding of the new product. It needs the weight's magnitude from before
        // this factor is multiplied in.
        ei = up_add(up_add(up_add(up_add(up_mul(mw, e_q), up_mul(mq, ei)), up_mul(ei, e_q)),
                           up_mul(up_mul(up_add(mw, ei), up_add(mq, e_q)), kU)),
                    kEta);
        wi = Interval::mul(wi, q);
      }
      w[i] = wi;
      err[i] = ei;
    }
  }

  std::array<Interval, 5> s{};
  std::array<double, 5> e{};
  for (std::uint32_t c = 0; c < 5; ++c) {
    if (c == 0 && uniform) {
      const double v = t.increment;
      const double p9 = t.entries[9].phase;
      // Encloses u times the increment for u in [0, 1], so zero is one end whichever way the phase
      // runs.
      const Interval h{dsp::next_down(v < 0.0 ? v : 0.0), dsp::next_up(v < 0.0 ? 0.0 : v)};
      s[0] = Interval::add(Interval::point(p9), h);
      const double a = up_add(up_mul(mag(h), kU), kEta);
      e[0] = up_add(a, up_add(up_mul(up_add(mag(s[0]), a), kU), kEta));
      continue;
    }
    if (out.flat[c]) {
      // Lagrange weights sum to one, so equal nodes interpolate to that same value and no error is
      // charged.
      s[c] = Interval::point(trajectory_value(t.entries[0], c));
      e[c] = 0.0;
      continue;
    }
    Interval sum{0.0, 0.0};
    double ec = 0.0;
    for (std::size_t i = 0; i < kTrajectoryNodes; ++i) {
      const double x = trajectory_value(t.entries[i], c);
      const Interval p = scale_point(x, w[i]);
      const double ax = std::fabs(x);
      const double xe = up_mul(ax, err[i]);
      const double term = up_add(up_add(xe, up_mul(up_add(mag(p), xe), kU)), kEta);
      sum = Interval::add(sum, p);
      const double et = up_add(ec, term);
      // Adds the rounding of this partial sum to the errors gathered so far.
      ec = up_add(et, up_add(up_mul(up_add(mag(sum), et), kU), kEta));
    }
    s[c] = sum;
    e[c] = ec;
  }

  const Interval two_pi = Interval::point(kTwoPi);
  // Modulation is in radians, so it is divided by two pi before joining the phase in turns.
  const Interval total = Interval::add(s[0], Interval::div(s[1], two_pi));
  const double e_div = up_add(up_add(up_div(e[1], kTwoPi), up_mul(up_div(up_add(mag(s[1]), e[1]), kTwoPi), kU)), kEta);
  const double e_sum = up_add(e[0], e_div);
  const double r_phase = up_add(e_sum, up_add(up_mul(up_add(mag(total), e_sum), kU), kEta));

  // The order differs from the channel columns: frequency, column 4, comes second. A radius that
  // overflowed or became NaN makes the build return nothing.
  out.radii = {r_phase, e[4], e[2], e[3]};
  for (double r : out.radii)
    if (!std::isfinite(r) || r < 0.0) return std::nullopt;
  return out;
}

}  // namespace corvina::synth
