/*
 * Passive records that carry one sample's integration from its limits to its result. A
 * PhaseMixtureBudget goes in, and a PhaseMixtureOutcome comes back holding either the moments of
 * 32 sub-intervals or an error that names the interval and keeps the work counted so far. The
 * return path has its own failure record, which names a stage and a lane. The numeric values of
 * the enums and the order of the counters are part of the contract, since other code casts or
 * indexes them.
 */
#pragma once
// The records shared by the certified integration of a moment (wavetable)
// phase source and its checked return path: the budget, the failure kinds and
// error, the 32 work counters, the per-sub-interval and per-sample results.
// Their debug texts are what diagnostics print.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "dsp/interval/interval.hpp"

namespace corvina::synth {

// The limits are independent fields, so raising one does not raise another. By default the
// component budget is five times the panel budget, 5 x 16384 = 81920, and that ratio has to be
// kept by hand.
struct PhaseMixtureBudget {
  double accuracy_target = 3.75e-7;
  double boundary_fraction = 0.25;
  std::uint32_t candidate_panel_budget = 16384;
  std::uint32_t component_budget = 81920;
  std::uint32_t boundary_panel_limit = 64;
  std::uint8_t maximum_depth = 32;
  bool avx2 = false;  // passed apart from the six limits above
};

// propose_sample casts these values straight into MomentSampleFailure's code, so they share one
// number space with that type's own codes. A new enumerator must not take a number already used
// there, or the debug text would pick the wrong case.
enum class PhaseMixtureFailure : std::uint8_t {
  InvalidInterval = 0,
  InvalidTrajectory = 1,
  NonfiniteEnclosure = 2,
  WorkBudgetExceeded = 3,
  ComponentBudgetExceeded = 4,
  BoundaryBudgetExceeded = 5,
  DepthLimit = 6,
  PrecisionFloor = 7,
  AccuracyNotMet = 8,
};
// Equals the last enumerator plus one (8 + 1) and must grow with the enum.
inline constexpr std::size_t kPhaseMixtureFailureCount = 9;
std::string_view debug_name(PhaseMixtureFailure failure) noexcept;

struct PhaseMixtureWork {
  std::uint32_t candidate_panels = 0;
  std::uint32_t stable_panels = 0;
  std::uint32_t boundary_panels = 0;
  std::uint32_t component_attempts = 0;
  std::uint32_t taylor_preparation_failures = 0;
  std::uint32_t taylor_preflight_refinements = 0;
  std::uint32_t taylor_completion_attempts = 0;
  std::uint32_t taylor_completion_failures = 0;
  std::uint32_t reader_hull_calls = 0;
  std::uint32_t boundary_admitted_panels = 0;
  // The one 64-bit counter; the others are 32-bit and are widened when read through counter().
  std::uint64_t zero_components = 0;
  std::uint32_t affine_attempts = 0;
  std::uint32_t affine_component_attempts = 0;
  std::uint32_t affine_admitted_intervals = 0;
  std::uint32_t affine_harmonics = 0;
  std::uint32_t affine_series_terms = 0;
  std::uint32_t reader_affine_attempts = 0;
  std::uint32_t reader_cell_pieces = 0;
  std::uint32_t reader_cell_boundaries = 0;
  std::uint32_t reader_affine_admitted_intervals = 0;
  std::uint32_t reader_polynomial_attempts = 0;
  std::uint32_t reader_polynomial_component_evaluations = 0;
  std::uint32_t reader_polynomial_radius_evaluations = 0;
  std::uint32_t reader_polynomial_admitted_panels = 0;
  std::uint32_t reader_polynomial_fallbacks = 0;
  std::uint32_t derivative_anchor_builds = 0;
  std::uint32_t derivative_anchor_shifts = 0;
  std::uint32_t derivative_anchor_completion_attempts = 0;
  std::uint32_t derivative_anchor_fallbacks = 0;
  std::uint32_t reader_moment_blocks = 0;
  std::uint32_t reader_moment_cells = 0;
  std::uint32_t reader_moment_fallbacks = 0;

  // Must match the number of fields above, because counter() and counter_name() address them by
  // position.
  static constexpr std::size_t kCounters = 32;
  // Counter i in declaration order, widened (the voice's GraphWork adds these).
  std::uint64_t counter(std::size_t i) const noexcept;
  static std::string_view counter_name(std::size_t i) noexcept;
  friend bool operator==(const PhaseMixtureWork&, const PhaseMixtureWork&) = default;
};

struct PhaseMixtureIntegrationError {
  PhaseMixtureFailure failure = PhaseMixtureFailure::InvalidInterval;
  std::uint64_t interval_index = 0;
  double begin = 0.0;
  double end = 1.0;
  // On an integration failure propose_sample copies this whole error and leaves its own work field
  // at zero, so the counts reach the debug text through here.
  PhaseMixtureWork work;
};

struct SubIntervalMoments {
  std::array<dsp::Interval, 8> enclosures{};
  std::array<double, 8> midpoints{};
  std::array<double, 8> radii{};
  std::uint32_t candidate_panels = 0;
};

// Entry i belongs to sub-interval i of the sample, and the prefilter takes the array in that
// order.
struct SampleMoments {
  std::array<SubIntervalMoments, 32> intervals{};
  std::uint32_t candidate_panels = 0;
};

using PhaseMixtureOutcome = std::variant<SampleMoments, PhaseMixtureIntegrationError>;

struct InternalPhaseTicks {
  std::uint32_t value = 0;
};

enum class PhaseReturnStage : std::uint8_t {
  Input = 0,
  Halfband1 = 1,
  Halfband2 = 2,
  Halfband3 = 3,
  Halfband4 = 4,
  FinalReturn = 5,
};
std::string_view debug_name(PhaseReturnStage stage) noexcept;

struct PhaseReturnFailure {
  PhaseReturnStage stage = PhaseReturnStage::Input;
  std::uint64_t lane = 0;
  friend bool operator==(const PhaseReturnFailure&, const PhaseReturnFailure&) = default;
};

// Debug forms: "Name { field: value, ... }", floats with a decimal point.
std::string debug_form(const PhaseMixtureWork& work);
std::string debug_form(const PhaseMixtureIntegrationError& error);
std::string debug_form(const InternalPhaseTicks& ticks);
std::string debug_form(const PhaseReturnFailure& failure);

}  // namespace corvina::synth
