/*
 * Renders a stack of detuned, panned oscillators one sample at a time into a stereo mix and one
 * output per oscillator. Building gives each oscillator a fixed position in −1..1, and that single
 * number scales its detune, pan and start phase. Each render first derives the values common to
 * the stack, then walks the oscillators, refreshing cached ratios and pan gains only where their
 * source values moved. The caches live in the node, so copying a node carries them along with the
 * phases.
 */
#include "synth/unison/unison_node.hpp"

#include <bit>
#include <cmath>

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"
#include "synth/unit_wrap.hpp"

namespace corvina::synth {

namespace {
// Per-oscillator control i (0 ratio .. 5 pulse-width offset) of oscillator k,
// or its default when the row is short.
float oscillator_control(std::span<const float> controls, std::size_t k, std::size_t i) noexcept {
  static constexpr float kDefaults[6] = {1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f};
  static constexpr float kLo[6] = {0.0f, -2400.0f, -4.0f, -1.0f, -1.0f, -0.45f};
  static constexpr float kHi[6] = {64.0f, 2400.0f, 4.0f, 1.0f, 1.0f, 0.45f};
  // The first 11 controls are shared, then come six per oscillator: control 3 of oscillator 2 sits
  // at 11 + 12 + 3 = 26.
  const std::size_t at = 11 + 6 * k + i;
  if (at >= controls.size()) return kDefaults[i];
  return sync::finite_or_clamp(controls[at], kDefaults[i], kLo[i], kHi[i]);
}
}  // namespace

std::array<UnisonOscillator, kUnisonMaxOscillators> unison::build_oscillators(std::size_t n, float rate,
                                                                              std::uint8_t waveform) noexcept {
  std::array<UnisonOscillator, kUnisonMaxOscillators> out{};
  const float r = rate < 8000.0f ? 8000.0f : rate;
  for (std::size_t i = 0; i < n && i < kUnisonMaxOscillators; ++i) {
    UnisonOscillator& u = out[i];
    // Three oscillators get −1, 0 and 1. A single one is centred explicitly, because the formula
    // would divide zero by zero.
    u.position = n == 1 ? 0.0 : static_cast<double>(i) * 2.0 / static_cast<double>(n - 1) - 1.0;
    u.osc.rate = r;
    u.osc.phase = 0.0f;
    set_legacy_frequency(u.osc, 440.0f);
    u.osc.pulse_width = 0.5f;
    // This is the value restart_phases computes for phase 0, so the two starting states agree.
    u.osc.integrator = -1.0f;
    // The mask keeps the shape in 0..3, so a waveform of 5 selects shape 1.
    u.osc.shape = static_cast<OscillatorShape>(waveform & 3);
  }
  return out;
}

UnisonNode UnisonNode::make(std::size_t n, std::uint8_t waveform, std::span<const float> controls,
                            float rate) noexcept {
  sync::ensure(n >= 1 && n <= kUnisonMaxOscillators, "internal error: entered unreachable code: unison oscillator count");
  UnisonNode node;
  const float r = std::isfinite(rate) ? (rate < 8000.0f ? 8000.0f : (rate > 1536000.0f ? 1536000.0f : rate)) : 48000.0f;
  node.n_ = n;
  node.oscillators_ = unison::build_oscillators(n, r, waveform);
  node.max_frequency_ = 0.45 * static_cast<double>(r);
  // This must come last, since it loops over n_ and reads the positions just built.
  node.restart_phases(controls);
  return node;
}

void UnisonNode::restart_phases(std::span<const float> controls) noexcept {
  const float start = controls.size() > 5 ? sync::finite_or_clamp(controls[5], 0.0f, 0.0f, 1.0f) : 0.0f;
  const float span = controls.size() > 9 ? sync::finite_or_clamp(controls[9], 0.0f, 0.0f, 1.0f) : 0.0f;
  for (std::size_t i = 0; i < n_; ++i) {
    UnisonOscillator& u = oscillators_[i];
    // With start 0.1, span 0.5 and no phase offset, position −1 gives −0.15, which wraps to 0.85.
    const double x = static_cast<double>(start) + static_cast<double>(oscillator_control(controls, i, 4)) +
               u.position * static_cast<double>(span) * 0.5;
    u.osc.phase = static_cast<float>(std::isfinite(x) ? wrap_unit(x) : 0.0);
    // A binary64 phase just below 1 can round up to 1.0f, which would leave the [0, 1) range.
    if (u.osc.phase >= 1.0f) u.osc.phase = 0.0f;
    // The integrator is placed on a triangle matching the phase: −1 at phase 0, 0 at 0.25 and 1 at
    // 0.5.
    u.osc.integrator = 1.0f - 4.0f * std::fabs(u.osc.phase - 0.5f);
  }
}

void UnisonNode::copy_from(const UnisonNode& twin) noexcept {
  sync::ensure(n_ == twin.n_, "internal error: entered unreachable code: unison oscillator count");
  *this = twin;
}

void UnisonNode::render(std::span<const float> inputs, std::span<const float> controls,
                        std::span<float> outputs) noexcept {
  sync::ensure(inputs.size() >= 6 && controls.size() >= 11,
               "internal error: entered unreachable code: unison port index");
  sync::ensure(outputs.size() == n_ + 2, "internal error: entered unreachable code: unison output count");
  float s = controls[1] + controls[2] / 100.0f + inputs[1];
  s = s < -192.0f ? -192.0f : (s > 192.0f ? 192.0f : s);
  // The cached pitch starts as NaN, so the first finite value computes its ratio; later calls run
  // exp2f only when the clamped semitones change.
  if (std::bit_cast<std::uint32_t>(s) != std::bit_cast<std::uint32_t>(semitones_)) {
    semitones_ = s;
    pitch_ratio_ = std::exp2f(s / 12.0f);
  }
  float f = inputs[0] * controls[0] * pitch_ratio_;
  if (!std::isfinite(f)) f = 440.0f;
  const double b = std::isfinite(inputs[2]) ? inputs[2] : 0.0f;
  const float m = std::isfinite(inputs[3]) ? inputs[3] : 0.0f;
  // Detune is the distance of the outermost oscillators from the centre, so 15 cents puts them 30
  // cents apart.
  const double detune = sync::finite_or_clamp(controls[7] + inputs[4], 15.0f, 0.0f, 2400.0f);
  const double spread = sync::finite_or_clamp(controls[8] + inputs[5], 0.6f, 0.0f, 1.0f);
  const float exponent = sync::finite_or_clamp(controls[10], 1.0f, 0.0f, 1.0f);
  const double level = sync::finite_or_clamp(controls[3], 1.0f, 0.0f, 4.0f);
  const float width = sync::finite_or_clamp(controls[4], 0.5f, 0.05f, 0.95f);
  if (std::bit_cast<std::uint32_t>(exponent) != std::bit_cast<std::uint32_t>(gain_exponent_)) {
    gain_exponent_ = exponent;
    // Four oscillators at exponent 0.5 are each scaled by 0.5, and at exponent 1 by 0.25; exponent
    // 0 leaves the gain at 1.
    count_gain_ = std::pow(static_cast<double>(n_), -static_cast<double>(exponent));
  }
  const double scaled_level = level * count_gain_;
  double left = 0.0, right = 0.0;
  for (std::size_t i = 0; i < n_; ++i) {
    UnisonOscillator& u = oscillators_[i];
    const double r = oscillator_control(controls, i, 0);
    const double a = r * static_cast<double>(f);
    const double cents = static_cast<double>(oscillator_control(controls, i, 1)) + detune * u.position;
    // The initial NaN compares unequal to everything, so the first render fills this cache; the
    // pan cache below works the same way.
    if (cents != u.cents) {
      u.cents = cents;
      u.ratio = std::exp2(cents / 1200.0);
    }
    double pan = static_cast<double>(oscillator_control(controls, i, 3)) + u.position * spread;
    // The clamp also keeps both square roots below real. The squared gains sum to 2, so a centred
    // oscillator has gain 1 on each side.
    pan = pan < -1.0 ? -1.0 : (pan > 1.0 ? 1.0 : pan);
    if (pan != u.pan) {
      u.pan = pan;
      u.left = std::sqrt(1.0 - pan);
      u.right = std::sqrt(1.0 + pan);
    }
    double freq = a * u.ratio + b;
    freq = freq < 0.0 ? 0.0 : freq;
    freq = freq > max_frequency_ ? max_frequency_ : freq;
    // Infinities are already caught by the two limits above, so only a NaN reaches this fallback.
    if (!std::isfinite(freq)) freq = 440.0;
    set_legacy_frequency(u.osc, static_cast<float>(freq));
    float pw = oscillator_control(controls, i, 5) + width + m;
    pw = std::isfinite(pw) ? (pw < 0.05f ? 0.05f : (pw > 0.95f ? 0.95f : pw)) : 0.5f;
    u.osc.pulse_width = pw;
    const double sample = u.osc.next_sample();
    const double v = static_cast<double>(oscillator_control(controls, i, 2)) * sample * scaled_level;
    left += v * u.left;
    right += v * u.right;
    // The separate output carries level and count gain but no pan.
    outputs[2 + i] = static_cast<float>(v);
  }
  outputs[0] = static_cast<float>(left);
  outputs[1] = static_cast<float>(right);
}

}  // namespace corvina::synth
