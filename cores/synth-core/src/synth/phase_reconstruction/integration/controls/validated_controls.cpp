/*
 * Seeds the product tables of one sample's four control channels and evaluates those channels over
 * a panel [t0, t1] of one of 32 sub-intervals. build clears the tables, seeds them through
 * index_channels and returns a view that points into them, so the tables, the channel set, the
 * first frame and the moment cell must outlive the view. Each panel evaluation checks the panel,
 * maps it to the midpoint variable x and reads the channels there, returning nothing for an
 * invalid panel or a non-finite value.
 */
#include "synth/phase_reconstruction/integration/controls/validated_controls.hpp"

#include <cmath>

#include "sync/fatal.hpp"
#include "synth/phase_reconstruction/integration/zero_rule.hpp"

namespace corvina::synth {

namespace {

constexpr char kFilledText[] = "channel product slot is filled once";

// Refuses a second write to a slot, so seeding has to start from cleared tables.
void put(ChannelProductTable& table, std::size_t index, Interval v) noexcept {
  sync::ensure(index < kProductSlots, "channel product slot index out of bounds");
  ProductSlot& slot = table.slots[index];
  sync::ensure(!slot.filled, kFilledText);
  slot = {true, v};
}

// A panel of zero width passes, which lets a caller evaluate at a single point.
bool valid_panel(std::uint64_t i, double t0, double t1) noexcept {
  return i <= 31 && std::isfinite(t0) && std::isfinite(t1) && t0 >= 0.0 && t0 <= t1 && t1 <= 1.0;
}

// For i = 16 and t0 = t1 = 0, u is 16/32 = 0.5 and x is 0, the sample's middle. The clamp drops
// any rounding beyond [0, 1], so x stays near [-1/2, 1/2].
Interval panel_x(std::uint64_t i, double t0, double t1) noexcept {
  const Interval u = Interval::clamp_into(
      Interval::div(Interval::add(Interval::point(static_cast<double>(i)), Interval{t0, t1}), Interval::point(32.0)),
      Interval{0.0, 1.0});
  return Interval::sub(u, Interval::point(0.5));
}

// Order 0 of the Taylor coefficient is P(x)/0!, the channel's own value.
Interval channel_value(const ValidatedChannel& c, Interval x) noexcept {
  const Interval v = channel_products::taylor_coefficient(c.view(), 0, x);
  return v.is_zero() ? v : Interval::mul(v, Interval{1.0, 1.0});
}

}  // namespace

void ValidatedControls::index_channels(ChannelProductTables& tables, const ControlChannelSet& set,
                                       const ChannelValueSlots& amplitude_values) noexcept {
  for (std::size_t k = 0; k < 4; ++k) {
    const ControlChannel& c = set.channels[k];
    sync::ensure(c.degree < kChannelCoefficients, "channel product slot index out of bounds");
    // Slot (n, 1) holds C(n, 1) * c_n = n * c_n, which is derivative coefficient n - 1; n = 3 goes
    // to index 3 * 4 / 2 + 1 = 7.
    for (std::uint64_t n = 1; n <= c.degree; ++n) put(tables.tables[k], n * (n + 1) / 2 + 1, c.derivative_coefficients[n - 1]);
  }
  // Slot (b, 0) is c_b itself, since C(b, 0) = 1. Columns 0 and 1 never share an index, so the two
  // loops cannot fill one slot twice.
  for (std::size_t b = 0; b < kChannelCoefficients; ++b)
    if (amplitude_values.slots[b].filled)
      put(tables.tables[kAmplitudeChannel], b * (b + 1) / 2, amplitude_values.slots[b].value);
}

ValidatedControls ValidatedControls::build(ChannelProductTables& tables, const ControlChannelSet& set,
                                           const ChannelValueSlots& amplitude_values, const FrameRecord& first_frame,
                                           BernsteinMomentCell& moment_matrix, std::uint8_t packed) noexcept {
  tables = ChannelProductTables{};
  index_channels(tables, set, amplitude_values);
  ValidatedControls view;
  for (std::size_t k = 0; k < 4; ++k) view.channels[k] = {&set.channels[k], &tables.tables[k], set.channels[k].degree};
  view.error_bounds = set.error_bounds;
  view.first_frame = &first_frame;
  view.moment_matrix = &moment_matrix;
  view.packed = packed;
  return view;
}

std::optional<Interval> ValidatedControls::amplitude_on_panel(const ValidatedControls& view, std::uint64_t i, double t0,
                                                              double t1) noexcept {
  if (!valid_panel(i, t0, t1)) return std::nullopt;
  const Interval a = channel_value(view.channels[kAmplitudeChannel], panel_x(i, t0, t1));
  if (!zero_rule::finite(a)) return std::nullopt;
  return a;
}

std::optional<std::pair<Interval, Interval>> ValidatedControls::frequency_and_position_on_panel(
    const ValidatedControls& view, std::uint64_t i, double t0, double t1) noexcept {
  if (!valid_panel(i, t0, t1)) return std::nullopt;
  const Interval x = panel_x(i, t0, t1);
  auto value = [&](std::size_t k) {
    const ValidatedChannel& c = view.channels[k];
    // A degree-0 channel is its c_0 for every x, so the evaluation is skipped.
    return c.degree == 0 ? c.channel->coefficients[0] : channel_value(c, x);
  };
  const Interval f = value(kFrequencyChannel);
  const Interval s = value(kPositionChannel);
  if (!zero_rule::finite(f) || !zero_rule::finite(s)) return std::nullopt;
  return std::pair{f, s};
}

std::optional<std::pair<Interval, Interval>> ValidatedControls::phase_and_amplitude_on_panel(
    const ValidatedControls& view, std::uint64_t i, double t0, double t1, double step) noexcept {
  if (!valid_panel(i, t0, t1) || !std::isfinite(step) || !(step > 0.0)) return std::nullopt;
  const Interval x = panel_x(i, t0, t1);
  const Interval p = channel_value(view.channels[kPhaseChannel], x);
  const Interval a = channel_value(view.channels[kAmplitudeChannel], x);
  if (!zero_rule::finite(p) || !zero_rule::finite(a)) return std::nullopt;
  return std::pair{p, a};
}

}  // namespace corvina::synth
