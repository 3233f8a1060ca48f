/*
 * Renders the filter nodes by turning note, controls and offset inputs into coefficients and
 * gains, then running the filter on the signal. Coefficients are set before the filter advances,
 * so a sample is heard with its own settings. Filter state carries over from call to call, which
 * means samples must be rendered once and in order. The state-variable and ladder nodes have a
 * binary32 and a binary64 entry that advance the same filter object but keep separate tracking and
 * gain caches for each width.
 */
#include "synth/modular/nodes/filter_nodes.hpp"

#include <cmath>

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"
#include "synth/modular/nodes/node_runtime.hpp"
#include "synth/modular/nodes/span_columns.hpp"

namespace corvina::synth {

namespace {
constexpr std::string_view kPorts = "internal error: entered unreachable code: filter node port index";

// Checks the three port counts in one call, so the constant indices used after it stay in range.
void require(std::size_t controls, std::size_t c, std::size_t inputs, std::size_t i, std::size_t outputs,
             std::size_t o) noexcept {
  sync::ensure(controls >= c && inputs >= i && outputs >= o, kPorts);
}
}  // namespace

FilterNode FilterNode::make(FilterMode mode, float rate) noexcept {
  FilterNode n;
  n.svf_ = filter::Svf32::make(rate);
  // The mode is carried over by its number, so the enumerators of FilterMode must keep the same
  // values as their counterparts in SvfMode.
  n.svf_.mode = static_cast<filter::SvfMode>(mode);
  return n;
}

float FilterNode::process_sample(std::span<const float> controls, std::span<const float> inputs,
                                 float note) noexcept {
  sync::ensure(controls.size() >= 3 && inputs.size() >= 3, "index out of bounds: the filter node needs three ports");
  // The ratio multiplies the cutoff while the resonance offset is added. With note 72, tracking 1
  // and no offset, the shift is 12 semitones, the ratio is 2 and a cutoff of 1000 becomes 2000.
  const float ratio = tracking_.ratio_for(note, controls[2], inputs[1]);
  svf_.set_cutoff_resonance(controls[0] * ratio, controls[1] + inputs[2]);
  return svf_.process(inputs[0]);
}

namespace {
// The ticks of one response at fixed coefficients, the state in locals
// (the output stores could alias the filter's own floats).
template <filter::SvfMode Mode>
void steady_ticks(filter::Svf32& state, const float* x, float* out, std::size_t steps) noexcept {
  filter::Svf32 svf = state;
  for (std::size_t t = 0; t < steps; ++t) {
    const filter::SvfOutputs<float> o = svf.tick(x[t]);
    // The response is chosen at compile time, so the loop has no branch on the mode.
    if constexpr (Mode == filter::SvfMode::Lowpass) out[t] = o.low;
    else if constexpr (Mode == filter::SvfMode::Bandpass) out[t] = o.band;
    else out[t] = o.high;
  }
  // Stores the advanced state back, so the next span continues where this one ended.
  state = svf;
}

// Tells whether one note holds for the whole span. Notes are compared by their bits, in keeping
// with the ratio cache, and the scan is skipped when the span has a single context. It reads
// contexts[0] otherwise, so the span must not be empty.
bool steady_note(const NodeSpan& s) noexcept {
  if (s.one_context) return true;
  const std::uint32_t first = std::bit_cast<std::uint32_t>(s.contexts[0].note);
  for (std::size_t t = 1; t < s.steps; ++t)
    if (std::bit_cast<std::uint32_t>(s.contexts[t].note) != first) return false;
  return true;
}
}  // namespace

void FilterNode::render_span(const NodeSpan& s) noexcept {
  sync::ensure(s.control_count >= 3 && s.input_count >= 3, "index out of bounds: the filter node needs three ports");
  sync::ensure(s.output_count >= 1, "internal error: entered unreachable code: filter node port index");
  // An empty span has no first step, and the steady path below reads the first context and the
  // first values of inputs 1 and 2.
  if (s.steps == 0) return;
  const float* in0 = s.input_column(0);
  const float* in1 = s.input_column(1);
  const float* in2 = s.input_column(2);
  float* out = s.output(0);
  // Input 0 may vary freely here because it is the signal; only values that feed the coefficients
  // have to stand still.
  if (span_columns::steady_controls(s) && span_columns::uniform(s, 1) && span_columns::uniform(s, 2) &&
      steady_note(s)) {
    // The key-tracking cache and the coefficients reach their fixed point at
    // the first step: set them once, then only the integrators move.
    const float* c = s.controls;
    const float ratio = tracking_.ratio_for(s.contexts[0].note, c[2], in1[0]);
    svf_.set_cutoff_resonance(c[0] * ratio, c[1] + in2[0]);
    switch (svf_.mode) {
      case filter::SvfMode::Lowpass: steady_ticks<filter::SvfMode::Lowpass>(svf_, in0, out, s.steps); break;
      case filter::SvfMode::Bandpass: steady_ticks<filter::SvfMode::Bandpass>(svf_, in0, out, s.steps); break;
      default: steady_ticks<filter::SvfMode::Highpass>(svf_, in0, out, s.steps); break;
    }
    return;
  }
  // Setting the cutoff and resonance it was just set to changes nothing.
  std::uint32_t cutoff_bits = 0, resonance_bits = 0;
  for (std::size_t t = 0; t < s.steps; ++t) {
    const float* c = s.controls_at(t);
    const float ratio = tracking_.ratio_for(s.contexts[t].note, c[2], in1[t]);
    const float cutoff = c[0] * ratio, resonance = c[1] + in2[t];
    const std::uint32_t cb = std::bit_cast<std::uint32_t>(cutoff), rb = std::bit_cast<std::uint32_t>(resonance);
    // The first step sets the coefficients whatever the bits are, because the starting value 0 is
    // also the pattern of 0.0f and would otherwise pass for a setting already made.
    if (t == 0 || cb != cutoff_bits || rb != resonance_bits) {
      svf_.set_cutoff_resonance(cutoff, resonance);
      cutoff_bits = cb;
      resonance_bits = rb;
    }
    out[t] = svf_.process(in0[t]);
  }
}

StateVariableFilterNode StateVariableFilterNode::make(float rate) noexcept {
  StateVariableFilterNode n;
  n.svf_ = filter::Svf64::make(rate);
  return n;
}

// Runs one binary64 tick with binary32 controls, and derives all seven outputs from that single
// tick, so they stay in phase with each other.
void StateVariableFilterNode::render(std::span<const float> controls, std::span<const float> inputs, float note,
                                     std::span<float> outputs) noexcept {
  require(controls.size(), 8, inputs.size(), 4, outputs.size(), 7);
  const float ratio = tracking32_.ratio_for(note, controls[2], inputs[1]);
  svf_.set_cutoff_q32(controls[0] * ratio, controls[1] + inputs[2]);
  // The offset is added before clamping, so control and input together stay within -96 to 24 dB:
  // 20 plus 10 gives 24. A non-finite sum becomes 0 dB, a gain of 1, and never reaches the gain
  // cache.
  const float in_gain = input32_.gain_for(sync::finite_or_clamp(controls[6] + inputs[3], 0.0f, -96.0f, 24.0f));
  const float out_gain = output32_.gain_for(sync::finite_or_clamp(controls[7], 0.0f, -96.0f, 24.0f));
  // The product is formed in binary32 and widened afterwards, so the input is rounded before it
  // enters the binary64 core.
  const double u = static_cast<double>(in_gain * inputs[0]);
  const filter::SvfOutputs<double> o = svf_.tick(u);
  const double kb = svf_.k * o.band;
  const float lp = static_cast<float>(o.low), bp = static_cast<float>(o.band), hp = static_cast<float>(o.high);
  // The mix uses the responses already narrowed to binary32, with controls 3, 4 and 5 weighting
  // low, band and high.
  outputs[0] = (controls[5] * hp + (controls[3] * lp + controls[4] * bp)) * out_gain;
  outputs[1] = lp * out_gain;
  outputs[2] = bp * out_gain;
  outputs[3] = hp * out_gain;
  // The sum is taken in binary64 and narrowed afterwards, so where low and high nearly cancel, the
  // small remainder keeps its precision.
  outputs[4] = static_cast<float>(o.low + o.high) * out_gain;
  outputs[5] = static_cast<float>(o.low + o.high - kb) * out_gain;
  outputs[6] = static_cast<float>(kb) * out_gain;
}

// Follows the same steps as render, but keeps the arithmetic in binary64 through to the outputs.
// It moves the same integrators as render, so a call to either one advances the filter by a
// sample.
void StateVariableFilterNode::render_wide(std::span<const double> controls, std::span<const double> inputs,
                                          double note, std::span<double> outputs) noexcept {
  require(controls.size(), 8, inputs.size(), 4, outputs.size(), 7);
  const double ratio = tracking64_.ratio_for(note, controls[2], inputs[1]);
  svf_.set_cutoff_q(controls[0] * ratio, controls[1] + inputs[2]);
  const double in_gain = input64_.gain_for(sync::finite_or_clamp(controls[6] + inputs[3], 0.0, -96.0, 24.0));
  const double out_gain = output64_.gain_for(sync::finite_or_clamp(controls[7], 0.0, -96.0, 24.0));
  const filter::SvfOutputs<double> o = svf_.tick(in_gain * inputs[0]);
  const double kb = svf_.k * o.band;
  outputs[0] = (controls[5] * o.high + (controls[3] * o.low + controls[4] * o.band)) * out_gain;
  outputs[1] = o.low * out_gain;
  outputs[2] = o.band * out_gain;
  outputs[3] = o.high * out_gain;
  outputs[4] = (o.low + o.high) * out_gain;
  outputs[5] = (o.low + o.high - kb) * out_gain;
  outputs[6] = kb * out_gain;
}

LadderFilterNode LadderFilterNode::make(LadderMode mode, float rate) noexcept {
  LadderFilterNode n;
  n.ladder_ = filter::LadderFilter::make(rate);
  n.mode_ = mode;
  return n;
}

// Clears the signal memory alone; the mode and the cached ratios and gains remain, so they need
// not be worked out again after a reset.
void LadderFilterNode::reset() noexcept {
  ladder_.state = {};
  ladder_.stage = {};
}

namespace {
// Shared by both widths, so the output order is fixed in one place: the selected response first,
// then the seven fixed taps. The same gain applies to all eight.
template <class F, class Outputs>
void write_ladder(const Outputs& r, F response, F gain, std::span<F> outputs) noexcept {
  using filter::LadderOutput;
  outputs[0] = response * gain;
  outputs[1] = r[LadderOutput::LP6] * gain;
  outputs[2] = r[LadderOutput::LP12] * gain;
  outputs[3] = r[LadderOutput::LP18] * gain;
  outputs[4] = r[LadderOutput::LP24] * gain;
  outputs[5] = r[LadderOutput::HP24] * gain;
  outputs[6] = r[LadderOutput::BP12] * gain;
  outputs[7] = r[LadderOutput::BP24] * gain;
}
}  // namespace

void LadderFilterNode::render(std::span<const float> controls, std::span<const float> inputs, float note,
                              std::span<float> outputs) noexcept {
  require(controls.size(), 8, inputs.size(), 4, outputs.size(), 8);
  const float ratio = tracking32_.ratio_for(note, controls[2], inputs[1]);
  // Cutoff is scaled by the tracking ratio, while resonance and drive take their offsets by
  // addition. The update comes before process so that this sample already uses them.
  filter::LadderFilter32::update(ladder_, controls[0] * ratio, controls[1] + inputs[2], controls[3] + inputs[3],
                                 controls[4], controls[5]);
  const filter::LadderOutputs<float> r = filter::LadderFilter32::process(ladder_, inputs[0]);
  const float gain = output32_.gain_for(controls[7]);
  // The response is derived from the taps of this tick by mode and slope, so changing the slope
  // control does not disturb the ladder's state.
  const float response =
      filter::ladder_response::slope_weight32(r, static_cast<std::uint8_t>(mode_), controls[6]);
  write_ladder<float>(r, response, gain, outputs);
}

void LadderFilterNode::render_wide(std::span<const double> controls, std::span<const double> inputs, double note,
                                   std::span<double> outputs) noexcept {
  require(controls.size(), 8, inputs.size(), 4, outputs.size(), 8);
  const double ratio = tracking64_.ratio_for(note, controls[2], inputs[1]);
  filter::LadderFilter64::update(ladder_, controls[0] * ratio, controls[1] + inputs[2], controls[3] + inputs[3],
                                 controls[4], controls[5]);
  const filter::LadderOutputs<double> r = filter::LadderFilter64::process(ladder_, inputs[0]);
  // Keeps the gain between -36 and 12 dB, and turns a non-finite control into 0 dB.
  const double gain = output64_.gain_for(sync::finite_or_clamp(controls[7], 0.0, -36.0, 12.0));
  const double response =
      filter::ladder_response::slope_weight64(r, static_cast<std::uint8_t>(mode_), controls[6]);
  write_ladder<double>(r, response, gain, outputs);
}

FilterBankNode FilterBankNode::make(float rate) noexcept {
  FilterBankNode n;
  n.bank_ = filter::FilterBank::make(rate);
  return n;
}

// Updates the bank's parameters, filters one sample into bands, weights them by their levels, and
// returns both the mixed signal and the separate bands.
void FilterBankNode::render(std::span<const float> controls, std::span<const float> inputs, float note,
                            std::span<float> outputs) noexcept {
  require(controls.size(), 34, inputs.size(), 18, outputs.size(), 15);
  filter::FilterBankParams p;
  // Tracking shifts the bank by an additive amount here, with no ratio cache in between. With note
  // 72, tracking 0.5, control 0 at 2 and no offset, the shift is 6 + 2 = 8.
  p.shift = (note - 60.0f) * controls[7] + (controls[0] + inputs[1]);
  p.q = controls[1] + inputs[2];
  p.spacing = controls[2];
  p.low_cutoff = controls[3];
  p.high_cutoff = controls[4];
  for (std::size_t i = 0; i < filter::kFilterBankCentres; ++i) p.centres[i] = controls[22 + i];
  bank_.update(p);
  const float gain = output_.gain_for(controls[5]);
  std::array<float, filter::kFilterBankBands> levels;
  // Band i takes its level from control 8 + i plus input 4 + i, so the band levels must stay
  // contiguous in both lists.
  for (std::size_t i = 0; i < filter::kFilterBankBands; ++i) levels[i] = controls[8 + i] + inputs[4 + i];
  const float x = inputs[0];
  const filter::FilterBankOutputs bands = filter::FilterBank::apply_gains(bank_.process(x), levels);
  // A non-finite dry/wet takes its default, fully wet.
  const float wet = sync::finite_or_clamp(controls[6] + inputs[3], 1.0f, 0.0f, 1.0f);
  // Crossfades from the dry input to the sum of the bands. With x at 0.2, a sum of 0.6 and wet at
  // 0.5, the result is 0.4 before the gain; at wet 0 it is x itself.
  outputs[0] = ((filter::FilterBank::sum(bands) - x) * wet + x) * gain;
  // The separate bands carry their level and the output gain but not the dry/wet blend.
  for (std::size_t i = 0; i < filter::kFilterBankBands; ++i) outputs[1 + i] = bands[i] * gain;
}

// The gain cache is copied whole, so its key and gain still belong together and the next sample at
// the same dB value reuses them.
void FilterBankNode::copy_state(const FilterBankNode& source) noexcept {
  bank_.copy_state_from(source.bank_);
  output_ = source.output_;
}

}  // namespace corvina::synth
