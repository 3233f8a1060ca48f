#include "synth/instruments/models/subtractive.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "synth/instruments/models/pitch_law.hpp"

namespace corvina::synth {

namespace {

constexpr std::uint32_t kGoldenRatio32 = 2654435769u;

float clamp_unit(float v) noexcept { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

float pulse_width(float w) noexcept {
  if (!std::isfinite(w)) return 0.5f;
  return w < 0.05f ? 0.05f : (w > 0.95f ? 0.95f : w);
}

OscillatorShape shape_of(std::uint8_t byte) noexcept {
  return byte <= 3 ? static_cast<OscillatorShape>(byte) : OscillatorShape::Saw;
}

void set_shape(BandlimitedOscillator& osc, std::uint8_t byte) noexcept {
  const OscillatorShape next = shape_of(byte);
  // The triangle's integrator starts where the wave stands at this phase,
  // so that switching to it does not jump.
  if (next == OscillatorShape::Triangle && osc.shape != OscillatorShape::Triangle) {
    osc.integrator = 1.0f - 4.0f * std::fabs(osc.phase - 0.5f);
  }
  osc.shape = next;
}

}  // namespace

SubtractiveVoice::SubtractiveVoice(std::size_t index, const SubtractiveSettings& settings, float rate) noexcept
    : filter_(filter::Svf32::make(rate)), rate_(model_rate(rate)) {
  for (BandlimitedOscillator* osc : {&osc1_, &osc2_}) {
    osc->rate = rate_;
    osc->phase = 0.0f;
    osc->increment = std::fmin(0.45f * rate_, 440.0f) / rate_;
    osc->pulse_width = 0.5f;
    osc->integrator = -1.0f;
    osc->leak = 1.0f - std::fmax(osc->increment / 4.0f, 1.0f / (0.15f * rate_));
    osc->shape = OscillatorShape::Saw;
  }
  filter_env_.rate = rate_;
  amp_env_.rate = rate_;
  filter_env_.clear();
  amp_env_.clear();
  noise_ = WhiteNoiseNode::make((static_cast<std::uint32_t>(index + 1) * kGoldenRatio32) | 1u);
  fade_.coefficient = VoiceFade::coefficient_for(rate_);
  apply_settings(settings);
}

void SubtractiveVoice::configure_envelopes() noexcept {
  const auto& s = settings_;
  filter_env_.configure(rate_, s.filter_attack_ms, s.filter_decay_ms, s.filter_sustain, s.filter_release_ms);
  amp_env_.configure(rate_, s.amp_attack_ms, s.amp_decay_ms, s.amp_sustain, s.amp_release_ms);
}

void SubtractiveVoice::apply_settings(const SubtractiveSettings& settings) noexcept {
  settings_ = settings;
  forget_pitch_cache();
  set_shape(osc1_, settings.osc1_shape);
  set_shape(osc2_, settings.osc2_shape);
  osc1_.pulse_width = pulse_width(settings.osc1_pulse_width);
  osc2_.pulse_width = pulse_width(settings.osc2_pulse_width);
  configure_envelopes();
  float lfo = settings.lfo_rate_hz;
  lfo = std::isfinite(lfo) ? (lfo < 0.0f ? 0.0f : (lfo > 40.0f ? 40.0f : lfo)) : 1.0f;
  vibrato_increment_ = lfo / rate_;
}

void SubtractiveVoice::silence() noexcept {
  filter_env_.clear();
  amp_env_.clear();
  filter_.reset();
  fade_.clear();
}

void SubtractiveVoice::start(std::uint8_t key, float cents, float velocity) noexcept {
  if (fade_.active) silence();
  note_ = pitch_law::note_number(static_cast<float>(key), cents);
  velocity_ = pitch_law::velocity(velocity);
  voice_gain_ = velocity_ * velocity_;
  filter_env_.trigger();
  amp_env_.trigger();
}

void SubtractiveVoice::release() noexcept {
  filter_env_.release();
  amp_env_.release();
}

void SubtractiveVoice::reset() noexcept {
  silence();
  for (BandlimitedOscillator* osc : {&osc1_, &osc2_}) {
    osc->phase = 0.0f;
    osc->integrator = -1.0f;
  }
  vibrato_phase_ = 0.0f;
  noise_.reset();
  note_ = 60.0f;
  velocity_ = 0.0f;
  voice_gain_ = 0.0f;
}

float SubtractiveVoice::oscillator_sample(BandlimitedOscillator& osc, float& last_note, std::int8_t octave,
                                          float detune, float level, float vibrato) noexcept {
  const float note = 12.0f * static_cast<float>(octave) + note_ + (detune + settings_.vibrato_cents * vibrato) / 100.0f;
  // Increment and leak are a function of the note alone: a held note
  // without vibrato skips the power of two.
  if (std::bit_cast<std::uint32_t>(note) != std::bit_cast<std::uint32_t>(last_note)) {
    last_note = note;
    set_legacy_frequency(osc, pitch_law::frequency(note));
  }
  return osc.next_sample() * level;
}

void SubtractiveVoice::render(float* left, float* right, std::size_t frames) noexcept {
  const auto& s = settings_;
  // Without vibrato depth the LFO only turns: 0 · sin is ±0, and adding ±0 to
  // a detune leaves every oscillator note's bits as they are.
  const bool vibrato = s.vibrato_cents != 0.0f;
  for (std::size_t i = 0; i < frames && !amp_env_.idle(); ++i) {
    const float v = vibrato ? std::sin(2.0f * std::numbers::pi_v<float> * vibrato_phase_) : 0.0f;
    vibrato_phase_ += vibrato_increment_;
    if (vibrato_phase_ >= 1.0f) vibrato_phase_ -= 1.0f;
    const float o1 = oscillator_sample(osc1_, osc1_note_, s.osc1_octave, s.osc1_detune_cents, s.osc1_level, v);
    const float o2 = oscillator_sample(osc2_, osc2_note_, s.osc2_octave, s.osc2_detune_cents, s.osc2_level, v);
    const float mix = noise_.step(s.noise_level) + o2 + o1;

    const float f = clamp_unit(filter_env_.next_level());
    const float octaves =
        2.0f * s.velocity_to_cutoff * velocity_ + s.key_tracking * (note_ - 60.0f) / 12.0f + s.filter_env_octaves * f;
    // The filter is tuned only when its cutoff moves; settings changes clear
    // the cached octaves, so a new resonance is taken on the next frame.
    if (std::bit_cast<std::uint32_t>(octaves) != std::bit_cast<std::uint32_t>(cutoff_octaves_)) {
      cutoff_octaves_ = octaves;
      cutoff_ = s.cutoff_hz * std::exp2(octaves);
      filter_.set_cutoff_resonance(cutoff_, s.resonance);
    }
    const float y = filter_.tick(mix).low;

    float out = clamp_unit(amp_env_.next_level()) * y * voice_gain_;
    if (fade_.apply(out)) silence();
    left[i] += out;
    right[i] += out;
  }
}

SubtractiveInstrument::SubtractiveInstrument(std::uint64_t polyphony, const SubtractiveSettings& settings, float rate)
    : ModelFrame(polyphony, synth_model::clamp_settings_for_rate(settings, model_rate(rate)), rate,
                 [](std::size_t index, const SubtractiveSettings& s, float r) { return SubtractiveVoice(index, s, r); }) {}

}  // namespace corvina::synth
