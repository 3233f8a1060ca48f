/*
 * Renders the oscillator and low-frequency nodes, turning tuning and width inputs into samples
 * scaled by a level control. An oscillator's law selects its engine: a binary32 legacy one with
 * its own phase and integrator, or an accurate one tuned in binary32 or binary64. Each frame sets
 * frequency and pulse width before it draws a sample, since drawing also advances the phase. Span
 * rendering must give the same bits as the frame form, so its shortcuts are taken where inputs are
 * known to hold still. The low-frequency node likewise keeps a legacy and an accurate phase and
 * reads one according to its mode.
 */
#include "synth/modular/nodes/oscillator_node.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "dsp/numerics/cpu_features.hpp"
#include "sync/fatal.hpp"
#include "synth/modular/nodes/span_columns.hpp"

namespace corvina::synth {

namespace {
// These are the binary32 limits, not the nearest doubles to 0.05 and 0.95, so both width functions
// clamp to the same numbers.
constexpr double kWideLowWidth = 0.05000000074505806;  // binary32 0.05 widened
constexpr double kWideHighWidth = 0.949999988079071;   // binary32 0.95 widened

// Adds the modulation to the control and keeps the result in 0.05 to 0.95: 0.5 plus 0.7 gives
// 0.95. The finite test must come first, because a NaN fails both comparisons and would pass
// through the clamps; it becomes 0.5, as does an infinite sum.
float width32(float control, float input) noexcept {
  float pw = control + input;
  if (!std::isfinite(pw)) pw = 0.5f;
  pw = pw < 0.05f ? 0.05f : pw;
  return pw > 0.95f ? 0.95f : pw;
}

double width64(double control, double input) noexcept {
  double pw = control + input;
  if (!std::isfinite(pw)) pw = 0.5;
  pw = pw < kWideLowWidth ? kWideLowWidth : pw;
  return pw > kWideHighWidth ? kWideHighWidth : pw;
}

// The code after this check indexes without tests. Inputs 0 to 2 and controls 0 to 2 feed the
// tuning, input 3 and control 4 the width, and control 3 is the level.
void check_ports(std::size_t inputs, std::size_t controls) noexcept {
  sync::ensure(inputs >= 4, "internal error: entered unreachable code: oscillator input index");
  sync::ensure(controls >= 5, "internal error: entered unreachable code: oscillator control index");
}

// Brings any start value into [0, 1). fmod keeps the sign, so −0.25 stays −0.25 and needs the
// added 1 to become 0.75.
float legacy_start(float start) noexcept {
  float phase = std::fmod(std::isfinite(start) ? start : 0.0f, 1.0f);
  if (phase < 0.0f) phase += 1.0f;
  // A tiny negative phase such as −1e-9 rounds to exactly 1.0f after the addition, and this turns
  // it into 0.
  return phase < 1.0f ? phase : 0.0f;
}
}  // namespace

OscillatorNode OscillatorNode::make(Waveform waveform, OscillatorLaw law, float rate, float start_phase) noexcept {
  OscillatorNode node(law, rate);
  if (law == OscillatorLaw::Legacy) {
    BandlimitedOscillator& osc = node.legacy_;
    // The rate is set before the frequency, and a non-finite or low rate becomes 8000.
    osc.rate = std::isfinite(rate) ? (rate < 8000.0f ? 8000.0f : rate) : 8000.0f;
    set_legacy_frequency(osc, 440.0f);
    // The cast carries the number over, so Waveform and OscillatorShape must number their shapes
    // alike.
    osc.shape = static_cast<OscillatorShape>(waveform);
    osc.pulse_width = 0.5f;
    osc.phase = legacy_start(start_phase);
    // Seeds the integrator with the triangle's value at the start phase: −1 at phase 0, 0 at 0.25,
    // 1 at 0.5. It has to follow the phase assignment.
    osc.integrator = 1.0f - 4.0f * std::fabs(osc.phase - 0.5f);
  } else {
    node.accurate_.set_waveform(waveform);
    node.accurate_.set_phase_f32(start_phase);
  }
  return node;
}

// Differs from make in keeping the start phase in binary64 all the way; make passes it through
// binary32 for every law.
OscillatorNode OscillatorNode::make_wide(Waveform waveform, float rate, double start_phase) noexcept {
  OscillatorNode node(OscillatorLaw::Binary64, rate);
  node.accurate_.set_waveform(waveform);
  node.accurate_.set_phase(start_phase);
  return node;
}

void OscillatorNode::set_start_phase(double start) noexcept {
  switch (law_) {
    case OscillatorLaw::Legacy:
      legacy_.phase = legacy_start(static_cast<float>(start));
      // Phase and integrator move together; a new phase with the old integrator would leave the
      // two describing different points of the cycle.
      legacy_.integrator = 1.0f - 4.0f * std::fabs(legacy_.phase - 0.5f);
      break;
    case OscillatorLaw::Accurate:
    case OscillatorLaw::AccurateWideTuning:
      accurate_.set_phase_f32(static_cast<float>(start));
      break;
    case OscillatorLaw::Binary64:
      accurate_.set_phase(start);
      break;
  }
}

// One frame in binary32. The law decides which tuning cache is used, and both accurate laws and
// the wide one narrow the sample before the level is applied, so the final product is a binary32
// one.
float OscillatorNode::frame_f32(std::span<const float> inputs, std::span<const float> controls) noexcept {
  check_ports(inputs.size(), controls.size());
  const float pw = width32(controls[4], inputs[3]);
  float value = 0.0f;
  switch (law_) {
    case OscillatorLaw::Legacy:
      set_legacy_frequency(legacy_, tuning_law::frequency_hz(cache32_, inputs, controls));
      legacy_.pulse_width = pw;
      value = legacy_.next_sample();
      break;
    case OscillatorLaw::Accurate:
      accurate_.set_frequency_f32(tuning_law::frequency_hz(cache32_, inputs, controls));
      accurate_.set_pulse_width(pw);
      value = static_cast<float>(accurate_.sample());
      break;
    case OscillatorLaw::AccurateWideTuning:
    case OscillatorLaw::Binary64: {
      // Only the three tuning inputs are widened; the width stays the binary32 value computed
      // above.
      const double wide_inputs[3] = {inputs[0], inputs[1], inputs[2]};
      accurate_.set_frequency(binary64_tuning::frequency_hz(cache64_, wide_inputs, controls));
      accurate_.set_pulse_width(pw);
      value = static_cast<float>(accurate_.sample());
      break;
    }
  }
  return value * controls[3];
}

// Writes the phase of each step before its advance, so phases[0] is the phase on entry, and
// returns the phase for the step after the last. The result has to match the serial adds bit for
// bit, whichever branch produced it.
float legacy_saw_phases(float phase, float increment, float* phases, std::size_t steps) noexcept {
  const float dt = increment;
  float p = phase;
  std::size_t t = 0;
  while (t < steps) {
    // Inside one binade [2^E, 2^(E+1)) below 1 every step adds dt rounded to
    // the binade's grid u: one multiple D of u, the same for every phase
    // there unless dt lies halfway between two (then the even neighbour
    // wins, which depends on the phase). Eight steps that stay inside are
    // then p + k·D, each exact, and leave the serial chain of adds.
    if (t + 8 <= steps && p >= 0x1p-100f && p < 1.0f && dt > 0.0f) {
      // The lower bound of 2^-100 gives a biased exponent of at least 27, so e − 24 stays at 3 or
      // more and half_grid is a normal number. For p in [0.5, 1) top is 1 and half_grid is 2^-25.
      const std::uint32_t e = std::bit_cast<std::uint32_t>(p) >> 23;
      const float top = std::bit_cast<float>((e + 1) << 23);
      const float half_grid = std::bit_cast<float>((e - 24) << 23);
      const float first = p + dt;
      if (first < top) {
        const float d = first - p;  // exact: both on the grid, within a factor 2
        if (std::fabs(dt - d) != half_grid) {
          using Floats = float __attribute__((vector_size(16)));
          const Floats low = Floats{0.0f, 1.0f, 2.0f, 3.0f} * d, high = Floats{4.0f, 5.0f, 6.0f, 7.0f} * d;
          const float eight = 8.0f * d;
          const std::size_t from = t;
          // The test covers the phase after the block too, so no step crosses the binade. From 0.5
          // with d at 1/64, blocks start at 0.5, 0.625 and 0.75; at 0.875 the sum reaches 1 and
          // single steps take over.
          for (; t + 8 <= steps && p + eight < top; t += 8) {
            const Floats a = p + low, b = p + high;
            std::memcpy(phases + t, &a, sizeof a);
            std::memcpy(phases + t + 4, &b, sizeof b);
            p = p + eight;
          }
          // When no block fitted, control must fall through to the single step below, or the loop
          // would never advance.
          if (t != from) continue;
        }
      }
    }
    phases[t] = p;
    // One subtraction wraps the phase as long as dt is below 1.
    float advanced = p + dt;
    if (advanced >= 1.0f) advanced -= 1.0f;
    p = advanced;
    ++t;
  }
  return p;
}

namespace {
// The legacy law over a span with the shape fixed: `next` is the shape's
// sample. The increment and leak are a function of the frequency alone, so
// a repeated frequency keeps them.
template <bool SteadyControls, class Next>
void legacy_span(BandlimitedOscillator& osc, TuningCache32& cache, const NodeSpan& s, Next next) noexcept {
  const float* in0 = s.input_column(0);
  const float* in1 = s.input_column(1);
  const float* in2 = s.input_column(2);
  const float* in3 = s.input_column(3);
  float* out = s.output(0);
  std::uint32_t frequency_bits = 0;
  for (std::size_t t = 0; t < s.steps; ++t) {
    const float* c = SteadyControls ? s.controls : s.controls_at(t);
    const float pw = width32(c[4], in3[t]);
    const float f = tuning_law::frequency_of(cache, in0[t], in1[t], in2[t], c[0], c[1], c[2]);
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
    // The test for t == 0 is needed because the initial bits are those of 0.0f: a first frequency
    // of 0 would otherwise pass for a repeat and keep the old increment.
    if (t == 0 || bits != frequency_bits) {
      set_legacy_frequency(osc, f);
      frequency_bits = bits;
    }
    // Stored for every shape, so the state after the span holds the last step's width, as it does
    // after single frames.
    osc.pulse_width = pw;
    out[t] = next(osc) * c[3];
  }
}

// The shape's samples at a steady frequency and level. Only the pulse reads
// its width while it runs; `widths` is null when the width stands. The local
// copy keeps the phase in registers (the output stores could alias it).
template <OscillatorShape Shape>
void steady_shape(BandlimitedOscillator& state, float level, const float* widths, float width_control, float* out,
                  std::size_t steps) noexcept {
  BandlimitedOscillator osc = state;
  for (std::size_t t = 0; t < steps; ++t) {
    if constexpr (Shape == OscillatorShape::Pulse)
      if (widths != nullptr) osc.pulse_width = width32(width_control, widths[t]);
    out[t] = osc.next_sample_as<Shape>() * level;
  }
  state = osc;
}

// The saw at a steady frequency in two passes: the phase recurrence alone
// (its only serial part), then each step's value from its phase, a vector
// of lanes at a time with the same operations in the same order as the
// one-step form; a lane's choices are selects, which leave the bits alone.
template <class Floats>
[[gnu::always_inline]] inline void saw_from_phases(const float* phases, float dt, float level, float* out,
                                                   std::size_t steps) noexcept {
  constexpr std::size_t kLanes = sizeof(Floats) / sizeof(float);
  const float edge = 1.0f - dt;
  Floats dts, edges, low, high;
  for (std::size_t i = 0; i < kLanes; ++i) dts[i] = dt, edges[i] = edge, low[i] = -1.0f, high[i] = 1.0f;
  const Floats zero = {};
  std::size_t t = 0;
  for (; t + kLanes <= steps; t += kLanes) {
    Floats x;
    std::memcpy(&x, phases + t, sizeof x);
    // Most steps lie away from both edges, where the correction is 0 and
    // its divisions go unused.
    const auto near = (x < dts) | (x > edges);
    // A comparison fills a lane with ones or zeros, so OR-ing the mask as 64-bit words tells
    // whether any lane lies near an edge. With dt 0 none does, and the divisions by dt are
    // skipped.
    std::uint64_t words[sizeof near / sizeof(std::uint64_t)];
    std::memcpy(words, &near, sizeof near);
    std::uint64_t any = 0;
    for (const std::uint64_t word : words) any |= word;
    Floats blep = zero;
    if (any != 0) {
      // With dt 0.01, x = 0.005 gives rising 0.5 and a correction of −0.25, moving −0.99 to −0.74;
      // x = 0.995 gives falling −0.5 and 0.25, moving 0.99 to 0.74.
      const Floats rising = x / dts;
      const Floats falling = (x - 1.0f) / dts;
      const Floats before = 2.0f * rising - rising * rising - 1.0f;
      const Floats after = falling * falling + 2.0f * falling + 1.0f;
      blep = x < dts ? before : (x > edges ? after : zero);
    }
    Floats v = (2.0f * x - 1.0f) - blep;
    // Clamped before the level is applied, so the level may still take the output beyond ±1.
    v = v < low ? low : v;
    v = v > high ? high : v;
    v = v * level;
    std::memcpy(out + t, &v, sizeof v);
  }
  // The steps that do not fill a vector: 10 steps in lanes of eight leave two.
  for (; t < steps; ++t) {
    const float x = phases[t];
    out[t] = oscillator_detail::clamp_unit((2.0f * x - 1.0f) - poly_blep(x, dt)) * level;
  }
}

void saw_lanes4(const float* phases, float dt, float level, float* out, std::size_t steps) noexcept {
  saw_from_phases<float __attribute__((vector_size(16)))>(phases, dt, level, out, steps);
}

// May run only on a CPU with AVX2. The shared kernel is forced inline, so it is compiled for this
// function's target.
__attribute__((target("avx2"))) void saw_lanes8(const float* phases, float dt, float level, float* out,
                                                std::size_t steps) noexcept {
  saw_from_phases<float __attribute__((vector_size(32)))>(phases, dt, level, out, steps);
}

void steady_saw(BandlimitedOscillator& osc, float level, float* out, std::size_t steps,
                std::uint8_t vector_path) noexcept {
  // The buffer holds one span column, so steps must not exceed NodeSpan::kSteps. The increment has
  // to be set before the call.
  alignas(32) std::array<float, NodeSpan::kSteps> phases;
  const float dt = osc.increment;
  osc.phase = legacy_saw_phases(osc.phase, dt, phases.data(), steps);
  if (vector_path == 1) saw_lanes8(phases.data(), dt, level, out, steps);
  else saw_lanes4(phases.data(), dt, level, out, steps);
}

// The legacy law over a span whose frequency inputs and controls hold one
// value: the tuning cache and the increment reach their fixed point at the
// first step, so they are set once; every other shape than the pulse needs
// only the last step's width.
void legacy_steady(BandlimitedOscillator& osc, TuningCache32& cache, const NodeSpan& s, bool width_stands,
                   std::uint8_t vector_path) noexcept {
  const float* c = s.controls;
  const float* in3 = s.input_column(3);
  float* out = s.output(0);
  const std::size_t n = s.steps;
  set_legacy_frequency(osc, tuning_law::frequency_of(cache, s.input(0, 0), s.input(1, 0), s.input(2, 0), c[0], c[1], c[2]));
  const float level = c[3];
  switch (osc.shape) {
    case OscillatorShape::Sine: steady_shape<OscillatorShape::Sine>(osc, level, nullptr, 0.0f, out, n); break;
    case OscillatorShape::Saw: steady_saw(osc, level, out, n, vector_path); break;
    case OscillatorShape::Triangle: steady_shape<OscillatorShape::Triangle>(osc, level, nullptr, 0.0f, out, n); break;
    case OscillatorShape::Pulse:
      if (width_stands) {
        osc.pulse_width = width32(c[4], in3[0]);
        steady_shape<OscillatorShape::Pulse>(osc, level, nullptr, 0.0f, out, n);
      } else {
        steady_shape<OscillatorShape::Pulse>(osc, level, in3, c[4], out, n);
      }
      // Returns early because the pulse loop has already left the width of the last step in the
      // state.
      return;
    default:
      for (std::size_t t = 0; t < n; ++t) out[t] = osc.next_sample() * level;
      break;
  }
  // Reads the last step, so n must be at least 1; render_span returns before this for an empty
  // span.
  osc.pulse_width = width32(c[4], in3[n - 1]);
}
}  // namespace

void OscillatorNode::render_span(const NodeSpan& s) noexcept {
  check_ports(s.input_count, s.control_count);
  sync::ensure(s.output_count >= 1, "internal error: entered unreachable code: oscillator output index");
  if (s.steps == 0) return;
  // A stride of 0 means one control set for the whole span, which the template fixes at compile
  // time.
  if (s.control_stride == 0) span_law<true>(s);
  else span_law<false>(s);
}

template <bool SteadyControls>
void OscillatorNode::span_law(const NodeSpan& s) noexcept {
  if (law_ == OscillatorLaw::Legacy) {
    // State in locals for the loop, stored back once.
    BandlimitedOscillator osc = legacy_;
    TuningCache32 cache = cache32_;
    // Input 3 is not part of this condition: a moving width alone keeps the steady path, and
    // whether it stands is passed on for the pulse.
    if ((SteadyControls || span_columns::steady_controls(s)) && span_columns::uniform(s, 0) &&
        span_columns::uniform(s, 1) && span_columns::uniform(s, 2)) {
      legacy_steady(osc, cache, s, osc.shape == OscillatorShape::Pulse && span_columns::uniform(s, 3), vector_path_);
    } else {
      switch (osc.shape) {
        case OscillatorShape::Sine:
          legacy_span<SteadyControls>(osc, cache, s, [](auto& o) { return o.template next_sample_as<OscillatorShape::Sine>(); });
          break;
        case OscillatorShape::Saw:
          legacy_span<SteadyControls>(osc, cache, s, [](auto& o) { return o.template next_sample_as<OscillatorShape::Saw>(); });
          break;
        case OscillatorShape::Pulse:
          legacy_span<SteadyControls>(osc, cache, s, [](auto& o) { return o.template next_sample_as<OscillatorShape::Pulse>(); });
          break;
        // Shapes without a case of their own, the triangle among them, let next_sample choose.
        default:
          legacy_span<SteadyControls>(osc, cache, s, [](auto& o) { return o.next_sample(); });
          break;
      }
    }
    legacy_ = osc;
    cache32_ = cache;
    return;
  }
  float* out = s.output(0);
  // The accurate laws have no steady shortcut; each step repeats the work of frame_f32 in the same
  // order.
  for (std::size_t t = 0; t < s.steps; ++t) {
    const float* c = SteadyControls ? s.controls : s.controls_at(t);
    const float pw = width32(c[4], s.input(3, t));
    float value;
    if (law_ == OscillatorLaw::Accurate) {
      accurate_.set_frequency_f32(
          tuning_law::frequency_of(cache32_, s.input(0, t), s.input(1, t), s.input(2, t), c[0], c[1], c[2]));
    } else {
      const double wide_inputs[3] = {s.input(0, t), s.input(1, t), s.input(2, t)};
      accurate_.set_frequency(binary64_tuning::frequency_hz(cache64_, wide_inputs, std::span<const float>(c, s.control_count)));
    }
    accurate_.set_pulse_width(pw);
    value = static_cast<float>(accurate_.sample());
    out[t] = value * c[3];
  }
}

// Shared by both control widths. The accurate law with wide tuning rounds its sample to binary32
// before the binary64 level product, while the Binary64 law keeps the full sample.
template <class C>
double OscillatorNode::wide_frame(std::span<const double> inputs, std::span<const C> controls) noexcept {
  check_ports(inputs.size(), controls.size());
  sync::ensure(has_wide_entry(), "internal error: entered unreachable code: binary32 oscillator law in a wide entry");
  accurate_.set_frequency(binary64_tuning::frequency_hz(cache64_, inputs, controls));
  accurate_.set_pulse_width(width64(static_cast<double>(controls[4]), inputs[3]));
  double value = accurate_.sample();
  if (law_ == OscillatorLaw::AccurateWideTuning) value = static_cast<float>(value);
  return value * static_cast<double>(controls[3]);
}

double OscillatorNode::frame_f64(std::span<const double> inputs, std::span<const double> controls) noexcept {
  return wide_frame(inputs, controls);
}

double OscillatorNode::frame_f64(std::span<const double> inputs, std::span<const float> controls) noexcept {
  return wide_frame(inputs, controls);
}

LfoNode LfoNode::make(LfoShape shape, bool accurate, float rate) noexcept {
  LfoNode node;
  node.shape_ = static_cast<std::uint8_t>(shape);
  // The mode doubles as the shape for the accurate phase, so sample needs one field to tell both.
  node.mode_ = accurate ? node.shape_ : kLegacyMode;
  node.rate_ = std::isfinite(rate) ? (rate < 8000.0f ? 8000.0f : rate) : 8000.0f;
  node.accurate_ = {0.0, 0.0, static_cast<double>(node.rate_)};
  return node;
}

// Clears the phases of both modes, so the mode need not be checked; the accurate period is left in
// place.
void LfoNode::restart() noexcept {
  phase_ = 0.0f;
  accurate_.hi = 0.0;
  accurate_.lo = 0.0;
}

float LfoNode::sample(float rate_control) noexcept {
  // A non-finite rate becomes 1 Hz, and the rest is held to 0 to 40 Hz. With a sample rate of at
  // least 8000 the legacy increment is at most 0.005, so a single subtraction wraps its phase.
  float rate = std::isfinite(rate_control) ? rate_control : 1.0f;
  rate = rate < 0.0f ? 0.0f : (rate > 40.0f ? 40.0f : rate);
  if (mode_ == kLegacyMode) {
    increment_ = rate / rate_;
    // Taken before the advance, so the first sample after a restart belongs to phase 0: −1 for the
    // triangle, 0 for the sine.
    const float value =
        shape_ == 1 ? 1.0f - 4.0f * std::fabs(phase_ - 0.5f) : std::sin(6.2831855f * phase_);
    phase_ += increment_;
    if (phase_ >= 1.0f) phase_ -= 1.0f;
    return value;
  }
  rate_hz_ = rate;
  double p;
  if (rate_hz_ != 0.0f) {
    p = CompensatedPhase::advance(accurate_, rate_hz_, 1.0).before;
  } else {
    // At rate 0 the phase is read without advancing, so the output holds its value. The two limits
    // keep p in [0, 1) should the normalised value land on or outside an end.
    p = phase_math::normalised({accurate_.hi, accurate_.lo}, accurate_.period);
    if (p >= 1.0) p = kBelowOne;
    if (p < 0.0) p = 0.0;
  }
  const double value = mode_ == 1 ? 1.0 + -4.0 * std::fabs(p - 0.5) : std::sin(p * 6.283185307179586);
  return static_cast<float>(value);
}

}  // namespace corvina::synth
