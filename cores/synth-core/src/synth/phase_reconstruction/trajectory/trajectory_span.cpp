/*
 * Bounds a trajectory's values and their rates over the whole span from u0 to u1 with interval
 * arithmetic. Columns that move are interpolated through the nodes with Lagrange basis
 * polynomials, enclosed once and shared by the columns; flat columns and a uniform phase take
 * shorter routes that need no basis.
 */
#include <cmath>

#include "synth/phase_reconstruction/trajectory/cardinal_trajectory.hpp"

namespace corvina::synth {

using dsp::Interval;

namespace {
// A NaN entry widens to the whole line, so it loosens the bound.
Interval point(double x) noexcept { return x != x ? Interval::whole_line() : Interval::point(x); }
}  // namespace

TrajectorySpan PhaseTrajectory::enclose_span(const PhaseTrajectory& t, double u0, double u1) noexcept {
  const bool uniform = t.uniform != 0;
  std::array<bool, 5> constant{};
  bool all_constant = true;
  for (std::uint32_t c = 0; c < 5; ++c) {
    constant[c] = CardinalTrajectory::is_flat_at(t, c).flat;
    // A uniform phase never reads the basis, so it does not force the basis to be built.
    if (!(uniform && c == 0)) all_constant = all_constant && constant[c];
  }

  std::array<Interval, kTrajectoryNodes> l{};
  std::array<Interval, kTrajectoryNodes> d{};
  const Interval u{u0, u1};
  if (!all_constant) {
    for (int c = 0; c < 20; ++c) {
      Interval lc{1.0, 1.0};
      Interval dc{0.0, 0.0};
      for (int j = -9; j <= 10; ++j) {
        if (j == c - 9) continue;
        const Interval dd = Interval::point(static_cast<double>((c - 9) - j));
        const Interval f = Interval::div(Interval::sub(u, Interval::point(static_cast<double>(j))), dd);
        // Product rule on lc * f, whose slope is 1 / dd; it needs the old lc, so it must run
        // before lc is updated.
        dc = Interval::add(Interval::mul(dc, f), Interval::div(lc, dd));
        lc = Interval::mul(lc, f);
      }
      l[c] = lc;
      d[c] = dc;
    }
  }

  std::array<Interval, 5> value{};
  std::array<Interval, 5> rate{};
  for (std::uint32_t c = 0; c < 5; ++c) {
    if (c == 0 && uniform) {
      // Entry 9 is the node at u = 0, since node i sits at i - 9.
      value[0] = Interval::add(point(t.entries[9].phase), Interval::mul(u, point(t.increment)));
      rate[0] = point(t.increment);
    } else if (constant[c]) {
      value[c] = point(trajectory_value(t.entries[0], c));
      rate[c] = {0.0, 0.0};
    } else {
      Interval vs{0.0, 0.0};
      Interval rs{0.0, 0.0};
      for (std::size_t i = 0; i < kTrajectoryNodes; ++i) {
        const Interval y = point(trajectory_value(t.entries[i], c));
        vs = Interval::add(vs, Interval::mul(l[i], y));
        rs = Interval::add(rs, Interval::mul(d[i], y));
      }
      value[c] = vs;
      rate[c] = rs;
    }
  }
  const Interval two_pi = Interval::point(6.283185307179586);
  // Column 1 is divided by two pi before it joins the phase, and its rate likewise.
  const Interval total = Interval::add(value[0], Interval::div(value[1], two_pi));
  const Interval total_rate = Interval::add(rate[0], Interval::div(rate[1], two_pi));
  // Columns: 2 amplitude, 3 table position, 4 frequency.
  return TrajectorySpan{{total_rate, rate[4], rate[2], rate[3], total, value[4], value[2], value[3]}};
}

}  // namespace corvina::synth
