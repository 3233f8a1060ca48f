/*
 * Produces one output sample in two steps: propose_sample computes everything into a proposal, and
 * commit later installs it in the source. The proposal path advances a copy of the phase history,
 * integrates the moments, prefilters them and optionally delays them, then decimates the values
 * and their enclosures side by side. A failure at a stage replaces the proposal and ends the path
 * before any state is committed. moment_preconditions is a separate check that propose_sample does
 * not make itself, so callers run it first.
 */
#include "synth/phase_reconstruction/source/moment_source.hpp"

#include <cmath>

#include "dsp/numerics/float_environment.hpp"
#include "sync/fatal.hpp"
#include "sync/text.hpp"
#include "synth/phase_reconstruction/integration/affine/reader/moments.hpp"
#include "synth/phase_reconstruction/integration/phase_mixture_integrator.hpp"

namespace corvina::synth {
namespace {

using Code = MomentSampleFailure::Code;

// Assigning the failure destroys the success held in the same result, so references into it dangle
// afterwards. Callers build the failure, including its copy of the work counts, before this call
// and return at once.
void fail(MomentSampleProposal& proposal, MomentSampleFailure failure) noexcept { proposal.result = failure; }

MomentSampleFailure stage_failure(Code code, std::uint8_t stage, std::uint64_t lane,
                                  const PhaseMixtureWork& work) noexcept {
  MomentSampleFailure f = MomentSampleFailure::of(code);
  f.stage = {stage, lane};
  f.work = work;
  return f;
}

// The larger distance between the point value and the enclosure's ends.
double value_radius(double value, double lower, double upper) noexcept {
  // An exact match gives exactly 0, whatever rounding the interval subtraction applies.
  if (value == lower && value == upper) return 0.0;
  // The difference spans value - upper to value - lower. Value 2 in [1, 5] gives [-3, 1] and
  // radius 3; value 6 lies outside, gives [1, 5] and radius 5.
  const dsp::Interval d = dsp::Interval::sub({value, value}, {lower, upper});
  if (d.lo >= 0.0) return d.hi;
  if (d.hi <= 0.0) return -d.lo;
  return d.hi > -d.lo ? d.hi : -d.lo;
}

std::string stage_form(const MomentStageFailure& s) {
  std::string out = "MomentStageFailure { stage: ";
  sync::append_display(out, s.stage);
  out += ", lane: ";
  sync::append_display(out, s.lane);
  out += " }";
  return out;
}

}  // namespace

std::string debug_form(const MomentSampleFailure& f) {
  switch (f.code) {
    case static_cast<std::uint8_t>(Code::UnsupportedArithmetic):
      return "UnsupportedArithmetic";
    case static_cast<std::uint8_t>(Code::LookupRateMismatch): {
      std::string out = "LookupRateMismatch { expected: ";
      sync::append_debug(out, f.expected);
      out += ", actual: ";
      sync::append_debug(out, f.actual);
      return out + " }";
    }
    case static_cast<std::uint8_t>(Code::Prefilter): {
      std::string out = "Prefilter { interval_index: ";
      sync::append_display(out, f.interval_index);
      return out + ", work: " + debug_form(f.work) + " }";
    }
    case static_cast<std::uint8_t>(Code::Return):
      return "Return { failure: " + stage_form(f.stage) + ", work: " + debug_form(f.work) + " }";
    case static_cast<std::uint8_t>(Code::Bounds):
      return "Bounds { failure: " + stage_form(f.stage) + ", work: " + debug_form(f.work) + " }";
    // Integration failures keep their PhaseMixtureFailure number as the code, so they have no case
    // of their own and land here.
    default:
      return "Integration(" + debug_form(f.integration) + ")";
  }
}

MomentSourceState ReconstructedOscillator::with_tables(const KernelTablesHandle& kernels,
                                                       const PrefilterKernelHandle& prefilter, bool alignment,
                                                       float rate, double initial_phase) {
  sync::ensure(prefilter.get() != nullptr, "prepared moment prefilter");
  affine_moment_tables();  // built here, never first on the audio thread
  // The heap blocks are made here, and later samples and copies only assign into them. A null
  // alignment pointer is what switches the delay off from then on; the bound decimator is
  // dereferenced without a test and must exist.
  return MomentSourceState{make(kernels, rate, initial_phase), Prefilter{prefilter.clone(), PrefilterState{}},
                           std::make_unique<BoundDecimator>(), PrefilterHistory{},
                           alignment ? std::make_unique<AlignmentHistory>() : nullptr};
}

// An empty result means the sample may proceed.
std::optional<MomentSampleFailure> moment_preconditions(const MomentSourceState& source,
                                                        const RateBoundGeometry& geometry) noexcept {
  if (!dsp::float_environment_is_pristine()) return MomentSampleFailure::of(Code::UnsupportedArithmetic);
  // The lookup geometry must be built for the sub-sample rate: 48000 gives 1536000. Multiplying by
  // 32 only shifts the exponent, so the exact comparison is sound, and a NaN geometry rate also
  // counts as a mismatch.
  const double expected = 32.0 * static_cast<double>(source.oscillator.rate());
  if (geometry.rate != expected) {
    MomentSampleFailure f = MomentSampleFailure::of(Code::LookupRateMismatch);
    f.expected = expected;
    f.actual = geometry.rate;
    return f;
  }
  return std::nullopt;
}

void MomentSourceState::propose_sample(const MomentSourceState& source, const MomentSampleControls& controls,
                                       const PhaseMixtureBudget& budget, const RateBoundGeometry& geometry,
                                       MomentSampleProposal& proposal) noexcept {
  // A success left from the last sample is reused: every field the success
  // path does not assign is reset here, and the rest are overwritten below,
  // so the large rings and histories are not zero-filled just to be copied.
  MomentSampleSuccess* kept = std::get_if<MomentSampleSuccess>(&proposal.result);
  MomentSampleSuccess& out = kept ? *kept : proposal.result.emplace<MomentSampleSuccess>();
  if (kept) {
    out.alignment_updated = false;
    if (!source.alignment) out.alignment = AlignmentHistory{};
    out.work = PhaseMixtureWork{};
  }
  // The advance works on a copy, so a failed sample leaves the oscillator where it was. The
  // trajectory is built from the advanced history and must follow advance32.
  out.history = source.oscillator.history_block();
  const double increment = ReconstructedOscillator::advance32(out.history, source.oscillator.rate(), controls);
  const PhaseTrajectory trajectory = ReconstructedOscillator::moment_trajectory(out.history, increment);

  const PhaseMixtureOutcome integrated = PhaseMixtureIntegrator::integrate(budget, trajectory, geometry, out.work);
  if (const auto* e = std::get_if<PhaseMixtureIntegrationError>(&integrated)) {
    MomentSampleFailure f;
    f.code = static_cast<std::uint8_t>(e->failure);
    f.integration = *e;
    return fail(proposal, f);
  }
  const SampleMoments& moments = std::get<SampleMoments>(integrated);

  auto filtered = Prefilter::run(source.prefilter, source.prefilter_history, moments.intervals);
  if (!filtered) {
    const SubSampleFailure e = filtered.error();
    // Kind 0 is reported with the index of the interval; other kinds become a bounds failure at
    // the prefilter stage.
    if (e.kind == 0) {
      MomentSampleFailure f = MomentSampleFailure::of(Code::Prefilter);
      f.interval_index = e.index;
      f.work = out.work;
      return fail(proposal, f);
    }
    return fail(proposal, stage_failure(Code::Bounds, kPrefilterStage, e.index, out.work));
  }
  out.prefilter = *filtered;
  const std::array<dsp::Interval, 32>* enclosures = &out.prefilter.enclosures;
  const std::array<double, 32>* values = &out.prefilter.values;

  // Declared outside the branch because the two pointers may refer to it until both decimators
  // have run. Without a delay they keep pointing at the prefilter output.
  AlignedBlock aligned;
  if (source.alignment) {
    auto a = AlignedBlock::align(*source.alignment, out.prefilter.enclosures, out.prefilter.values);
    if (!a) {
      const SubSampleFailure e = a.error();
      return fail(proposal, stage_failure(e.kind == 0 ? Code::Return : Code::Bounds, kAlignmentStage, e.index, out.work));
    }
    aligned = *a;
    out.alignment = aligned.next;
    out.alignment_updated = true;
    enclosures = &aligned.enclosures;
    values = &aligned.values;
  }

  const ReconstructionKernels& kernels = source.oscillator.kernels();
  // The point decimator runs on a copy that commit installs later, while the bound decimator below
  // records its pending change in bound_step.
  out.point = source.oscillator.decimator();
  const DecimationOutcome point = PointDecimator::push32_checked(out.point, kernels, *values);
  if (!point.ok()) return fail(proposal, stage_failure(Code::Return, point.stage, point.index(), out.work));
  out.value = point.value;

  const auto bound = BoundDecimator::propose(*source.bound_decimator, kernels, *enclosures, out.bound_step);
  if (!bound)
    return fail(proposal, stage_failure(Code::Bounds, static_cast<std::uint8_t>(bound.error().stage),
                                        bound.error().lane, out.work));
  out.lower = bound->lo;
  out.upper = bound->hi;

  if (!std::isfinite(out.value) || !std::isfinite(out.lower) || !std::isfinite(out.upper))
    return fail(proposal, stage_failure(Code::Bounds, kConsistencyStage, 0, out.work));
  out.radius = value_radius(out.value, out.lower, out.upper);
  // Finite inputs can still overflow here: 1e308 against a lower end of -1e308 gives an infinite
  // distance.
  if (!std::isfinite(out.radius)) return fail(proposal, stage_failure(Code::Bounds, kConsistencyStage, 0, out.work));
  // Widens the bounds just enough to contain the point value: value 6 with [1, 5] gives [1, 6],
  // and a value inside leaves them unchanged.
  out.hull = {out.value < out.lower ? out.value : out.lower, out.value > out.upper ? out.value : out.upper};
}

// The success must come from a proposal made on this same source with no other commit in between,
// since it holds whole successor states and a decimator step that fit only that starting point.
void MomentSourceState::commit(MomentSourceState& source, const MomentSampleSuccess& s) noexcept {
  source.oscillator.commit_history(s.history);
  source.prefilter.state = s.prefilter.state;
  source.prefilter_history = s.prefilter.history;
  source.oscillator.commit_decimator(s.point);
  BoundDecimator::commit(*source.bound_decimator, s.bound_step);
  if (s.alignment_updated && source.alignment) *source.alignment = s.alignment;
}

// Copies the running state but not the prefilter's kernel, which the destination keeps. Both sides
// must agree on having a delay, otherwise its history would be lost or left stale, so a mismatch
// is fatal before anything is written.
void MomentSourceState::copy_state(MomentSourceState& d, const MomentSourceState& s) noexcept {
  sync::ensure((d.alignment != nullptr) == (s.alignment != nullptr), "checkpoint alignment");
  d.oscillator.copy_state_from(s.oscillator);
  d.prefilter.state = s.prefilter.state;
  d.prefilter_history = s.prefilter_history;
  *d.bound_decimator = *s.bound_decimator;
  // Copies the contents, not the pointer, so the two sources stay independent.
  if (d.alignment) *d.alignment = *s.alignment;
}

}  // namespace corvina::synth
