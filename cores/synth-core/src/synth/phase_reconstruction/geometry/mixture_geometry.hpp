#pragma once
// A wavetable's mixture geometry (levels of frames, their bounds and cells),
// its binding to a node rate, and the queries the certified integrators make
// of the bound geometry: which (level, frame) terms a position and frequency
// select with which weights, how far the mixed value can move, and a frame's
// cells. Built and bound on the control side; read-only on the audio thread.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "dsp/interval/interval.hpp"
#include "dsp/memory/resources.hpp"
#include "dsp/memory/shared.hpp"
#include "dsp/periodic/cell_polynomial.hpp"
#include "dsp/periodic/frames/grid.hpp"
#include "dsp/periodic/moment_tree/tree.hpp"
#include "synth/phase_reconstruction/integration/affine/frame_record.hpp"

namespace corvina::synth {

using dsp::Interval;

enum class ReconstructionSetupError : std::uint8_t {
  InvalidRate = 0,
  UnsupportedArithmetic = 1,
  HarmonicPreparation = 2,
  TaylorPreparation = 3,
  ReaderPreparation = 4,
  NonfiniteBounds = 5,
};

// One frame's cells: a reference and their power-of-two count; cell j
// covers the phase [j / count, (j + 1) / count) of the period.
struct MixtureFrameEntry {
  const dsp::CellPolynomial* cells = nullptr;
  std::uint64_t cell_count = 0;
  const dsp::MomentTree* moment_tree = nullptr;  // optional
};

// What a built geometry's spans and references point into; owned by the
// builder's result and shared by every copy of the geometry.
struct MixtureGeometryStore;

struct MixtureLevel {
  std::vector<FrameRecord> frames;
  std::uint64_t frame_count = 0;
  std::uint64_t harmonics = 0;
};

struct MixtureGeometry;
struct RateBoundGeometry;
struct GeometryLocation;

struct MixtureGeometryRequest {
  std::shared_ptr<const MixtureGeometry> geometry;
  double rate = 0.0;
  std::uint64_t level_count = 0;
  std::uint64_t binding_bytes = 0;
};

// The reservation the host took for the binding vector; an unaccounted one
// when there is no budget.
struct MixtureGeometryLease {
  dsp::SynthesisReservation reservation;
};

struct RateBinding {
  std::uint64_t harmonics = 0;
  double band_start = 0.0;
  double band_width = 0.0;
  double level_step_bound = 0.0;
};

// A weight offset + slope * control; the tag names the control.
struct AffineWeight {
  Interval slope{};
  Interval offset{};
  std::uint8_t tag = 0;

  static AffineWeight complement(const AffineWeight& w) noexcept;
};

struct GeometryTerm {
  std::uint64_t level = 0;
  std::uint64_t frame = 0;
  AffineWeight frame_weight{};
  AffineWeight level_weight{};
};

// Tags of the weights locate gives: the frame weight follows the table
// position, the level weight the frequency.
inline constexpr std::uint8_t kPositionWeightTag = 0;
inline constexpr std::uint8_t kFrequencyWeightTag = 1;

struct GeometryLocation {
  Interval frequency_magnitude{};
  std::uint64_t term_count = 0;
  std::uint64_t selected_level = 0;
  const RateBoundGeometry* geometry = nullptr;
  std::array<GeometryTerm, 4> terms{};
  std::uint8_t position_mode = 0;   // 1 point, 0 interval
  std::uint8_t frequency_mode = 0;  // 1 point, 0 interval, 2 failed
};

struct VariationBound {
  bool available = false;
  double bound = 0.0;
};

struct MixtureGeometry {
  std::vector<std::vector<MixtureFrameEntry>> frame_store;  // one row per level
  std::vector<MixtureLevel> levels;
  std::vector<double> step_bounds;
  // The enclosure reads: one frame grid per level, and per level one range
  // per frame that holds the frame's values over the whole period.
  std::vector<dsp::FrameGrid> frame_grids;
  std::vector<std::vector<Interval>> fallback_ranges;
  double carrier_scale = 0.0;
  double phase_slope_bound = 0.0;
  double frame_step_bound = 0.0;
  double base_bound = 0.0;
  double reader_base_bound = 0.0;
  std::shared_ptr<const MixtureGeometryStore> store;

  // Control side only.
  static std::expected<RateBoundGeometry, ReconstructionSetupError> bind_rate(const MixtureGeometryRequest& request,
                                                                              MixtureGeometryLease lease);
  static GeometryLocation locate(const RateBoundGeometry& bound, bool position_is_point, bool frequency_is_point,
                                 Interval position, Interval frequency, Interval frequency_range, double position_point,
                                 double frequency_point) noexcept;
  // a, b, c: the largest deviations of phase, table position and frequency.
  static VariationBound variation_bound(const RateBoundGeometry& bound, const GeometryLocation& location, double a,
                                        double b, double c) noexcept;
  static const MixtureFrameEntry* frame_view(const RateBoundGeometry& bound, std::uint64_t level,
                                             std::uint64_t frame) noexcept;
};

struct RateBoundGeometry {
  std::shared_ptr<const MixtureGeometry> geometry;
  std::vector<RateBinding> bindings;
  double rate = 0.0;
  double band_limit = 0.0;
  MixtureGeometryLease lease;
};

// A wavetable template's geometry bound to the internal rate, as the host
// shares it with every node that reads the template.
using TemplateBacking = dsp::SharedBacking<RateBoundGeometry>;

namespace mixture_geometry {
std::vector<RateBinding> collect_rate_bindings(std::uint64_t level_count, const MixtureGeometry& geometry,
                                               double band_limit);
// Why a geometry's derived fields disagree with its frames' harmonics (a
// constant term, bounds or Taylor data below or beside what the harmonics
// give, cells or fallback ranges away from the waveform), or none. Control
// side; binding refuses such a geometry.
std::optional<ReconstructionSetupError> disagreement(const MixtureGeometry& geometry) noexcept;
}  // namespace mixture_geometry

namespace interval_ops {
// [-hi, -lo] of a valid interval (finite-free check: lo <= hi).
Interval negate_valid(double lo, double hi) noexcept;
}  // namespace interval_ops

}  // namespace corvina::synth
