#pragma once
// One wavetable term on one panel: its weight series (amplitude times up to
// two affine crossfade factors), the bound of its integrand beyond degree 23,
// and the solve of its eight Bernstein moments against the panel's powers of
// the phase deviation and moment matrix. Audio thread; no alloc.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "dsp/periodic/cell_taylor/bounds.hpp"
#include "synth/phase_reconstruction/geometry/mixture_geometry.hpp"
#include "synth/phase_reconstruction/integration/solve/amplitude_plan.hpp"

namespace corvina::synth {

using WeightSeries = std::array<Interval, 25>;
using Series24 = std::array<Interval, 24>;

struct ChannelFactor {
  // tag 0: amplitude (channel 1), 1: table position (3), else frequency (2).
  static std::optional<ChannelSeries> apply(const AffineWeight& factor, const ChannelSeries& channel) noexcept;
};

struct FactorSet {
  std::array<ChannelSeries, 3> series{};
  std::array<std::uint64_t, 3> degrees{};
  std::uint64_t count = 0;

  static std::optional<FactorSet> gather(std::span<const ChannelSeries> series) noexcept;
  static std::optional<WeightSeries> product(const FactorSet& set) noexcept;
  static std::optional<FactorSet> gather_channels(const ChannelSeries& ch1, const ChannelSeries& ch3,
                                                  const ChannelSeries& ch2, const AffineWeight* factors,
                                                  std::uint64_t count) noexcept;

  // A located term's frame and level weights as factors. The geometry tags
  // them 0 (position) and 1 (frequency); factor tags count from the plan's
  // amplitude channel, so both are raised by one.
  static std::array<AffineWeight, 2> term_factors(const GeometryTerm& term) noexcept {
    std::array<AffineWeight, 2> factors{term.frame_weight, term.level_weight};
    for (AffineWeight& f : factors) ++f.tag;
    return factors;
  }
};

// 1 the inputs do not belong together, 2 a value is not usable.
struct AmplitudeComponentError {
  std::uint8_t code = 0;
};

struct TruncationBound {
  bool ok = false;
  double bound = 0.0;
};

struct ChannelZeroSeries {
  const Interval* data = nullptr;
  std::size_t length = 0;
};

struct PanelSolveContext;
struct WaveformCoefficients;

struct AmplitudeComponent {
  const AmplitudePlan* plan = nullptr;
  const FrameRecord* frame = nullptr;
  WeightSeries weight{};
  std::array<double, 8> radii{};
  double bound = 0.0;

  static std::expected<AmplitudeComponent, AmplitudeComponentError> prepare(
      const ValidatedControls& view, const AmplitudePlan& plan, const FrameRecord& frame, const AffineWeight* factors,
      std::uint64_t count, dsp::TailPowerCache* extra, ChannelZeroSeries channel_zero) noexcept;
  static TruncationBound truncation_bound(const AmplitudePlan& plan, const FrameRecord& frame,
                                          const FactorSet& midpoint, const AffineWeight* factors, std::uint64_t count,
                                          dsp::TailPowerCache* extra, ChannelZeroSeries channel_zero) noexcept;
  // The term's eight moments over the panel, or code 2.
  static std::expected<std::array<Interval, 8>, std::uint8_t> solve_panel(const ValidatedControls& view,
                                                                          const AmplitudeComponent& component,
                                                                          const FrameRecord& frame,
                                                                          const PanelSolveContext& context,
                                                                          const WaveformCoefficients& q) noexcept;
};

std::array<Interval, 25> majorant_points(const std::array<double, 25>& m) noexcept;
WeightSeries majorant_composition(const std::array<Interval, 25>& m, const ChannelSeries& d) noexcept;
std::array<double, 8> component_radii(const std::array<Interval, 8>& weights, double r) noexcept;

Series24 taylor_product_24(std::span<const Interval> a, std::span<const Interval> b) noexcept;
WeightSeries taylor_product_25(std::span<const Interval> a, std::span<const Interval> b) noexcept;
Series24 taylor_product_24_packed(std::uint8_t packed, std::span<const Interval> a, std::span<const Interval> b) noexcept;

// Rows k = 0..23: delta(tau)^k truncated after degree 23.
using PowersTable = std::array<Series24, 24>;

struct PanelSolveScratch {
  MomentMatrixScratch matrix{};
  PowersTable powers{};
};

struct PanelSolveContext {
  const AmplitudePlan* plan = nullptr;
  const PowersTable* powers = nullptr;
  const BernsteinMomentMatrix* matrix = nullptr;

  static std::expected<PanelSolveContext, BernsteinMomentError> prepare(const AmplitudePlan& plan,
                                                                       PanelSolveScratch& scratch) noexcept;
  // Rows 0..7 only (a cell polynomial has degree 7), every entry of them and
  // of the matrix finite, else code 2.
  static std::expected<PanelSolveContext, BernsteinMomentError> prepare_reader(const AmplitudePlan& plan,
                                                                              PanelSolveScratch& scratch) noexcept;
  // Rows 0..count-1 of the powers of the phase deviation, the rest zero.
  static void fill_powers(const AmplitudePlan& plan, PowersTable& rows, std::size_t count) noexcept;
};

struct WaveformCoefficients {
  bool present = false;
  std::array<Interval, 25> q{};
};

}  // namespace corvina::synth
