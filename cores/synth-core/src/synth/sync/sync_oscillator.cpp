/*
 * Renders one sample per call for two oscillator nodes built on a shared leader and follower
 * phase. Each render calls step, which handles trigger and restart edges, derives frequencies and
 * sync settings and advances both phases, then filtered, which turns the trajectory into a
 * band-limited value. keep_history must follow the last filtered call, because the triangle law
 * still reads the previous sample there. write_common fills the last seven outputs from the same
 * trajectory.
 */
#include "synth/sync/sync_oscillator.hpp"

#include <bit>
#include <cmath>

#include "dsp/numerics/float_bits.hpp"
#include "sync/fatal.hpp"
#include "synth/unit_wrap.hpp"

namespace corvina::synth {

namespace {

constexpr std::string_view kPorts = "internal error: entered unreachable code: sync oscillator port index";

float node_rate(float rate) noexcept {
  if (!std::isfinite(rate)) return 48000.0f;
  return rate < 8000.0f ? 8000.0f : (rate > 1536000.0f ? 1536000.0f : rate);
}

// frac(v) × period, formed exactly.
PhaseRecord start_phase(float v, double period) noexcept {
  // A start of 1.25 at 48000 Hz wraps to 0.25 and is held as 12000 of 48000; lo keeps the rounding
  // error of the product, and a non-finite start becomes 0.
  const double a = std::isfinite(v) ? wrap_unit(static_cast<double>(v)) : 0.0;
  const auto [hi, lo] = dsp::two_product(a, period);
  return {hi, lo, period};
}

float control(std::span<const float> controls, std::size_t i, float fallback) noexcept {
  return i < controls.size() ? controls[i] : fallback;
}

SyncMode mode_of(float c) noexcept {
  // The negated test sends NaN to Free too. Truncation makes 0.5 Free and 2.9 Reverse; anything
  // above 3 ends at Soft.
  if (!(c > 0.0f)) return SyncMode::Free;
  const float t = std::trunc(c > 255.0f ? 255.0f : c);
  return static_cast<SyncMode>(t > 3.0f ? 3 : static_cast<int>(t));
}

double clamp_unit(double x) noexcept { return x < -1.0 ? -1.0 : (x > 1.0 ? 1.0 : x); }

}  // namespace

SyncPair::SyncPair(SyncFilterLaw law, float rate, float leader_start, float follower_start,
                   std::span<const std::uint32_t> connected_inputs) noexcept
    : law_(law), rate_(node_rate(rate)) {
  const double period = static_cast<double>(rate_);
  leader_start_ = start_phase(leader_start, period);
  follower_start_ = start_phase(follower_start, period);
  leader_ = leader_start_;
  follower_ = follower_start_;
  for (const std::uint32_t port : connected_inputs) external_ = external_ || port == 8;
}

// Returns to the start phases fixed at construction, so later changes of the start controls have
// no effect. Clearing history_ and carries_ makes the next sample build its filter past from its
// own naive value.
void SyncPair::restart() noexcept {
  leader_ = leader_start_;
  follower_ = follower_start_;
  direction_ = 1;
  history_ = {};
  carries_ = {};
  trigger_gate_ = false;
  restart_gate_ = false;
  free_run_ = true;
}

void SyncPair::start_note(std::span<const float> controls) noexcept {
  sync::ensure(controls.size() >= 15, kPorts);
  if (controls[6] >= 0.5f) restart();
}

SyncPair::Step SyncPair::step(std::span<const float> inputs, std::span<const float> controls, bool multi) noexcept {
  sync::ensure(inputs.size() >= 12 && controls.size() >= 15, kPorts);
  bool trigger = false;
  if (external_) {
    const float x = inputs[8];
    // A trigger counts once, on the first sample at 0.5 or above; a lower or non-finite sample
    // arms it again.
    if (!std::isfinite(x) || x < 0.5f) {
      trigger_gate_ = false;
    } else if (!trigger_gate_) {
      trigger_gate_ = true;
      trigger = true;
    }
  }
  bool restarted = false;
  const float r = inputs[11];
  if (!std::isfinite(r) || r < 0.5f) {
    restart_gate_ = false;
  } else if (!restart_gate_) {
    restart();
    // restart has just cleared this gate; without setting it again, a held input would restart on
    // every sample.
    restart_gate_ = true;
    restarted = true;
  }
  SyncMode mode = mode_of(controls[11]);
  // One sample runs free after a restart, whether the gate caused it in this call or start_note
  // did earlier; the flag is used up here.
  if (restarted || free_run_) {
    mode = SyncMode::Free;
    free_run_ = false;
  }

  const double width = sync_math::clamp_width(static_cast<double>(controls[4]) + static_cast<double>(inputs[3]));
  const SyncParameters parameters{mode, static_cast<double>(controls[12]) + static_cast<double>(inputs[6]),
                                  static_cast<double>(controls[13]) + static_cast<double>(inputs[7])};
  const double read_offset =
      static_cast<double>(controls[14]) * static_cast<double>(inputs[10]) / 6.283185307179586;

  const float tuned = tuning_law::frequency_hz(tuning_, inputs.first(3), controls.first(3));
  // Control 9 counts hundredths of a semitone: 50, with control 8 at 7 and no offset, gives 7.5
  // semitones, a ratio of 2^0.625 or about 1.54. exp2f runs only when the bits of the sum change.
  float st = (controls[9] / 100.0f + controls[8]) + inputs[4];
  st = st < -192.0f ? -192.0f : (st > 192.0f ? 192.0f : st);
  const std::uint32_t key = std::bit_cast<std::uint32_t>(st);
  if (key != other_tuning_.key) {
    other_tuning_.key = key;
    other_tuning_.ratio = std::exp2f(st / 12.0f);
  }
  const float other = inputs[5] + (inputs[0] * controls[7]) * other_tuning_.ratio;
  const double leader_hz = static_cast<double>(multi ? other : tuned);
  const double follower_hz = static_cast<double>(multi ? tuned : other);

  SyncSource source;
  if (external_) source = trigger ? SyncSource{SyncSource::Kind::External, static_cast<double>(inputs[9])}
                                  : SyncSource{SyncSource::Kind::None, 0.0};
  const SyncTrajectory tr =
      SyncPhaseLaw::advance(leader_, follower_, direction_, parameters, rate_, leader_hz, follower_hz, source);
  return {tr, width, read_offset};
}

double SyncPair::filtered(SyncShape shape, const Step& s, CubicCarries& carries) const noexcept {
  if (law_ == SyncFilterLaw::Triangle)
    return PhaseShape::evaluate_pair(history_, s.trajectory, s.width, s.read_offset, shape);
  if (!carries.primed) {
    const double p = wrap_unit(s.trajectory.follower_start + s.read_offset);
    const double v = sync_math::naive(shape, std::isfinite(p) ? p : 0.0, s.width);
    // The weights 23/24, 1/2 and 1/24 are what earlier samples holding v would have left behind,
    // so a constant input starts at v instead of fading in.
    carries.carry = {0.9583333333333334 * v, v / 2.0, v / 24.0};
    carries.primed = true;
  }
  const std::array<double, 4> in = SyncWaveLaw::integrate_cubic(shape, s.trajectory, s.width, s.read_offset);
  // Each sample spreads over four outputs: its first piece completes this one, the other three
  // wait in the carries. For a constant 1 the pieces are 1/24, 11/24, 11/24 and 1/24, so 23/24 +
  // 1/24 gives 1 and the carries return to their primed values.
  const double out = clamp_unit(carries.carry[0] + in[0]);
  carries.carry = {in[1] + carries.carry[1], in[2] + carries.carry[2], in[3]};
  return out;
}

void SyncPair::keep_history(const Step& s) noexcept {
  if (law_ == SyncFilterLaw::Triangle) history_ = {SyncLawState::kTrajectory, s.trajectory, s.width, s.read_offset};
}

void SyncPair::copy_pair(const SyncPair& source) noexcept {
  // The assignment also takes over rate, start phases and external wiring; the law is checked
  // first because each law keeps its past in a different member.
  sync::ensure(law_ == source.law_, "checkpoint construction law");
  *this = source;
}

void SyncPair::write_common(const Step& s, std::span<float> outputs) const noexcept {
  const SyncTrajectory& tr = s.trajectory;
  // An event at time 0 replaces the phase before the sample begins, so the phase after it is
  // reported; with an event at 0.25 the old start phase stands.
  const bool at_zero = tr.synced && tr.event_time == 0.0;
  outputs[0] = static_cast<float>(tr.leader_start);
  outputs[1] = static_cast<float>(at_zero ? tr.phase_after_event : tr.follower_start);
  outputs[2] = tr.leader_wrapped ? 1.0f : 0.0f;
  outputs[3] = static_cast<float>(tr.leader_crossing);
  outputs[4] = tr.synced ? 1.0f : 0.0f;
  outputs[5] = static_cast<float>(tr.synced ? tr.event_time : 0.0);
  outputs[6] = static_cast<float>(tr.direction_after);
}

SyncOscillatorNode SyncOscillatorNode::make(Waveform waveform, SyncFilterLaw law, std::span<const float> controls,
                                            float rate, std::span<const std::uint32_t> connected_inputs) noexcept {
  return SyncOscillatorNode(waveform, law, rate, control(controls, 5, 0.0f), control(controls, 10, 0.0f),
                            connected_inputs);
}

void SyncOscillatorNode::render(std::span<const float> inputs, std::span<const float> controls,
                                std::span<float> outputs) noexcept {
  sync::ensure(outputs.size() >= 9, kPorts);
  const Step s = step(inputs, controls, false);
  const SyncShape shape = static_cast<SyncShape>(waveform_);
  const double y = filtered(shape, s, carries_[0]);
  keep_history(s);
  outputs[0] = static_cast<float>(static_cast<double>(controls[3]) * y);
  const SyncTrajectory& tr = s.trajectory;
  const double phase = tr.synced && tr.event_time == 0.0 ? tr.phase_after_event : tr.follower_start;
  const double p = wrap_unit(phase + s.read_offset);
  outputs[1] = static_cast<float>(sync_math::naive(shape, std::isfinite(p) ? p : 0.0, s.width));
  write_common(s, outputs.subspan(2));
}

void SyncOscillatorNode::copy_state(const SyncOscillatorNode& source) noexcept {
  copy_pair(source);
  waveform_ = source.waveform_;
}

MultiWaveOscillatorNode MultiWaveOscillatorNode::make(SyncFilterLaw law, std::span<const float> controls, float rate,
                                                      std::span<const std::uint32_t> connected_inputs) noexcept {
  // The sync clock leads: its start phase is control 10, the audible one 5.
  return MultiWaveOscillatorNode(law, rate, control(controls, 10, 0.0f), control(controls, 5, 0.0f),
                                 connected_inputs);
}

void MultiWaveOscillatorNode::render(std::span<const float> inputs, std::span<const float> controls,
                                     std::span<float> outputs) noexcept {
  sync::ensure(outputs.size() >= 11, kPorts);
  const Step s = step(inputs, controls, true);
  const double level = static_cast<double>(controls[3]);
  // Each shape keeps its own carries, but under the triangle law all four read the same history_,
  // which must not change until the loop ends.
  for (std::size_t k = 0; k < 4; ++k)
    outputs[k] = static_cast<float>(level * filtered(static_cast<SyncShape>(k), s, carries_[k]));
  keep_history(s);
  write_common(s, outputs.subspan(4));
}

void MultiWaveOscillatorNode::copy_state(const MultiWaveOscillatorNode& source) noexcept { copy_pair(source); }

}  // namespace corvina::synth
