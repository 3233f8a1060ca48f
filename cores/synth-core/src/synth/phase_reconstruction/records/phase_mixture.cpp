/*
 * Turns the failure codes, return stages and work counters of phase mixture integration into text,
 * and gives indexed access to the counters. The enum values and counter indices are used directly
 * as positions in constant name tables, after a bounds check that is fatal when it fails. The
 * debug_form overloads build on these lookups, and the one for an integration error nests the full
 * counter dump.
 */
#include "synth/phase_reconstruction/records/phase_mixture.hpp"

#include "sync/fatal.hpp"
#include "sync/text.hpp"

namespace corvina::synth {

namespace {

// Indexed by the enum's value, so the order must follow the enumerators. A name too many doesn't
// compile, but one too few leaves an empty name at the end without any error.
constexpr std::array<std::string_view, kPhaseMixtureFailureCount> kFailureNames = {
    "InvalidInterval", "InvalidTrajectory", "NonfiniteEnclosure", "WorkBudgetExceeded", "ComponentBudgetExceeded",
    "BoundaryBudgetExceeded", "DepthLimit", "PrecisionFloor", "AccuracyNotMet"};

constexpr std::array<std::string_view, 6> kStageNames = {"Input",     "Halfband1", "Halfband2",
                                                         "Halfband3", "Halfband4", "FinalReturn"};

// Entry i must name the member that counter(i) reads. The two lists are kept in step by hand, and
// a swap in only one of them would label values wrongly while still compiling.
constexpr std::array<std::string_view, PhaseMixtureWork::kCounters> kCounterNames = {
    "candidate_panels", "stable_panels", "boundary_panels", "component_attempts", "taylor_preparation_failures",
    "taylor_preflight_refinements", "taylor_completion_attempts", "taylor_completion_failures", "reader_hull_calls",
    "boundary_admitted_panels", "zero_components", "affine_attempts", "affine_component_attempts",
    "affine_admitted_intervals", "affine_harmonics", "affine_series_terms", "reader_affine_attempts",
    "reader_cell_pieces", "reader_cell_boundaries", "reader_affine_admitted_intervals", "reader_polynomial_attempts",
    "reader_polynomial_component_evaluations", "reader_polynomial_radius_evaluations",
    "reader_polynomial_admitted_panels", "reader_polynomial_fallbacks", "derivative_anchor_builds",
    "derivative_anchor_shifts", "derivative_anchor_completion_attempts", "derivative_anchor_fallbacks",
    "reader_moment_blocks", "reader_moment_cells", "reader_moment_fallbacks"};

}  // namespace

std::string_view debug_name(PhaseMixtureFailure failure) noexcept {
  // The cast makes a negative code a huge index, so the single upper bound check below covers both
  // ends.
  const auto i = static_cast<std::size_t>(failure);
  sync::ensure(i < kFailureNames.size(), "internal error: entered unreachable code: phase mixture failure code");
  return kFailureNames[i];
}

std::string_view debug_name(PhaseReturnStage stage) noexcept {
  const auto i = static_cast<std::size_t>(stage);
  sync::ensure(i < kStageNames.size(), "internal error: entered unreachable code: phase return stage code");
  return kStageNames[i];
}

// Reads counter i in the order of kCounterNames, so that callers can loop over 0..kCounters - 1
// without knowing the members.
std::uint64_t PhaseMixtureWork::counter(std::size_t i) const noexcept {
  // Member pointers, so that the table is built once and not on every call
  // (voices read all counters after every sample).
  using W = PhaseMixtureWork;
  // Slot 10 is a null placeholder that keeps later indices aligned with the names; zero_components
  // is read directly instead.
  static constexpr std::uint32_t W::* narrow[] = {
      &W::candidate_panels, &W::stable_panels, &W::boundary_panels, &W::component_attempts,
      &W::taylor_preparation_failures, &W::taylor_preflight_refinements, &W::taylor_completion_attempts,
      &W::taylor_completion_failures, &W::reader_hull_calls, &W::boundary_admitted_panels, nullptr,
      &W::affine_attempts, &W::affine_component_attempts, &W::affine_admitted_intervals, &W::affine_harmonics,
      &W::affine_series_terms, &W::reader_affine_attempts, &W::reader_cell_pieces, &W::reader_cell_boundaries,
      &W::reader_affine_admitted_intervals, &W::reader_polynomial_attempts,
      &W::reader_polynomial_component_evaluations, &W::reader_polynomial_radius_evaluations,
      &W::reader_polynomial_admitted_panels, &W::reader_polynomial_fallbacks, &W::derivative_anchor_builds,
      &W::derivative_anchor_shifts, &W::derivative_anchor_completion_attempts, &W::derivative_anchor_fallbacks,
      &W::reader_moment_blocks, &W::reader_moment_cells, &W::reader_moment_fallbacks};
  // Catches a counter added to or dropped from the list, but not a changed order.
  static_assert(std::size(narrow) == kCounters);
  sync::ensure(i < kCounters, "internal error: entered unreachable code: phase mixture work counter");
  // The test for 10 must come first, as going through the null member pointer would be undefined.
  // If zero_components moves in the list, this number has to move with it.
  return i == 10 ? zero_components : this->*narrow[i];
}

// The view points at a string literal, so it stays valid for the whole run.
std::string_view PhaseMixtureWork::counter_name(std::size_t i) noexcept {
  sync::ensure(i < kCounters, "internal error: entered unreachable code: phase mixture work counter");
  return kCounterNames[i];
}

// One line with all counters, zeros included, as "name: value" pairs in index order.
std::string debug_form(const PhaseMixtureWork& work) {
  std::string out = "PhaseMixtureWork { ";
  for (std::size_t i = 0; i < PhaseMixtureWork::kCounters; ++i) {
    // The separator goes before every entry but the first, so none trails at the end.
    if (i) out += ", ";
    out += kCounterNames[i];
    out += ": ";
    sync::append_display(out, work.counter(i));
  }
  out += " }";
  return out;
}

// The two interval ends go through append_debug, while the index and the counters use
// append_display.
std::string debug_form(const PhaseMixtureIntegrationError& error) {
  std::string out = "PhaseMixtureIntegrationError { failure: ";
  out += debug_name(error.failure);
  out += ", interval_index: ";
  sync::append_display(out, error.interval_index);
  out += ", begin: ";
  sync::append_debug(out, error.begin);
  out += ", end: ";
  sync::append_debug(out, error.end);
  out += ", work: ";
  out += debug_form(error.work);
  out += " }";
  return out;
}

// Tuple form without a field name: a value of 5 gives InternalPhaseTicks(5).
std::string debug_form(const InternalPhaseTicks& ticks) {
  return "InternalPhaseTicks(" + sync::display(ticks.value) + ")";
}

// Stage code 1 with lane 3 gives "PhaseReturnFailure { stage: Halfband1, lane: 3 }". A stage code
// out of range is fatal in debug_name, so no partial text is returned.
std::string debug_form(const PhaseReturnFailure& failure) {
  std::string out = "PhaseReturnFailure { stage: ";
  out += debug_name(failure.stage);
  out += ", lane: ";
  sync::append_display(out, failure.lane);
  out += " }";
  return out;
}

}  // namespace corvina::synth
