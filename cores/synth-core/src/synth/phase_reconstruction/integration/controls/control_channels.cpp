/*
 * Turns a trajectory sampled at 20 nodes into four interval polynomials in x over [-0.5, 0.5],
 * each with an error bound, and evaluates them by Horner's rule. Data runs from the node values
 * through the midpoint basis to a table of coefficients, then into channels with a degree, and
 * last into a derivative pass that yields the bounds. The evaluators share slots that cache
 * coefficient times binomial, so a slot store must stay with one set of coefficients. Exact [0, 0]
 * intervals are carried through without widening in most steps, because degrees and shortcuts
 * depend on them.
 */
#include "synth/phase_reconstruction/integration/controls/control_channels.hpp"

#include <cmath>

#include "dsp/numerics/float_bits.hpp"
#include "sync/fatal.hpp"
#include "synth/phase_reconstruction/integration/zero_rule.hpp"

namespace corvina::synth {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr char kBasisText[] = "fixed midpoint basis has finite ordered endpoints";
constexpr char kSlotText[] = "channel product slot index out of bounds";

// In y = 2x the nodes are y_j = 2j - 19, so prod_{j != i} (y - y_j) has
// integer coefficients a_k (below 2^64 in magnitude) and the coefficient of
// x^k is a_k / (2^(19 - k) * prod_{j != i} (i - j)). The quotient taken in
// extended precision is within three 2^-64 relative steps of the exact one,
// so the binary64 nearest to it is within one unit of the exact value.
MidpointBasis compute_midpoint_basis() noexcept {
  // Row i is the polynomial that is 1 at node i and 0 at the other nodes. The nodes lie at x = j -
  // 9.5, so nodes 9 and 10 are the ends -0.5 and 0.5 of the range the channels are evaluated on.
  MidpointBasis basis{};
  for (int i = 0; i < 20; ++i) {
    std::array<__int128, 20> a{};
    a[0] = 1;
    int length = 1;
    __int128 denominator = 1;
    for (int j = 0; j < 20; ++j) {
      if (j == i) continue;
      const __int128 b = 19 - 2 * j;
      // Multiplies the product so far by (y + b), where b is -y_j. k descends so that a[k - 1]
      // still holds the coefficient from before this factor.
      for (int k = length; k >= 1; --k) a[k] = a[k] * b + a[k - 1];
      a[0] = a[0] * b;
      ++length;
      denominator *= i - j;
    }
    for (int k = 0; k < 20; ++k) {
      if (a[k] == 0) {
        basis.rows[i][k] = {0.0, 0.0};
        continue;
      }
      long double q = static_cast<long double>(a[k]) / static_cast<long double>(denominator);
      // Applies the 2^-(19 - k) that returns from y to x: k = 19 is not halved, k = 0 is halved 19
      // times.
      for (int s = k; s < 19; ++s) q *= 0.5L;
      const double d = static_cast<double>(q);
      basis.rows[i][k] = {dsp::next_down(d), dsp::next_up(d)};
    }
  }
  return basis;
}

// Initialised at namespace scope, so initialisers in other translation units must not depend on it
// being ready.
const MidpointBasis kMidpointBasis = compute_midpoint_basis();

constexpr BinomialTable compute_binomials() noexcept {
  BinomialTable t{};
  for (std::size_t n = 0; n < kChannelCoefficients; ++n) {
    t.c[n][0] = 1;
    for (std::size_t k = 1; k <= n; ++k) t.c[n][k] = t.c[n - 1][k - 1] + (k <= n - 1 ? t.c[n - 1][k] : 0);
  }
  return t;
}
constexpr BinomialTable kBinomials = compute_binomials();
// Row 19 holds the largest binomials of the table, and entries with k > n stay 0, which fill
// relies on for its zero case.
static_assert(kBinomials.c[19][9] == 92378 && kBinomials.c[19][10] == 92378 && kBinomials.c[5][6] == 0);

// Returns c times C(n, a), computed on first use. A filled slot ignores c, n and a, so reusing it
// for other coefficients would return the old product.
Interval fill(ProductSlot& slot, Interval c, std::uint64_t n, std::uint64_t a) noexcept {
  if (slot.filled) return slot.value;
  const std::uint64_t b = kBinomials.c[n][a];
  slot.value = (c.is_zero() || b == 0) ? Interval{0.0, 0.0} : Interval::mul(c, Interval::point(static_cast<double>(b)));
  slot.filled = true;
  return slot.value;
}

// The Horner walk shared by the three slot layouts; `at(n)` gives the slot of
// (n, a).
template <typename At>
Interval horner(const std::array<Interval, kChannelCoefficients>& c, std::uint64_t degree, std::uint64_t a, Interval x,
                At at) noexcept {
  // No term of degree a or higher exists, so the sum is exactly zero and no slot is touched.
  if (degree < a) return {0.0, 0.0};
  auto slot = [&](std::uint64_t n) {
    sync::ensure(n < kChannelCoefficients, kSlotText);
    return fill(at(n), c[n], n, a);
  };
  // At x exactly zero just the term n = a survives. The loop still fills the slots from degree - 1
  // down to a.
  if (x.is_zero()) {
    for (std::uint64_t n = degree; n-- > a;) slot(n);
    return slot(a);
  }
  // Sums C(n, a) c_n x^(n - a) from the top. With degree 3 and a = 1 this gives 3c3, then 3c3 x +
  // 2c2, then (3c3 x + 2c2) x + c1. The test n-- > a lets the unsigned index reach 0 without
  // wrapping in the body.
  Interval r = slot(degree);
  for (std::uint64_t n = degree; n-- > a;) {
    const Interval p = r.is_zero() ? Interval{0.0, 0.0} : Interval::mul(r, x);
    const Interval s = slot(n);
    r = zero_rule::add(p, s);
  }
  return r;
}

}  // namespace

const std::array<Interval, kChannelCoefficients>& MidpointBasis::row(std::size_t i) const noexcept {
  sync::ensure(i < kTrajectoryNodes, kBasisText);
  for (const Interval& v : rows[i]) sync::ensure(std::isfinite(v.lo) && std::isfinite(v.hi) && v.lo <= v.hi, kBasisText);
  return rows[i];
}

const MidpointBasis& midpoint_basis() noexcept { return kMidpointBasis; }
const BinomialTable& binomial_table() noexcept { return kBinomials; }

// The highest index whose coefficient is not exactly [0, 0]. A narrow interval around zero still
// counts, and an all-zero channel has degree 0 like a constant one.
std::uint64_t ControlChannel::degree_of(const std::array<Interval, kChannelCoefficients>& c) noexcept {
  for (std::uint64_t k = kChannelCoefficients - 1; k >= 1; --k)
    if (!c[k].is_zero()) return k;
  return 0;
}

namespace channel_products {

// Rows of the triangle lie end to end, row n starting at n(n + 1)/2: n = 3, a = 1 is slot 7.
Interval product_slot(const ChannelView<ChannelProductTable>& view, std::uint64_t n, std::uint64_t a) noexcept {
  sync::ensure(n < kChannelCoefficients && a <= n, kSlotText);
  return fill(view.slots->slots[a + n * (n + 1) / 2], (*view.coefficients)[n], n, a);
}

// Gives the a-th derivative at x divided by a factorial, so a = 0 is the value and a = 1 the
// slope.
Interval taylor_coefficient(const ChannelView<ChannelProductTable>& view, std::uint64_t a, Interval x) noexcept {
  return horner(*view.coefficients, view.degree, a, x, [&](std::uint64_t n) -> ProductSlot& {
    const std::uint64_t index = a + n * (n + 1) / 2;
    sync::ensure(index < kProductSlots, kSlotText);
    return view.slots->slots[index];
  });
}

Interval value(const ChannelView<ChannelValueSlots>& view, std::uint64_t order, Interval x) noexcept {
  sync::ensure(order == 0, "channel value order is 0");
  sync::ensure(view.degree < kChannelCoefficients, kSlotText);
  return horner(*view.coefficients, view.degree, 0, x, [&](std::uint64_t n) -> ProductSlot& { return view.slots->slots[n]; });
}

// Callers must handle degree 0 themselves. Slot n - 1 holds n c_n, the derivative's own
// coefficient of x^(n - 1).
Interval derivative(const ChannelView<ChannelDerivativeSlots>& view, std::uint64_t order, Interval x) noexcept {
  sync::ensure(order == 1, "channel derivative order is 1");
  sync::ensure(view.degree >= 1 && view.degree < kChannelCoefficients, kSlotText);
  return horner(*view.coefficients, view.degree, 1, x, [&](std::uint64_t n) -> ProductSlot& {
    sync::ensure(n >= 1, kSlotText);
    return view.slots->slots[n - 1];
  });
}

}  // namespace channel_products

std::optional<ChannelTable> CardinalTrajectoryChannels::expand_channels(const CardinalTrajectory& cardinal) noexcept {
  const PhaseTrajectory& t = *cardinal.trajectory;
  // Columns of the trajectory: phase, modulation, amplitude, position, frequency.
  std::array<std::array<Interval, kChannelCoefficients>, 5> poly{};
  const bool uniform = t.uniform != 0;
  const bool phase_fixed = uniform || cardinal.flat[0];
  bool others_flat = true;
  for (int c = 1; c < 5; ++c) others_flat = others_flat && cardinal.flat[c];
  const bool skip_basis = phase_fixed && others_flat;

  // Interpolates differences from node 9 and adds that node's value back at the end, which is
  // valid because the basis polynomials sum to 1.
  auto expand = [&](std::uint32_t column) {
    auto& out = poly[column];
    const Interval x9 = zero_rule::point(trajectory_value(t.entries[9], column));
    for (std::size_t i = 0; i < kTrajectoryNodes; ++i) {
      const auto& row = midpoint_basis().row(i);
      const Interval d = zero_rule::sub(zero_rule::point(trajectory_value(t.entries[i], column)), x9);
      for (std::size_t k = 0; k < kChannelCoefficients; ++k) out[k] = zero_rule::add(out[k], zero_rule::mul(row[k], d));
    }
    out[0] = zero_rule::add(out[0], x9);
  };

  // Linear phase: the value at x = 0 is node 9 plus half an increment, so x = -0.5 falls on node 9
  // and x = 0.5 one increment later. A NaN half becomes the whole line, not an interval with NaN
  // ends.
  if (uniform) {
    const double half = t.increment / 2.0;
    const Interval h = half != half ? Interval::whole_line() : Interval{dsp::next_down(half), dsp::next_up(half)};
    poly[0][0] = zero_rule::add(zero_rule::point(t.entries[9].phase), h);
    poly[0][1] = zero_rule::point(t.increment);
  } else if (cardinal.flat[0]) {
    poly[0][0] = zero_rule::point(t.entries[0].phase);
  } else if (!skip_basis) {
    expand(0);
  }
  for (std::uint32_t c = 1; c < 5; ++c) {
    // A flat column sets the constant term alone. Its higher coefficients stay exactly zero, so
    // its channel gets degree 0, except where modulation is merged into the phase.
    if (cardinal.flat[c]) {
      poly[c][0] = zero_rule::point(trajectory_value(t.entries[0], c));
    } else if (!skip_basis) {
      expand(c);
    }
  }

  ChannelTable table;
  const Interval two_pi = Interval::point(kTwoPi);
  for (std::size_t k = 0; k < kChannelCoefficients; ++k) {
    table.rows[k][0] = zero_rule::add(poly[0][k], zero_rule::div(poly[1][k], two_pi));
    table.rows[k][1] = poly[4][k];
    table.rows[k][2] = poly[2][k];
    table.rows[k][3] = poly[3][k];
    for (const Interval& v : table.rows[k])
      if (!zero_rule::finite(v)) return std::nullopt;
  }
  return table;
}

// Each bound is the cardinal radius plus the largest slope over the whole range times 2^-53, the
// effect of moving x by that much. The derivative call also fills slots, which from_trajectory
// reads afterwards.
std::array<Interval, 4> ControlChannelSet::error_bounds_of(const std::array<double, 4>& radii,
                                                           const std::array<ControlChannel, 4>& channels,
                                                           std::array<ChannelDerivativeSlots, 4>& slots) noexcept {
  // Cardinal radius index for each channel of the set.
  constexpr std::array<std::size_t, 4> kRadius = {0, 2, 1, 3};
  std::array<Interval, 4> out{};
  for (std::size_t ch = 0; ch < 4; ++ch) {
    const ControlChannel& c = channels[ch];
    Interval d{0.0, 0.0};
    if (c.degree >= 1)
      d = channel_products::derivative({&c.coefficients, &slots[ch], c.degree}, 1, Interval{-0.5, 0.5});
    const Interval abs_d = zero_rule::magnitude(d);
    const double r = radii[kRadius[ch]];
    const Interval rr = zero_rule::point(r);
    // These two channels step the slope term outward even when it is zero, so their bound is never
    // exactly [0, 0]. The others keep exact zeros.
    if (ch == kPhaseChannel || ch == kAmplitudeChannel) {
      const double lo = abs_d.lo * 0x1p-53;
      const double hi = abs_d.hi * 0x1p-53;
      const Interval e = (lo != lo || hi != hi) ? Interval::whole_line() : Interval{dsp::next_down(lo), dsp::next_up(hi)};
      out[ch] = Interval::add(rr, e);
    } else {
      const Interval e = abs_d.is_zero() ? Interval{0.0, 0.0} : Interval::mul(abs_d, Interval::point(0x1p-53));
      if (r == 0.0) out[ch] = e;
      else if (e.is_zero()) out[ch] = rr;
      else out[ch] = Interval::add(rr, e);
    }
  }
  return out;
}

std::optional<ControlChannelSet> ControlChannelSet::from_trajectory(const CardinalTrajectory& cardinal) noexcept {
  const auto table = CardinalTrajectoryChannels::expand_channels(cardinal);
  if (!table) return std::nullopt;
  ControlChannelSet set;
  // Table columns 1 and 2 swap places in the channel order, matching the swap of the radii in
  // error_bounds_of.
  constexpr std::array<std::size_t, 4> kLane = {0, 2, 1, 3};
  for (std::size_t ch = 0; ch < 4; ++ch) {
    for (std::size_t k = 0; k < kChannelCoefficients; ++k) set.channels[ch].coefficients[k] = table->rows[k][kLane[ch]];
    set.channels[ch].degree = ControlChannel::degree_of(set.channels[ch].coefficients);
  }
  std::array<ChannelDerivativeSlots, 4> slots{};
  set.error_bounds = error_bounds_of(cardinal.radii, set.channels, slots);
  // Keeps the products error_bounds_of has just formed: entry 2 receives 3c3. Slots above the
  // degree were not filled, and their entries keep the default.
  for (std::size_t ch = 0; ch < 4; ++ch)
    for (std::size_t n = 0; n + 1 < kChannelCoefficients; ++n)
      if (slots[ch].slots[n].filled) set.channels[ch].derivative_coefficients[n] = slots[ch].slots[n].value;
  for (const Interval& b : set.error_bounds)
    if (!zero_rule::finite(b)) return std::nullopt;
  return set;
}

// Encloses the amplitude over the part [b, e] of sub-interval i of 32. For i = 8 and [0, 0.5], u
// is about [0.25, 0.265625] and x about [-0.25, -0.234375]. The slots must be empty or filled from
// this same set.
std::optional<Interval> ControlChannelSet::amplitude_over_panel(const ControlChannelSet& set, ChannelValueSlots& slots,
                                                                std::uint64_t i, double b, double e) noexcept {
  // Written as !(e >= b) so that a NaN end is refused along with a reversed panel.
  if (i >= 32 || !std::isfinite(b) || !(e >= b) || e > 1.0 || b < 0.0 || !std::isfinite(e)) return std::nullopt;
  // The clamp cuts off what outward rounding adds beyond the unit range at the first and last
  // sub-intervals.
  const Interval u = Interval::clamp_into(
      Interval::div(Interval::add(Interval::point(static_cast<double>(i)), Interval{b, e}), Interval::point(32.0)),
      Interval{0.0, 1.0});
  const Interval x = Interval::sub(u, Interval::point(0.5));
  const ControlChannel& amp = set.channels[kAmplitudeChannel];
  Interval a = channel_products::value({&amp.coefficients, &slots, amp.degree}, 0, x);
  if (!a.is_zero()) a = Interval::mul(a, Interval{1.0, 1.0});
  if (!zero_rule::finite(a)) return std::nullopt;
  return a;
}

}  // namespace corvina::synth
