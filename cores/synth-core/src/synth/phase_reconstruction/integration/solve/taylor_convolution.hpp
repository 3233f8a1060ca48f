#pragma once
// The four control channels re-expanded about a panel centre in the panel
// variable tau in [-1, 1]: lane k holds the 20 coefficients of P(t + z tau).
// Exact series (degree <= 19); the intervals carry only rounding. Audio
// thread; no alloc.
#include <array>
#include <cstdint>
#include <optional>

#include "synth/phase_reconstruction/integration/controls/validated_controls.hpp"

namespace corvina::synth {

using ChannelSeries = std::array<Interval, kChannelCoefficients>;

// The channel entries and flag the expansion reads (a view, or a plan
// standing in for one).
struct ChannelHead {
  std::array<ValidatedChannel, 4> channels{};
  std::uint8_t packed = 0;

  static ChannelHead of(const ValidatedControls& view) noexcept { return {view.channels, view.packed}; }
};

struct PanelChannelSeries {
  std::array<ChannelSeries, 4> lanes{};

  static std::optional<PanelChannelSeries> expand(const ChannelHead& head, std::uint64_t n, std::uint8_t packed,
                                                  Interval centre, double r) noexcept;
  static std::optional<std::array<ChannelSeries, 2>> expand_leading_packed(const ChannelHead& head, std::uint64_t n,
                                                                            Interval centre, double r) noexcept;
  static std::optional<std::array<ChannelSeries, 2>> expand_leading_scalar(const ChannelHead& head, std::uint64_t n,
                                                                            Interval centre, double r) noexcept;
};

// All Taylor coefficients of a channel of degree >= 1 at x in one sweep.
ChannelSeries channel_taylor_shift(const ValidatedChannel& channel, Interval x) noexcept;
ChannelSeries channel_scaled_series(const ValidatedChannel& channel, Interval t, Interval z) noexcept;
ChannelSeries channel_scaled_series_scalar(const ValidatedChannel& channel, Interval t, Interval& power,
                                           Interval z) noexcept;
// Coefficient k of the scalar form; advances the running power.
Interval channel_scaled_term(const ValidatedChannel& channel, std::uint64_t k, Interval t, Interval& power,
                             Interval z) noexcept;

}  // namespace corvina::synth
