#pragma once
// A control channel with point coefficients and its derivative entries filled
// as the channel set fills them, for tests that hand-build channel sets.
#include <vector>

#include "synth/phase_reconstruction/integration/controls/control_channels.hpp"

namespace corvina::synth::testfix {

inline ControlChannel point_channel(const std::vector<double>& c) {
  ControlChannel out;
  for (std::size_t n = 0; n < c.size(); ++n) out.coefficients[n] = Interval::point(c[n]);
  out.degree = ControlChannel::degree_of(out.coefficients);
  for (std::uint64_t n = 1; n <= out.degree; ++n)
    out.derivative_coefficients[n - 1] =
        out.coefficients[n].is_zero() ? Interval{0.0, 0.0} : Interval::mul(out.coefficients[n], Interval::point(static_cast<double>(n)));
  return out;
}

}  // namespace corvina::synth::testfix
