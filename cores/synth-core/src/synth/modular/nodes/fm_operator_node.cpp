/*
 * Renders a sine whose argument is an accumulated phase in cycles, times two pi, plus a modulation
 * index times a modulator signal. The binary32 node has a per-sample and a span form, and the
 * binary64 node a per-sample form. In both, a non-null `reconstructed_` hands rendering to that
 * oscillator; otherwise the node steps its own `phase_`. `make` settles this choice, and
 * rendering, restarting and copying then branch on the same pointer. Frequency comes from the
 * tuning law through a cache, so a render call changes both phase and cache.
 */
#include "synth/modular/nodes/fm_operator_node.hpp"

#include <array>
#include <cmath>

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"
#include "synth/modular/nodes/rounded_sine.hpp"
#include "synth/modular/nodes/span_columns.hpp"

namespace corvina::synth {

namespace {

// point_phase::step for an old phase and an increment in [0, 1): every sum
// lies in [0, 2), so it wraps at most once.
inline double unit_step(double old, double increment) noexcept {
  // Old phase 0.75 and increment 0.5 sum to 1.25 and return 0.25.
  const double p = old + increment;
  return p >= 1.0 ? p - 1.0 : p;
}

float clamped_frequency(TuningCache32& cache, std::span<const float> inputs, std::span<const float> controls,
                        float rate) noexcept {
  return tuning_law::clamped_frequency_hz(cache, inputs, controls, rate);
}

}  // namespace

// A legacy node needs no plan and never allocates. Any other accepted law gets its record here,
// and `phase_` then stays at 0 because the source keeps its own phase.
FmOperatorNode FmOperatorNode::make(PhaseSourceLaw law, const KernelTablesHandle* plan, float rate,
                                    float start_phase) {
  sync::ensure(law != PhaseSourceLaw::Moment20, "compiler restricts Moment20 to wavetables");
  FmOperatorNode node(law, rate);
  if (law == PhaseSourceLaw::LegacyPoint) {
    node.phase_ = point_phase::start(start_phase);
    return node;
  }
  sync::ensure(plan != nullptr && plan->get() != nullptr, "prepared reconstructed phase source plan");
  node.reconstructed_ = std::make_unique<Reconstructed>(
      Reconstructed{ReconstructedOscillator::make(*plan, rate, static_cast<double>(start_phase)), {}});
  return node;
}

// The owning pointer cannot be copied, so a reconstructed source is duplicated into a record of
// its own. This allocates; `copy_from` is the form that reuses an existing record.
FmOperatorNode::FmOperatorNode(const FmOperatorNode& other)
    : law_(other.law_), rate_(other.rate_), phase_(other.phase_), cache_(other.cache_) {
  if (other.reconstructed_) reconstructed_ = std::make_unique<Reconstructed>(*other.reconstructed_);
}

FmOperatorNode& FmOperatorNode::operator=(const FmOperatorNode& other) {
  // The full copy is built first and then moved in, so a failed allocation leaves this node
  // unchanged.
  if (this != &other) *this = FmOperatorNode(other);
  return *this;
}

double FmOperatorNode::phase() const noexcept { return reconstructed_ ? reconstructed_->source.phase() : phase_; }

// The sample is taken at the phase before the step, so a start phase just set is heard in the very
// next sample. At 12000 Hz and a rate of 48000 the increment is 0.25, and a start at 0 gives
// phases 0, 0.25, 0.5 and 0.75.
float FmOperatorNode::render_sample(std::span<const float> inputs, std::span<const float> controls) noexcept {
  sync::ensure(inputs.size() >= 4 && controls.size() >= 7,
               "internal error: entered unreachable code: fm operator port index");
  // Both factors are widened first, so the product of two binary32 values is held without
  // rounding.
  const double modulation = static_cast<double>(controls[4]) * static_cast<double>(inputs[3]);
  if (reconstructed_) {
    const float f = clamped_frequency(reconstructed_->cache, inputs, controls, rate_);
    // Modulation comes before frequency in this list, while `Fm64Node::render` passes frequency
    // first. The level goes in with them, so it is not multiplied in again here.
    return static_cast<float>(reconstructed_->source.render_sample32({modulation, f, controls[3], 0.0f}));
  }
  const float f = clamped_frequency(cache_, inputs, controls, rate_);
  const double old = phase_;
  phase_ = point_phase::step(old, static_cast<double>(f) / static_cast<double>(rate_));
  return rounded_sine::of(modulation + old * 6.283185307179586) * controls[3];
}

void FmOperatorNode::render_span(const NodeSpan& s) noexcept {
  sync::ensure(s.input_count >= 4 && s.control_count >= 7,
               "internal error: entered unreachable code: fm operator port index");
  sync::ensure(s.output_count >= 1, "internal error: entered unreachable code: fm operator output index");
  float* const out = s.output(0);
  if (reconstructed_) {
    // The two local arrays below hold `kSteps` entries, so a longer span would run past them.
    sync::ensure(s.steps <= NodeSpan::kSteps, "index out of bounds: fm operator span");
    // Each step's controls as render_sample forms them, then the source's
    // span form over all of them.
    std::array<MomentSampleControls, NodeSpan::kSteps> steps;
    std::array<double, NodeSpan::kSteps> rendered;
    // A held pitch meets the tuning cache with one key every step: one look-up.
    const bool held = span_columns::steady_controls(s) && span_columns::uniform(s, 0) &&
                      span_columns::uniform(s, 1) && span_columns::uniform(s, 2);
    // Set at step 0 and reused for the whole span when the pitch is held; otherwise worked out
    // again at each step.
    float held_frequency = 0.0f;
    for (std::size_t t = 0; t < s.steps; ++t) {
      const float in[4] = {s.input(0, t), s.input(1, t), s.input(2, t), s.input(3, t)};
      const float* const c = s.controls_at(t);
      const double modulation = static_cast<double>(c[4]) * static_cast<double>(in[3]);
      if (!held || t == 0)
        held_frequency =
            clamped_frequency(reconstructed_->cache, in, std::span<const float>(c, s.control_count), rate_);
      steps[t] = {modulation, held_frequency, c[3], 0.0f};
    }
    // The source works in binary64, and each result is narrowed afterwards just as `render_sample`
    // narrows its own.
    reconstructed_->source.render_span32(steps.data(), s.steps, rendered.data());
    for (std::size_t t = 0; t < s.steps; ++t) out[t] = static_cast<float>(rendered[t]);
    return;
  }
  // The phase recurrence gives every step's argument; the sines then go
  // lane by lane. State in locals for the loop, stored back once.
  alignas(64) std::array<double, NodeSpan::kSteps> argument;
  double phase = phase_;
  TuningCache32 cache = cache_;
  // The bound is symmetric, so negative frequencies pass and run the phase backwards. At a rate of
  // 48000 it is about 21600 Hz.
  const float limit = 0.45f * rate_;
  const double rate = static_cast<double>(rate_);
  const float* const modulator = s.input_column(3);
  const bool steady = span_columns::steady_controls(s);
  // The modulator is not part of this test: it may change at each step without affecting the
  // frequency.
  if (steady && span_columns::uniform(s, 0) && span_columns::uniform(s, 1) && span_columns::uniform(s, 2)) {
    // One frequency for the span: the cache meets the same key every step.
    const float* const c = s.controls;
    const float f = sync::clamp_keep_nan(
        tuning_law::frequency_of(cache, s.input(0, 0), s.input(1, 0), s.input(2, 0), c[0], c[1], c[2]), -limit,
        limit);
    const double increment = static_cast<double>(f) / rate;
    const double index = static_cast<double>(c[4]);
    // `unit_step` is valid only in these ranges, and its result stays in [0, 1), so one test
    // covers the whole loop. A negative increment or a NaN fails the test and takes the general
    // step below.
    if (phase >= 0.0 && phase < 1.0 && increment >= 0.0 && increment < 1.0) {
      for (std::size_t t = 0; t < s.steps; ++t) {
        // The argument must be formed before the phase moves, to match the order in
        // `render_sample`.
        argument[t] = index * static_cast<double>(modulator[t]) + phase * 6.283185307179586;
        phase = unit_step(phase, increment);
      }
    } else {
      for (std::size_t t = 0; t < s.steps; ++t) {
        argument[t] = index * static_cast<double>(modulator[t]) + phase * 6.283185307179586;
        phase = point_phase::step(phase, increment);
      }
    }
  } else {
    for (std::size_t t = 0; t < s.steps; ++t) {
      const float* const c = s.controls_at(t);
      // Inputs or controls may change here, so the frequency is looked up at each step. A NaN is
      // kept by the clamp and reaches the phase.
      const float f = sync::clamp_keep_nan(
          tuning_law::frequency_of(cache, s.input(0, t), s.input(1, t), s.input(2, t), c[0], c[1], c[2]), -limit,
          limit);
      argument[t] = static_cast<double>(c[4]) * static_cast<double>(modulator[t]) + phase * 6.283185307179586;
      phase = point_phase::step(phase, static_cast<double>(f) / rate);
    }
  }
  // Phase and cache go back together, so the next call, span or single sample, continues from the
  // step after the last one rendered.
  phase_ = phase;
  cache_ = cache;
  // By now no argument depends on an earlier sine, which is what lets them be evaluated in groups.
  // The level is applied after the sine, as in `render_sample`.
  rounded_sine::fill(rounded_sine::host_path(), argument.data(), out, s.steps);
  span_columns::scale_by_control(s, 3, steady, out);
}

void FmOperatorNode::set_start_phase(double start) noexcept {
  if (reconstructed_)
    reconstructed_->source.restart(start);
  else
    phase_ = point_phase::start(start);
}

// Matching laws mean that both nodes have a record or both lack one, so the source's pointer can
// be followed without its own test. State is written into the record already owned. `rate_` is not
// copied, unlike in `Fm64Node::copy_state`.
void FmOperatorNode::copy_from(const FmOperatorNode& source) noexcept {
  sync::ensure(law_ == source.law_, "internal error: entered unreachable code: checkpoint construction source law");
  if (reconstructed_) {
    reconstructed_->source.copy_state_from(source.reconstructed_->source);
    reconstructed_->cache = source.reconstructed_->cache;
  } else {
    phase_ = source.phase_;
    cache_ = source.cache_;
  }
}

// The law is not stored: whether `reconstructed_` is set is what `law()` later reports.
Fm64Node Fm64Node::make(PhaseSourceLaw law, const KernelTablesHandle* plan, float rate, double start_phase) {
  sync::ensure(law != PhaseSourceLaw::Moment20, "native FM does not grant Moment20");
  Fm64Node node(rate);
  // Replaced before the branch, so both laws start from the same finite value.
  const double start = std::isfinite(start_phase) ? start_phase : 0.0;
  if (law == PhaseSourceLaw::LegacyPoint) {
    node.phase_ = point_phase::start(start);
    return node;
  }
  sync::ensure(plan != nullptr && plan->get() != nullptr, "prepared native FM reconstruction plan");
  node.reconstructed_ = std::make_unique<ReconstructedOscillator>(ReconstructedOscillator::make(*plan, rate, start));
  return node;
}

Fm64Node::Fm64Node(const Fm64Node& other) : phase_(other.phase_), cache_(other.cache_), rate_(other.rate_) {
  if (other.reconstructed_) reconstructed_ = std::make_unique<ReconstructedOscillator>(*other.reconstructed_);
}

Fm64Node& Fm64Node::operator=(const Fm64Node& other) {
  if (this != &other) *this = Fm64Node(other);
  return *this;
}

// Shared body of both `render_sample` overloads. `P` is the parameter type, and each parameter
// used here is widened to binary64 before the arithmetic.
template <class P>
double Fm64Node::render(std::span<const double> inputs, std::span<const P> parameters) noexcept {
  sync::ensure(inputs.size() >= 4 && parameters.size() >= 7,
               "internal error: entered unreachable code: native FM port index");
  const double limit = 0.45 * static_cast<double>(rate_);
  // A frequency that is not finite becomes 440 Hz, so unlike the binary32 legacy path a NaN pitch
  // does not enter the phase. Finite values are held to 0.45 of the rate either way.
  const double f =
      sync::finite_or_clamp(binary64_tuning::frequency_hz(cache_, inputs, parameters), 440.0, -limit, limit);
  const double modulation = inputs[3] * static_cast<double>(parameters[4]);
  const double level = static_cast<double>(parameters[3]);
  // The oscillator receives the level and applies it, so this return skips the multiplication used
  // below.
  if (reconstructed_) return reconstructed_->render_sample({f, modulation, level, 0.0});
  const double old = phase_;
  phase_ = point_phase::step(old, f / static_cast<double>(rate_));
  return level * std::sin(modulation + old * 6.283185307179586);
}

double Fm64Node::render_sample(std::span<const double> inputs, std::span<const double> parameters) noexcept {
  return render(inputs, parameters);
}

double Fm64Node::render_sample(std::span<const double> inputs, std::span<const float> parameters) noexcept {
  return render(inputs, parameters);
}

void Fm64Node::set_start_phase(double start) noexcept {
  if (reconstructed_)
    reconstructed_->restart(start);
  else
    phase_ = point_phase::start(start);
}

void Fm64Node::copy_state(const Fm64Node& source) noexcept {
  // With no stored law to compare, the presence of the oscillator stands for it. A mismatch would
  // otherwise dereference a null pointer or drop the source's state.
  sync::ensure((reconstructed_ != nullptr) == (source.reconstructed_ != nullptr),
               "checkpoint program binds native FM source law");
  if (reconstructed_)
    reconstructed_->copy_state_from(*source.reconstructed_);
  else
    phase_ = source.phase_;
  cache_ = source.cache_;
  rate_ = source.rate_;
}

}  // namespace corvina::synth
