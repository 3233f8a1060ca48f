/*
 * Runs a feedback comb one sample at a time: a delay line read between two samples, a one-pole
 * damping filter and a feedback gain. render() passes the ports to configure(), which bounds them
 * and recomputes the CombDesign only when a value it depends on has changed. The design picks the
 * delay so that the whole loop, filter and interpolation included, resonates at the fundamental.
 * prepare() sizes the history, and rendering then works within that storage.
 */
#include "synth/comb/comb_resonator.hpp"

#include <cfloat>
#include <cmath>
#include <numbers>

#include "sync/fatal.hpp"

namespace corvina::synth {

namespace {
constexpr double kTwoPi = 2.0 * std::numbers::pi;
// The loop gain stays below one in magnitude, so the ringing dies out.
constexpr double kMaxFeedback = 0.999999;

double finite_or(double x, double fallback) noexcept { return std::isfinite(x) ? x : fallback; }
double clamp_to(double x, double lo, double hi) noexcept { return x < lo ? lo : (x > hi ? hi : x); }
// Non-finite values become silence, while finite ones too large for a float stop at its limits.
float out32(double x) noexcept {
  if (!std::isfinite(x)) return 0.0f;
  return static_cast<float>(clamp_to(x, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
}
}  // namespace

// Slots are fundamental, feedback, damping, decay in milliseconds, input gain, output gain and
// mix. A non-finite value takes its default before the bounds apply, so the default is bounded
// too. The fundamental stops at an eighth of the rate, 6000 Hz at 48000.
CombControls CombControls::clamp(std::span<const double, 7> raw, const CombLayout& layout) noexcept {
  const double lo = static_cast<double>(layout.minimum_frequency_hz);
  const double hi = layout.rate * 0.125;
  sync::ensure(hi >= lo, "min > max, or either was NaN");
  static constexpr double kDefaults[7] = {440.0, 0.8, 0.25, 1000.0, 1.0, 1.0, 1.0};
  const double lower[7] = {lo, -kMaxFeedback, 0.0, 50.0, 0.0, -4.0, 0.0};
  const double upper[7] = {hi, kMaxFeedback, 0.95, 60000.0, 4.0, 4.0, 1.0};
  CombControls c;
  for (std::size_t i = 0; i < 7; ++i) c.values[i] = clamp_to(finite_or(raw[i], kDefaults[i]), lower[i], upper[i]);
  return c;
}

CombDesign CombDesign::compute(const CombControls& c, double requested, const CombLayout& layout,
                               CombResonatorMode mode) noexcept {
  CombDesign d;
  d.rate = layout.rate;
  d.requested = finite_or(requested, 440.0);
  d.fundamental = c.values[0];
  d.damping = c.values[2];
  d.decay_ms = c.values[3];
  const double w = kTwoPi * d.fundamental / d.rate;
  const bool decay = mode != CombResonatorMode::Feedback;
  // exp(-6.9077...) is 0.001, so the level falls to a thousandth over decay_ms. For 1000 ms at
  // 48000 Hz the factor per sample is about 0.999856.
  const double lambda = decay ? 6.907755278982137 / (d.decay_ms * d.rate * 0.001) : 0.0;
  const double sigma = decay ? (mode == CombResonatorMode::DecayPositive ? 1.0 : -1.0) : (c.values[1] < 0.0 ? -1.0 : 1.0);
  const double rho = std::exp(lambda);
  d.decay_factor = std::exp(-lambda);
  const double g = rho * d.damping;
  // phi is the phase lag of the damping filter at the fundamental, evaluated on the decaying
  // sinusoid. The delay supplies the rest of a full turn, or of half a turn when the feedback is
  // negative. Positive feedback at 440 Hz, rate 48000 and no damping gives h = 109.09; damping
  // 0.25 in Feedback mode shortens it by about 0.33 samples.
  const double phi = std::atan2(g * std::sin(w), 1.0 - g * std::cos(w));
  const double h = sigma > 0.0 ? (kTwoPi - phi) / w : (std::numbers::pi - phi) / w;
  d.whole = static_cast<std::uint64_t>(std::floor(h));
  const double tau = clamp_to((h - static_cast<double>(d.whole)) * w, 0.0, w);
  // Solves for the interpolation weight whose phase lag is exactly tau. Using the bare fraction of
  // h would detune the loop slightly, because the lag is not linear in the weight.
  d.weight = clamp_to(std::sin(tau) / (std::sin(w - tau) * rho + std::sin(tau)), 0.0, 1.0);
  if (decay) {
    const double x = std::cos(w) * rho * d.weight + (1.0 - d.weight);
    const double y = -std::sin(w) * d.weight * rho;
    // m is the gain of the interpolated delay for a sinusoid decaying at the chosen speed.
    // Dividing by it and by the filter gain makes one trip round the loop reproduce that decay.
    const double m = std::hypot(x, y) * std::exp(static_cast<double>(d.whole) * lambda);
    d.unclamped_feedback = sigma / (((1.0 - d.damping) / std::hypot(1.0 - g * std::cos(w), g * std::sin(w))) * m);
  } else {
    d.unclamped_feedback = c.values[1];
  }
  d.feedback = clamp_to(d.unclamped_feedback, -kMaxFeedback, kMaxFeedback);
  d.limited = decay && std::fabs(d.unclamped_feedback) > kMaxFeedback;
  return d;
}

CombResonatorNode CombResonatorNode::prepare(const CombLayout& layout, CombResonatorMode mode) {
  CombResonatorNode node;
  node.layout_ = layout;
  node.mode_ = mode;
  const double defaults[7] = {440.0, 0.8, 0.25, 1000.0, 1.0, 1.0, 1.0};
  node.controls_ = CombControls::clamp(defaults, layout);
  node.design_ = CombDesign::compute(node.controls_, 440.0, layout, mode);
  node.history_.assign(layout.capacity, 0.0);
  return node;
}

// The old samples stay in the history, but filled_ = 0 hides them from render(), so clearing takes
// constant time. With gate_ low, a gate still held high counts as a new onset.
void CombResonatorNode::clear() noexcept {
  damping_state_ = 0.0;
  write_ = 0;
  filled_ = 0;
  gate_ = false;
}

// layout_ and mode_ are not copied, so both nodes must have been prepared alike. Equal lengths let
// the samples go into existing storage.
void CombResonatorNode::copy_state(const CombResonatorNode& source) noexcept {
  sync::ensure(history_.size() == source.history_.size(), "internal error: entered unreachable code: comb history length");
  tuning_ = source.tuning_;
  std::copy(source.history_.begin(), source.history_.end(), history_.begin());
  write_ = source.write_;
  filled_ = source.filled_;
  controls_ = source.controls_;
  damping_state_ = source.damping_state_;
  design_ = source.design_;
  gate_ = source.gate_;
}

void CombResonatorNode::configure(std::span<const float> inputs, std::span<const float> controls) noexcept {
  sync::ensure(inputs.size() >= 9 && controls.size() >= 8, "internal error: entered unreachable code: comb port index");
  const float tuning_inputs[3] = {inputs[1], inputs[2], inputs[3]};
  const float requested = tuning_law::frequency_hz(tuning_, tuning_inputs, controls.first(3));
  const bool decay = mode_ != CombResonatorMode::Feedback;
  const double raw[7] = {requested,
                         decay ? 0.8 : static_cast<double>(inputs[4] + controls[3]),
                         inputs[5] + controls[4],
                         decay ? static_cast<double>(inputs[6] + controls[3]) : 1000.0,
                         controls[5],
                         controls[6],
                         inputs[7] + controls[7]};
  const CombControls next = CombControls::clamp(raw, layout_);
  // The same fallback as in compute(): a NaN kept here would differ from design_.requested on
  // every call and force a redesign each time.
  const double requested_wide = std::isfinite(requested) ? static_cast<double>(requested) : 440.0;
  const bool redesign = next.values[0] != controls_.values[0] || next.values[1] != controls_.values[1] ||
                        next.values[2] != controls_.values[2] || next.values[3] != controls_.values[3] ||
                        requested_wide != design_.requested;
  controls_ = next;
  if (redesign) design_ = CombDesign::compute(controls_, requested_wide, layout_, mode_);
}

void CombResonatorNode::render(std::span<const float> inputs, std::span<const float> controls,
                               std::span<float> outputs) noexcept {
  sync::ensure(outputs.size() >= 10, "internal error: entered unreachable code: comb port index");
  sync::ensure(inputs.size() >= 9, "internal error: entered unreachable code: comb port index");
  const bool high = inputs[8] > 0.0f;
  // A rising gate empties the loop before anything is read, so no earlier tail sounds in the new
  // note.
  if (high && !gate_) {
    damping_state_ = 0.0;
    write_ = 0;
    filled_ = 0;
  }
  gate_ = high;
  configure(inputs, controls);
  // Applied at each stage, so that one bad value cannot lodge in the loop and circulate.
  const auto zero_bad = [](double v) { return std::isfinite(v) ? v : 0.0; };
  const double x = zero_bad(controls_.values[4] * static_cast<double>(inputs[0]));
  const std::size_t n = static_cast<std::size_t>(design_.whole);
  const std::size_t size = history_.size();
  const auto ago = [&](std::size_t k) { return history_[(write_ + size - k % size) % size]; };
  // Until enough samples have been written a tap reads as zero. The same test gives silence if the
  // delay exceeds the history.
  const double h = (n >= 1 && filled_ >= n) ? ago(n) : 0.0;
  // With n + 1 equal to the size, this is the oldest slot, so it must be read before the write
  // below replaces it.
  const double m = filled_ > n ? ago(n + 1) : 0.0;
  const double a = design_.weight, damping = controls_.values[2];
  const double o = zero_bad(m * a + (1.0 - a) * h);
  const double t = zero_bad(damping * damping_state_ + (1.0 - damping) * o);
  damping_state_ = t;
  const double v = zero_bad(design_.feedback * t);
  const double w = zero_bad(x + v);
  if (size > 0) {
    history_[write_] = w;
    write_ = (write_ + 1) % size;
    if (filled_ < size) ++filled_;
  }
  const double mix = controls_.values[6];
  // The wet part is the delay output ahead of damping: mix 0.25 gives 0.25 * o + 0.75 * x, then
  // the output gain.
  outputs[0] = out32(zero_bad((mix * o + (1.0 - mix) * x) * controls_.values[5]));
  outputs[1] = out32(o);
  outputs[2] = out32(x);
  outputs[3] = out32(w);
  outputs[4] = out32(t);
  outputs[5] = out32(v);
  outputs[6] = out32(design_.feedback);
  // The designed delay in samples, about 109.09 in the undamped 440 Hz example.
  outputs[7] = out32(static_cast<double>(design_.whole) + design_.weight);
  outputs[8] = design_.limited ? 1.0f : 0.0f;
  outputs[9] = out32(design_.fundamental);
}

}  // namespace corvina::synth
