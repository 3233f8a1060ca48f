/*
 * Renders a phase-modulated table oscillator: per output sample the controls are clamped, the
 * phase advances, a 20-entry history takes the new entry, 32 sub-sample values are evaluated from
 * that history and the decimator folds them into one output. The single-sample calls take this
 * path directly, while the span call runs it in batches over flat arrays. Both work on the same
 * phase, history and decimator state, so they can follow one another on one oscillator. The moment
 * source instead runs the same advance on a PhaseHistoryBlock of its own and commits it later. The
 * first sample after construction or a restart fills the whole history before it is read.
 */
#include "synth/phase_reconstruction/source/reconstructed_oscillator.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"
#include "synth/phase_reconstruction/sine/sine_kernel.hpp"

namespace corvina::synth {

namespace {

// The floor of 8000 keeps the divisor of f / rate well above zero.
float sanitised_rate(float rate) noexcept { return sync::finite_or_clamp(rate, 48000.0f, 8000.0f, 1536000.0f); }

// The phases unwrapped about entry 9 by the steps between them.
inline void unwrap(std::array<double, kTrajectoryPoints>& phase, const double* steps) noexcept {
  // Step i leads from the start of sample i to the start of sample i + 1, so going down it is
  // subtracted. With phase[9] = 0.1 and a step of 0.3, phase[8] becomes -0.2 where the wrapped
  // history held 0.8; interpolating across that wrap would read it as a real jump.
  for (std::size_t i = 9; i-- > 0;) phase[i] = phase[i + 1] - steps[i];
  // Entry 19 is reached with step 18, so the newest entry's own step goes unused here.
  for (std::size_t i = 10; i < kTrajectoryPoints; ++i) phase[i] = phase[i - 1] + steps[i - 1];
}

}  // namespace

// Stores rate and phase unchecked; make clamps and wraps them first.
ReconstructedOscillator::ReconstructedOscillator(KernelTablesHandle kernels, KernelTablesHandle decimator_kernels,
                                                 float rate, double phase)
    : kernels_(std::move(kernels)),
      decimator_kernels_(std::move(decimator_kernels)),
      decimator_(std::make_unique<PointDecimator>()),
      phase_(phase),
      rate_(rate) {}

// Dereferences the other's decimator, so a moved-from oscillator, whose pointer is null, must not
// be copied.
ReconstructedOscillator::ReconstructedOscillator(const ReconstructedOscillator& other)
    : kernels_(other.kernels_.clone()),
      decimator_kernels_(other.decimator_kernels_.clone()),
      decimator_(std::make_unique<PointDecimator>(*other.decimator_)),
      phase_(other.phase_),
      history_(other.history_),
      primed_(other.primed_),
      rate_(other.rate_) {}

// The copy is complete before it is moved in, so an allocation that throws leaves this oscillator
// as it was.
ReconstructedOscillator& ReconstructedOscillator::operator=(const ReconstructedOscillator& other) {
  if (this != &other) *this = ReconstructedOscillator(other);
  return *this;
}

ReconstructedOscillator ReconstructedOscillator::make(const KernelTablesHandle& kernels, float rate,
                                                      double initial_phase) {
  sync::ensure(kernels.get() != nullptr, "prepared reconstructed phase source plan");
  const double phase = std::isfinite(initial_phase) ? wrap_unit(initial_phase) : 0.0;
  return ReconstructedOscillator(kernels.clone(), kernels.clone(), sanitised_rate(rate), phase);
}

// Clearing the primed flag makes the next sample rebuild all 20 entries from its own controls, so
// nothing from before the restart enters its interpolation. The decimator is reset in place, and
// the rate and kernels stay.
void ReconstructedOscillator::restart(double phase) noexcept {
  phase_ = std::isfinite(phase) ? wrap_unit(phase) : 0.0;
  history_ = {};
  primed_ = false;
  *decimator_ = PointDecimator{};
}

void ReconstructedOscillator::copy_state_from(const ReconstructedOscillator& source) noexcept {
  // The kernels are compared by address, so equal tables held in two records still fail.
  sync::ensure(kernels_.get() == source.kernels_.get(),
               "internal error: entered unreachable code: checkpoint reconstruction kernels");
  *decimator_ = *source.decimator_;
  history_ = source.history_;
  phase_ = source.phase_;
  primed_ = source.primed_;
  // The rate travels with the state, so the destination takes the source's rate even if it was
  // built with another.
  rate_ = source.rate_;
}

double ReconstructedOscillator::render_sample(const FmSampleControls& c) noexcept {
  const double rate = static_cast<double>(rate_);
  const double limit = 0.45 * rate;
  // Negative frequencies are kept and run the phase backwards; the limit holds a step to about
  // 0.45 turns either way.
  const double f = sync::finite_or_clamp(c.frequency_hz, 440.0, -limit, limit);
  return render_from(f, f / rate, c.phase_modulation, c.amplitude, c.table_position);
}

double ReconstructedOscillator::render_sample32(const MomentSampleControls& c) noexcept {
  // The limit is taken in binary32 and only the quotient in binary64. The span and moment paths
  // repeat these expressions exactly, so equal controls give equal increments in all of them.
  const float limit = 0.45f * rate_;
  const double f = static_cast<double>(sync::finite_or_clamp(c.frequency_hz, 440.0f, -limit, limit));
  return render_from(f, f / static_cast<double>(rate_), c.phase_modulation, static_cast<double>(c.amplitude),
                     static_cast<double>(c.table_position));
}

void ReconstructedOscillator::render_span32(const MomentSampleControls* controls, std::size_t count,
                                           double* out) noexcept {
  // The sub-samples of a batch first, then its decimation in one pass.
  std::array<sine_kernel::Block32, kSpanBatch> values;
  const float limit = 0.45f * rate_;
  const double rate = static_cast<double>(rate_);
  // A count of 70 runs as batches of 32, 32 and 6.
  for (std::size_t t = 0; t < count; t += kSpanBatch) {
    const std::size_t n = std::min(kSpanBatch, count - t);
    std::size_t i = 0;
    // The batch path needs 20 real entries to start from, so an unprimed source renders one sample
    // singly. That sets the flag, hence this happens in the first batch at most.
    if (!primed_) {
      // The first sample primes the history.
      const MomentSampleControls& c = controls[t];
      const double f = static_cast<double>(sync::finite_or_clamp(c.frequency_hz, 440.0f, -limit, limit));
      sub_samples(f, f / rate, c.phase_modulation, static_cast<double>(c.amplitude),
                  static_cast<double>(c.table_position), values[0]);
      i = 1;
    }
    // After a priming sample that was alone in its batch, n - i is 0 and the call just copies the
    // history out and back.
    primed_sub_samples(controls + t + i, n - i, values.data() + i);
    PointDecimator::push32_span(*decimator_, *decimator_kernels_.get(), values.data(), n, out + t);
  }
}

// Works on the caller's block alone and uses the rate as given. The returned increment is what
// moment_trajectory compares the history with.
double ReconstructedOscillator::advance32(PhaseHistoryBlock& block, float rate, const MomentSampleControls& c) noexcept {
  const float limit = 0.45f * rate;
  const double f = static_cast<double>(sync::finite_or_clamp(c.frequency_hz, 440.0f, -limit, limit));
  const double increment = f / static_cast<double>(rate);
  push(block, f, increment, c.phase_modulation, static_cast<double>(c.amplitude), static_cast<double>(c.table_position));
  return increment;
}

void ReconstructedOscillator::push(PhaseHistoryBlock& block, double frequency, double increment,
                                   double phase_modulation, double amplitude, double table_position) noexcept {
  store(block.history, block.primed,
        advance(block.phase, frequency, increment, phase_modulation, amplitude, table_position));
}

PhaseHistoryEntry ReconstructedOscillator::advance(double& phase, double frequency, double increment,
                                                   double phase_modulation, double amplitude,
                                                   double table_position) noexcept {
  // Phase advance: the common cases without a division.
  const double start = phase;
  // From a start in [0, 1), a step of at most about 0.45 lands between -0.45 and 1.45, which the
  // first three cases cover: 0.9 + 0.2 gives 1.1 and stores about 0.1, 0.1 - 0.3 gives -0.2 and
  // stores about 0.8.
  const double p = start + increment;
  if (p >= 0.0 && p < 1.0)
    phase = p;
  else if (p >= 1.0 && p < 2.0)
    phase = p - 1.0;
  else if (p > -1.0 && p < 0.0)
    phase = p + 1.0;
  else
    phase = wrap_unit(p);
  // The entry keeps the phase from before the advance, while the caller's phase already holds the
  // next sample's start. Unwrapping relies on this pairing of start and increment. Frequency and
  // increment pass through unclamped, since the callers have limited them.
  return {sync::finite_or_clamp(phase_modulation, 0.0, -6.4e7, 6.4e7), sync::finite_or_clamp(amplitude, 1.0, 0.0, 4.0),
          sync::finite_or_clamp(table_position, 0.0, 0.0, 1.0), frequency, start, increment};
}

void ReconstructedOscillator::store(std::array<PhaseHistoryEntry, kTrajectoryPoints>& history, bool& primed,
                                    const PhaseHistoryEntry& entry) noexcept {
  if (primed) {
    // Ascending order matters: each slot is read before it is overwritten. The oldest entry drops
    // out and the newest sits at index 19.
    for (std::size_t k = 0; k + 1 < kTrajectoryPoints; ++k) history[k] = history[k + 1];
    history[kTrajectoryPoints - 1] = entry;
  } else {
    // As if the source had run at this frequency for the 19 samples before.
    for (std::size_t k = 0; k < kTrajectoryPoints; ++k) {
      // Only the start phase differs between the primed entries. With start 0.1 and increment
      // 0.25, entry 19 keeps 0.1, entry 18 gets 0.85 and entry 17 gets 0.6.
      history[k] = entry;
      history[k].start_phase = wrap_unit(-static_cast<double>(19 - k) * entry.increment + entry.start_phase);
    }
    primed = true;
  }
}

PhaseTrajectory ReconstructedOscillator::moment_trajectory(const PhaseHistoryBlock& block, double increment) noexcept {
  const auto& h = block.history;
  PhaseTrajectory t;
  bool uniform = true;
  // The comparison is exact, so one differing step among the 20 makes the trajectory non-uniform.
  for (const PhaseHistoryEntry& e : h) uniform = uniform && e.increment == increment;
  t.uniform = uniform ? 1 : 0;
  t.increment = increment;
  for (std::size_t i = 0; i < kTrajectoryPoints; ++i)
    t.entries[i] = {h[i].start_phase, h[i].phase_modulation, h[i].amplitude, h[i].table_position, h[i].frequency_hz};
  // Only entry 9 keeps its stored phase. Unlike the rendering path, this form unwraps even when
  // the pitch is steady.
  for (std::size_t i = 9; i-- > 0;) t.entries[i].phase = t.entries[i + 1].phase - h[i].increment;
  for (std::size_t i = 10; i < kTrajectoryPoints; ++i) t.entries[i].phase = t.entries[i - 1].phase + h[i - 1].increment;
  return t;
}

double ReconstructedOscillator::render_from(double frequency, double increment, double phase_modulation,
                                            double amplitude, double table_position) noexcept {
  sine_kernel::Block32 values;
  sub_samples(frequency, increment, phase_modulation, amplitude, table_position, values);
  return PointDecimator::push32(*decimator_, *decimator_kernels_.get(), values);
}

void ReconstructedOscillator::sub_samples(double frequency, double increment, double phase_modulation,
                                          double amplitude, double table_position,
                                          sine_kernel::Block32& values) noexcept {
  const PhaseHistoryEntry entry = advance(phase_, frequency, increment, phase_modulation, amplitude, table_position);
  // A primed history is read before it shifts: entries 1..19 where they were
  // stored samples ago and the new entry from registers, since loads of the
  // shifted copy would wait on its stores.
  const bool shift = primed_;
  // Priming has to come first here, as there are no older entries to read yet; the window is then
  // the stored history itself.
  if (!shift) store(history_, primed_, entry);
  const PhaseHistoryEntry* older = history_.data() + (shift ? 1 : 0);
  const PhaseHistoryEntry& newest = shift ? entry : history_[kTrajectoryPoints - 1];

  // Point-form trajectory, unwrapped about entry 9 unless the pitch is steady.
  bool uniform = true;
  PointChannels points;
  std::array<double, kTrajectoryPoints> steps;
  for (std::size_t i = 0; i < kTrajectoryPoints; ++i) {
    // When primed, i = 0 reads history entry 1, i = 18 reads entry 19 and i = 19 takes the new
    // entry, which is the window as it stands after the shift.
    const PhaseHistoryEntry& e = i + 1 < kTrajectoryPoints ? older[i] : newest;
    uniform &= e.increment == increment;
    steps[i] = e.increment;
    points.phase[i] = e.start_phase;
    points.phase_modulation[i] = e.phase_modulation;
    points.amplitude[i] = e.amplitude;
  }
  // The points are copies by now, so the shift can no longer disturb them.
  if (shift) store(history_, primed_, entry);
  from_points(points, steps.data(), uniform, increment, values);
}

void ReconstructedOscillator::from_points(PointChannels& points, const double* steps, bool uniform, double increment,
                                          sine_kernel::Block32& values) const noexcept {
  if (!uniform) unwrap(points.phase, steps);
  const ReconstructionKernels& kernels = *kernels_.get();
  SubSampleChannels channels;
  subsample::evaluate_channels(kernels.interpolation, points, uniform, increment, channels);
  sine_kernel::evaluate_channels(kernels, channels, values);
}

void ReconstructedOscillator::primed_sub_samples(const MomentSampleControls* controls, std::size_t n,
                                                 sine_kernel::Block32* values) noexcept {
  // The history as one run per field, its 20 entries and then each new one,
  // so that sample i reads entries i + 1 .. i + 20 where they were written
  // instead of the history shifting every sample; the last 20 are stored
  // back.
  constexpr std::size_t kRun = kTrajectoryPoints + kSpanBatch;
  // Left uninitialised: only entries 0 to 19 + n are written, and no window reads past them.
  // Frequency and position are carried just to be stored back.
  std::array<double, kRun> start, modulation, amplitude, step, frequency, position;
  const auto keep = [&](std::size_t c, const PhaseHistoryEntry& e) {
    start[c] = e.start_phase;
    modulation[c] = e.phase_modulation;
    amplitude[c] = e.amplitude;
    step[c] = e.increment;
    frequency[c] = e.frequency_hz;
    position[c] = e.table_position;
  };
  for (std::size_t c = 0; c < kTrajectoryPoints; ++c) keep(c, history_[c]);
  // How many entries up to the newest hold its increment: the window is
  // uniform once 20 do (increments are finite, so == chains).
  std::size_t same = 1;
  while (same < kTrajectoryPoints && step[kTrajectoryPoints - 1 - same] == step[kTrajectoryPoints - 1]) ++same;
  const float limit = 0.45f * rate_;
  const double rate = static_cast<double>(rate_);
  // The phase and history advance first, then the sub-samples over the
  // finished runs: their loads then never wait on the run's fresh stores.
  std::array<double, kSpanBatch> increments;
  std::array<bool, kSpanBatch> uniform;
  for (std::size_t i = 0; i < n; ++i) {
    const MomentSampleControls& c = controls[i];
    const double f = static_cast<double>(sync::finite_or_clamp(c.frequency_hz, 440.0f, -limit, limit));
    const double increment = f / rate;
    keep(kTrajectoryPoints + i, advance(phase_, f, increment, c.phase_modulation, static_cast<double>(c.amplitude),
                                        static_cast<double>(c.table_position)));
    const std::size_t newest = kTrajectoryPoints + i;
    // A changed step restarts the count at 1, so a pitch change at sample 0 of the batch makes the
    // window uniform again at sample 19, if the new pitch holds.
    same = step[newest] == step[newest - 1] ? same + 1 : 1;
    uniform[i] = same >= kTrajectoryPoints;
    increments[i] = increment;
  }
  // Two samples' channels, then their sines together.
  constexpr std::size_t kBytes = kTrajectoryPoints * sizeof(double);
  const ReconstructionKernels& kernels = *kernels_.get();
  for (std::size_t i = 0; i < n; i += 2) {
    // An odd n leaves a last group of one.
    const std::size_t m = std::min<std::size_t>(2, n - i);
    std::array<SubSampleChannels, 2> channels;
    for (std::size_t j = 0; j < m; ++j) {
      // Read in place; only an unsteady pitch's phases are copied, to be
      // unwrapped.
      const std::size_t from = i + j + 1;
      std::array<double, kTrajectoryPoints> unwrapped;
      const double* phase = start.data() + from;
      if (!uniform[i + j]) {
        // Neighbouring windows overlap in the run and its end becomes the history, so unwrapping
        // in place would spoil both. Each copy is anchored at its own entry 9, which for sample 0
        // is run entry 10.
        std::memcpy(unwrapped.data(), phase, kBytes);
        unwrap(unwrapped, step.data() + from);
        phase = unwrapped.data();
      }
      subsample::evaluate_channels(kernels.interpolation, {phase, modulation.data() + from, amplitude.data() + from},
                                   uniform[i + j], increments[i + j], channels[j]);
    }
    sine_kernel::evaluate_channels_span(kernels, channels.data(), m, values + i);
  }
  // For n = 3 this keeps run entries 3 to 22, so old entries survive when n is below 20. The phase
  // was already advanced in the loop above.
  for (std::size_t k = 0; k < kTrajectoryPoints; ++k) {
    const std::size_t c = n + k;
    history_[k] = {modulation[c], amplitude[c], position[c], frequency[c], start[c], step[c]};
  }
}

}  // namespace corvina::synth
