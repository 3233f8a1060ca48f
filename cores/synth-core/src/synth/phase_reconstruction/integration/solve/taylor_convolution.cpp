/*
 * Re-expands control channels about a panel centre: the panel is mapped to the channel variable,
 * Taylor coefficients are taken there, and order k is scaled by the k-th power of the mapped
 * half-width. The packed route gets all orders of a non-constant channel from one Horner sweep,
 * while the scalar route asks for each order separately. PanelChannelSeries::expand joins two
 * leading and two trailing lanes, and it alone checks the finished coefficients for finiteness.
 */
#include "synth/phase_reconstruction/integration/solve/taylor_convolution.hpp"

#include <cmath>
#include <span>

#include "dsp/enclosure/packed.hpp"
#include "synth/phase_reconstruction/integration/zero_rule.hpp"

namespace corvina::synth {

namespace {

struct Mapped {
  Interval t;
  Interval z;
};

// Maps a centre inside sub-interval n of 32 to t, and the half-width r to z. For n = 16, centre
// 0.5 and r = 0.5, u is 16.5 / 32 = 0.515625, so t and z both enclose 0.015625. The clamp drops
// rounding that would carry u outside [0, 1], and the negated comparison also refuses a NaN r.
std::optional<Mapped> map_panel(std::uint64_t n, Interval centre, double r) noexcept {
  if (!(r > 0.0) || !std::isfinite(r) || n > 31) return std::nullopt;
  if (!std::isfinite(centre.lo) || !std::isfinite(centre.hi)) return std::nullopt;
  if (!(0.0 <= centre.lo && centre.lo <= centre.hi && centre.hi <= 1.0)) return std::nullopt;
  const Interval u = Interval::clamp_into(
      Interval::div(Interval::add(Interval::point(static_cast<double>(n)), centre), Interval::point(32.0)), {0.0, 1.0});
  return Mapped{Interval::sub(u, Interval::point(0.5)), Interval::div(Interval::point(r), Interval::point(32.0))};
}

// q_k = s_k p_k, p_(k+1) = p_k z, exact zeros passed through.
void scale_lane(ChannelSeries& s, Interval z) noexcept {
  Interval p{1.0, 1.0};
  for (std::size_t k = 0; k < kChannelCoefficients; ++k) {
    s[k] = zero_rule::mul(s[k], p);
    p = zero_rule::mul(p, z);
  }
}

ChannelSeries per_order(const ValidatedChannel& c, Interval t) noexcept {
  ChannelSeries s{};
  for (std::uint64_t k = 0; k < kChannelCoefficients; ++k) s[k] = channel_products::taylor_coefficient(c.view(), k, t);
  return s;
}

bool finite_lanes(const PanelChannelSeries& p) noexcept {
  for (const ChannelSeries& lane : p.lanes)
    for (const Interval& v : lane)
      if (!zero_rule::finite(v)) return false;
  return true;
}

Interval slot(const ValidatedChannel& c, std::uint64_t n, std::uint64_t a) noexcept {
  return channel_products::product_slot(c.view(), n, a);
}

}  // namespace

ChannelSeries channel_taylor_shift(const ValidatedChannel& c, Interval x) noexcept {
  ChannelSeries acc{};
  const std::uint64_t degree = c.degree;
  for (std::uint64_t k = 0; k <= degree; ++k) acc[k] = slot(c, degree, k);
  std::array<Interval, kChannelCoefficients> row{};
  // Row i updates only orders 0 to i, so coefficient k is finished once row k has been folded in.
  // For degree 2, row 2 seeds orders 0 to 2, row 1 updates orders 0 and 1, and row 0 updates order
  // 0 alone. The condition decrements i after the test, so the unsigned index visits degree - 1
  // down to 0 without wrapping.
  for (std::uint64_t i = degree; i-- > 0;) {
    for (std::uint64_t k = 0; k <= i; ++k) row[k] = slot(c, i, k);
    dsp::PackedEnclosure::enclose_horner(1, std::span<const Interval>(row.data(), i + 1),
                                         std::span<Interval>(acc.data(), i + 1), x);
  }
  return acc;
}

// The caller must start power at [1, 1] and ask for k = 0, 1, 2 and so on without gaps, because
// the k-th power of z exists only as the state left by the earlier calls.
Interval channel_scaled_term(const ValidatedChannel& c, std::uint64_t k, Interval t, Interval& power,
                             Interval z) noexcept {
  Interval s;
  if (c.degree == 0) {
    s = k == 0 ? c.channel->coefficients[0] : Interval{0.0, 0.0};
  } else {
    s = channel_products::taylor_coefficient(c.view(), k, t);
  }
  const Interval q = zero_rule::mul(s, power);
  power = zero_rule::mul(power, z);
  return q;
}

ChannelSeries channel_scaled_series_scalar(const ValidatedChannel& c, Interval t, Interval& power, Interval z) noexcept {
  ChannelSeries out{};
  for (std::uint64_t k = 0; k < kChannelCoefficients; ++k) out[k] = channel_scaled_term(c, k, t, power, z);
  return out;
}

ChannelSeries channel_scaled_series(const ValidatedChannel& c, Interval t, Interval z) noexcept {
  ChannelSeries s{};
  // A constant channel has just order 0; the sweep is meant for degree 1 and above.
  if (c.degree == 0) {
    s[0] = c.channel->coefficients[0];
  } else {
    s = channel_taylor_shift(c, t);
  }
  scale_lane(s, z);
  return s;
}

std::optional<std::array<ChannelSeries, 2>> PanelChannelSeries::expand_leading_scalar(const ChannelHead& head,
                                                                                       std::uint64_t n, Interval centre,
                                                                                       double r) noexcept {
  const auto m = map_panel(n, centre, r);
  if (!m) return std::nullopt;
  std::array<ChannelSeries, 2> out{};
  for (std::size_t lane = 0; lane < 2; ++lane) {
    out[lane] = per_order(head.channels[lane], m->t);
    scale_lane(out[lane], m->z);
  }
  return out;
}

std::optional<std::array<ChannelSeries, 2>> PanelChannelSeries::expand_leading_packed(const ChannelHead& head,
                                                                                       std::uint64_t n, Interval centre,
                                                                                       double r) noexcept {
  if (head.packed == 0) return expand_leading_scalar(head, n, centre, r);
  const auto m = map_panel(n, centre, r);
  if (!m) return std::nullopt;
  std::array<ChannelSeries, 2> out{};
  for (std::size_t lane = 0; lane < 2; ++lane) {
    const ValidatedChannel& c = head.channels[lane];
    out[lane] = c.degree == 0 ? per_order(c, m->t) : channel_taylor_shift(c, m->t);
    scale_lane(out[lane], m->z);
  }
  return out;
}

std::optional<PanelChannelSeries> PanelChannelSeries::expand(const ChannelHead& head, std::uint64_t n,
                                                             std::uint8_t packed, Interval centre, double r) noexcept {
  const auto m = map_panel(n, centre, r);
  if (!m) return std::nullopt;
  // The packed argument overrides the flag in head. The copy carries it into
  // expand_leading_packed, which would otherwise fall back to the scalar form whenever head.packed
  // is 0.
  ChannelHead h = head;
  h.packed = packed;
  const auto leading = packed != 0 ? expand_leading_packed(h, n, centre, r) : expand_leading_scalar(h, n, centre, r);
  if (!leading) return std::nullopt;
  PanelChannelSeries out;
  out.lanes[0] = (*leading)[0];
  out.lanes[1] = (*leading)[1];
  for (std::size_t lane = 2; lane < 4; ++lane) {
    if (packed != 0) {
      out.lanes[lane] = channel_scaled_series(head.channels[lane], m->t, m->z);
    } else {
      // The running power restarts for each lane; carrying it over would scale the next lane by
      // leftover powers of z.
      Interval power{1.0, 1.0};
      out.lanes[lane] = channel_scaled_series_scalar(head.channels[lane], m->t, power, m->z);
    }
  }
  if (!finite_lanes(out)) return std::nullopt;
  return out;
}

}  // namespace corvina::synth
