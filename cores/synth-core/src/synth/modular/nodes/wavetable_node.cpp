/*
 * Produces one wavetable sample per call under one of two laws, and the presence of moment_
 * decides which. The legacy law reads the bank at the stored phase in render_sample and then
 * advances that phase. The moment law goes through render_checked, which refuses early on a
 * missing bank or a failed precondition, then proposes a sample and commits it only on success.
 * Copying a node allocates an independent twin on the control thread. Afterwards copy_from moves
 * the running state between such twins and stops if their banks or laws differ.
 */
#include "synth/modular/nodes/wavetable_node.hpp"

#include <cmath>

#include "sync/fatal.hpp"
#include "synth/modular/runtime/graph_work.hpp"

namespace corvina::synth {

namespace {

// The bank item must exist, but its geometry handle may be empty. The failure byte is then carried
// along, and render_checked reports it for each sample instead of construction failing here. The
// AVX2 support flag is probed once and kept in the budget.
std::unique_ptr<MomentWavetableState> build_moment(const MomentPreparedItems& items, float rate, float start_phase) {
  sync::ensure(items.kernels != nullptr && items.kernels->get() != nullptr, "prepared source reconstruction");
  sync::ensure(items.prefilter != nullptr && items.prefilter->get() != nullptr, "prepared moment prefilter");
  sync::ensure(items.bank != nullptr, "compiled moment bank");
  // The wavetable source always keeps the dense-alignment history.
  auto state = std::make_unique<MomentWavetableState>(MomentWavetableState{
      ReconstructedOscillator::with_tables(*items.kernels, *items.prefilter, true, rate,
                                           static_cast<double>(start_phase)),
      items.bank->geometry.clone(), items.bank->failure, TuningCache32{}, PhaseMixtureBudget{}});
  state->budget.avx2 = __builtin_cpu_supports("avx2") != 0;
  return state;
}

// The decimator and the optional alignment history are owned through unique_ptr, so they are
// duplicated for the twin to run on its own. The bank handle is cloned, and copy_from later
// requires both nodes to point at the same bank.
std::unique_ptr<MomentWavetableState> twin_of(const MomentWavetableState& s) {
  const MomentSourceState& from = s.source;
  MomentSourceState source{from.oscillator, Prefilter{from.prefilter.kernel.clone(), from.prefilter.state},
                           std::make_unique<BoundDecimator>(*from.bound_decimator), from.prefilter_history,
                           from.alignment ? std::make_unique<AlignmentHistory>(*from.alignment) : nullptr};
  return std::make_unique<MomentWavetableState>(
      MomentWavetableState{std::move(source), s.bank.clone(), s.bank_failure, s.cache, s.budget});
}

// The work a failed proposal did before it stopped.
const PhaseMixtureWork& failure_work(const MomentSampleFailure& f) noexcept {
  // Codes up to AccuracyNotMet keep their work in the nested integration record, and higher codes
  // keep it in the failure itself. Reading the other record would give the wrong tally.
  return f.code <= static_cast<std::uint8_t>(PhaseMixtureFailure::AccuracyNotMet) ? f.integration.work : f.work;
}

}  // namespace

WavetableNode WavetableNode::make(PhaseSourceLaw law, const WavetableBankHandle* bank, float rate, float start_phase,
                                  const MomentPreparedItems& moment) {
  sync::ensure(law != PhaseSourceLaw::Reconstructed20, "compiler restricts Reconstructed20 to FM");
  WavetableNode node;
  node.rate_ = rate;
  if (law == PhaseSourceLaw::Moment20) {
    node.moment_ = build_moment(moment, rate, start_phase);
    return node;
  }
  sync::ensure(bank != nullptr && bank->get() != nullptr, "prepared wavetable bank");
  node.bank_ = bank->clone();
  node.phase_ = point_phase::start(start_phase);
  return node;
}

WavetableNode::WavetableNode(const WavetableNode& other)
    : bank_(other.bank_.clone()), phase_(other.phase_), cache_(other.cache_), rate_(other.rate_),
      moment_(other.moment_ ? twin_of(*other.moment_) : nullptr) {}

WavetableNode& WavetableNode::operator=(const WavetableNode& other) {
  // The full copy is built before anything here changes, so a failed allocation leaves this node
  // as it was. The temporary then selects the move assignment, which avoids calling this operator
  // again.
  if (this != &other) *this = WavetableNode(other);
  return *this;
}

double WavetableNode::phase() const noexcept { return moment_ ? moment_->source.oscillator.phase() : phase_; }

float WavetableNode::render_sample(std::span<const float> inputs, std::span<const float> controls) noexcept {
  if (moment_) sync::fatal("internal error: entered unreachable code: Moment20 uses checked graph rendering");
  sync::ensure(inputs.size() >= 5 && controls.size() >= 8,
               "internal error: entered unreachable code: wavetable port index");
  const WavetableBank* bank = bank_.get();
  sync::ensure(bank != nullptr, "prepared wavetable bank");
  const float f = tuning_law::clamped_frequency_hz(cache_, inputs, controls, rate_);
  const double old = phase_;
  // The sample is read at the phase held before this step, so the first one after a restart lands
  // on the start phase. Modulation shifts only the read position and does not accumulate in
  // phase_.
  phase_ = point_phase::step(old, static_cast<double>(f) / static_cast<double>(rate_));
  // The modulator is in radians, the read phase in periods.
  const double read = old + static_cast<double>(controls[7]) * static_cast<double>(inputs[3]) / 6.283185307179586;
  const float position = controls[4] + inputs[4];
  return WavetableBank::read_band_limited(*bank, read, position, f, rate_) * controls[3];
}

void WavetableNode::set_start_phase(double start) noexcept {
  if (!moment_) {
    phase_ = point_phase::start(start);
    return;
  }
  MomentSourceState& s = moment_->source;
  s.oscillator.restart(start);
  // Only the running state is cleared. The prefilter keeps its kernel handle, and the decimator
  // and any alignment history are overwritten inside their existing allocations.
  s.prefilter.state = PrefilterState{};
  s.prefilter_history = PrefilterHistory{};
  *s.bound_decimator = BoundDecimator{};
  if (s.alignment) *s.alignment = AlignmentHistory{};
}

void WavetableNode::copy_from(const WavetableNode& source) noexcept {
  // Twins share their program's bank, so the handle stays; replacing it here
  // could free a bank on the audio thread.
  sync::ensure(bank_.get() == source.bank_.get(), "internal error: entered unreachable code: checkpoint wavetable bank");
  sync::ensure((moment_ != nullptr) == (source.moment_ != nullptr),
               "internal error: entered unreachable code: checkpoint program binds source law");
  phase_ = source.phase_;
  cache_ = source.cache_;
  rate_ = source.rate_;
  if (!moment_) return;
  MomentWavetableState& d = *moment_;
  const MomentWavetableState& s = *source.moment_;
  sync::ensure(d.bank.get() == s.bank.get(), "internal error: entered unreachable code: checkpoint moment bank");
  MomentSourceState::copy_state(d.source, s.source);
  d.cache = s.cache;
  d.bank_failure = s.bank_failure;
  d.budget = s.budget;
}

namespace MomentSource {

MomentOutcome render_checked(WavetableNode& node, std::span<const float> inputs, std::span<const float> controls,
                             CheckedResources& resources) noexcept {
  MomentWavetableState* state = node.moment();
  if (state == nullptr) sync::fatal("internal error: entered unreachable code: checked moment sample of a legacy source");
  sync::ensure(inputs.size() >= 5 && controls.size() >= 8,
               "internal error: entered unreachable code: wavetable port index");
  MomentSourceState& source = state->source;
  const RateBoundGeometry* geometry = state->bank.get();
  // An empty handle means the bank's binding failed at setup. The source is left untouched and an
  // empty work record is added.
  if (geometry == nullptr) {
    add_phase_mixture_work(resources.work, PhaseMixtureWork{});
    resources.bank_failure = state->bank_failure;
    return {kMomentPreparationFailed, 0.0f};
  }

  const float rate = source.oscillator.rate();
  const float frequency = tuning_law::clamped_frequency_hz(state->cache, inputs, controls, rate);
  const MomentSampleControls sample{static_cast<double>(controls[7]) * static_cast<double>(inputs[3]), frequency,
                                    controls[3], controls[4] + inputs[4]};

  // The rate binding first, then the arithmetic environment.
  const double expected = 32.0 * static_cast<double>(rate);
  std::optional<MomentSampleFailure> refused;
  // The geometry must be bound to exactly 32 times the source rate, so 48000 requires 1536000.
  // Multiplying a binary32 rate by 32 is exact in binary64, which makes the direct comparison
  // sound.
  if (geometry->rate != expected) {
    refused = MomentSampleFailure::of(MomentSampleFailure::Code::LookupRateMismatch);
    refused->expected = expected;
    refused->actual = geometry->rate;
  } else {
    refused = moment_preconditions(source, *geometry);
  }
  if (refused) {
    add_phase_mixture_work(resources.work, PhaseMixtureWork{});
    resources.failure = *refused;
    return {refused->code, 0.0f};
  }

  MomentSampleProposal& proposal = resources.proposal;
  // The proposal is written to the shared resources, and every failure returns before commit. Both
  // arms of the result carry their own work count, which is added once.
  MomentSourceState::propose_sample(source, sample, state->budget, *geometry, proposal);
  if (const auto* failed = std::get_if<MomentSampleFailure>(&proposal.result)) {
    add_phase_mixture_work(resources.work, failure_work(*failed));
    resources.failure = *failed;
    return {failed->code, 0.0f};
  }
  const MomentSampleSuccess& success = std::get<MomentSampleSuccess>(proposal.result);
  MomentSourceState::commit(source, success);
  add_phase_mixture_work(resources.work, success.work);
  const float value = static_cast<float>(success.value);
  // A finite binary64 value can still exceed the binary32 range. The commit has already happened,
  // so the next call continues from the following sample.
  if (!std::isfinite(value)) return {kMomentNonFinite, 0.0f};
  return {kMomentRendered, value};
}

}  // namespace MomentSource

}  // namespace corvina::synth
