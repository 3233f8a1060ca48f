#pragma once
// The four polynomial control channels of one sample (degree <= 19 in the
// midpoint variable x in [-1/2, 1/2]), their lazily filled product slots and
// the interval Horner evaluations over them. Audio thread; no alloc, no lock.
#include <array>
#include <cstdint>
#include <optional>

#include "dsp/interval/interval.hpp"
#include "synth/phase_reconstruction/trajectory/cardinal_trajectory.hpp"

namespace corvina::synth {

using dsp::Interval;

inline constexpr std::size_t kChannelCoefficients = 20;
inline constexpr std::size_t kProductSlots = 210;

// Exact enclosures of the monomial coefficients in x of the 20 Lagrange
// cardinal polynomials on the nodes x = j - 9.5; row i is node i.
struct MidpointBasis {
  std::array<std::array<Interval, kChannelCoefficients>, kTrajectoryNodes> rows;
  // A checked row: every end finite and ordered.
  const std::array<Interval, kChannelCoefficients>& row(std::size_t i) const noexcept;
};
const MidpointBasis& midpoint_basis() noexcept;

struct BinomialTable {
  std::array<std::array<std::uint64_t, kChannelCoefficients>, kChannelCoefficients> c;
};
const BinomialTable& binomial_table() noexcept;

struct ProductSlot {
  bool filled = false;
  Interval value{};
};

// Slot (n, a) holds C(n, a) * c_n, at index a + n(n + 1)/2.
struct ChannelProductTable {
  std::array<ProductSlot, kProductSlots> slots{};
};
struct ChannelValueSlots {
  std::array<ProductSlot, kChannelCoefficients> slots{};
};
struct ChannelDerivativeSlots {
  std::array<ProductSlot, kChannelCoefficients - 1> slots{};
};

// Row k: lane 0 phase (turns), 1 frequency, 2 amplitude, 3 table position.
struct ChannelTable {
  std::array<std::array<Interval, 4>, kChannelCoefficients> rows{};
};

struct ControlChannel {
  std::array<Interval, kChannelCoefficients> coefficients{};
  std::array<Interval, kChannelCoefficients - 1> derivative_coefficients{};
  std::uint64_t degree = 0;

  // The highest index whose coefficient is not exactly [0, 0] (NaN counts as
  // non-zero); 0 when only c_0 may be.
  static std::uint64_t degree_of(const std::array<Interval, kChannelCoefficients>& coefficients) noexcept;
};

// Channel order of the set: phase, amplitude, frequency, table position.
enum ChannelIndex : std::size_t { kPhaseChannel = 0, kAmplitudeChannel = 1, kFrequencyChannel = 2, kPositionChannel = 3 };

struct ControlChannelSet {
  std::array<Interval, 4> error_bounds{};
  std::array<ControlChannel, 4> channels{};

  static std::optional<ControlChannelSet> from_trajectory(const CardinalTrajectory& cardinal) noexcept;
  // radii in the cardinal order (phase, frequency, amplitude, position),
  // channels in the set's order; fills each channel's derivative slots.
  static std::array<Interval, 4> error_bounds_of(const std::array<double, 4>& radii,
                                                 const std::array<ControlChannel, 4>& channels,
                                                 std::array<ChannelDerivativeSlots, 4>& slots) noexcept;
  // The amplitude over panel [b, e] of sub-interval i; nothing for an invalid
  // panel or a non-finite value.
  static std::optional<Interval> amplitude_over_panel(const ControlChannelSet& set, ChannelValueSlots& slots,
                                                      std::uint64_t i, double b, double e) noexcept;
};

struct CardinalTrajectoryChannels {
  static std::optional<ChannelTable> expand_channels(const CardinalTrajectory& cardinal) noexcept;
};

// A channel as the evaluations see it.
template <typename Slots>
struct ChannelView {
  const std::array<Interval, kChannelCoefficients>* coefficients;
  Slots* slots;
  std::uint64_t degree;
};

namespace channel_products {
// Slot (n, a) of the table, filled on first use.
Interval product_slot(const ChannelView<ChannelProductTable>& view, std::uint64_t n, std::uint64_t a) noexcept;
// P^(a)(x)/a!, through the 210-slot table.
Interval taylor_coefficient(const ChannelView<ChannelProductTable>& view, std::uint64_t a, Interval x) noexcept;
// P(x) through the 20 value slots; order must be 0.
Interval value(const ChannelView<ChannelValueSlots>& view, std::uint64_t order, Interval x) noexcept;
// P'(x) through the 19 derivative slots; order must be 1.
Interval derivative(const ChannelView<ChannelDerivativeSlots>& view, std::uint64_t order, Interval x) noexcept;
}  // namespace channel_products

}  // namespace corvina::synth
