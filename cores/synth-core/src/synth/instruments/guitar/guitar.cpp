/*
 * Renders plucked notes by exciting a string loop per voice, shaping its output with the attack
 * ramp and passing it through the resonant body. Each voice adds its mono result to the buffers it
 * is given and clears itself once string and body have both died away, or when a fade ends. The
 * instrument then applies smoothed gain and pan to the summed voices. Setting changes reach a
 * ringing voice without restarting it, while its released state decides which decay time the loop
 * uses.
 */
#include "synth/instruments/guitar/guitar.hpp"

#include <algorithm>
#include <cmath>

#include "sync/float_rules.hpp"
#include "synth/instruments/models/pitch_law.hpp"

namespace corvina::synth {

using sync::finite_or_clamp;

namespace {

constexpr std::uint32_t kGoldenRatio32 = 2654435769u;

struct Resonance {
  float hz;
  float q;
};
// GuitarBody::kWeights divides by these same q values in this order, so a change here needs the
// matching change there.
constexpr std::array<Resonance, 3> kResonances{{{110.0f, 6.5f}, {205.0f, 8.5f}, {435.0f, 7.0f}}};
constexpr std::size_t kLowCut = 3;
constexpr std::size_t kHighCut = 4;

// Ramp step per frame: 0.6 ms at 48000 Hz is 28.8 frames, so about 0.035. The floor of one frame
// caps the step at 1.
float attack_increment_for(float attack_ms, float rate) noexcept {
  return 1.0f / std::max(attack_ms * rate / 1000.0f, 1.0f);
}

}  // namespace

// A non-finite field takes its default and a finite one is clamped: a NaN decay becomes 4.2 and 50
// becomes 20. The pan limits keep both square roots of the pan law real.
GuitarSettings GuitarSettings::sanitized() const noexcept {
  GuitarSettings out;
  out.decay_seconds = finite_or_clamp(decay_seconds, 4.2f, 0.05f, 20.0f);
  out.damping = finite_or_clamp(damping, 0.3f, 0.0f, 1.0f);
  out.brightness = finite_or_clamp(brightness, 0.72f, 0.0f, 1.0f);
  out.pick_position = finite_or_clamp(pick_position, 0.18f, 0.02f, 0.48f);
  out.attack_ms = finite_or_clamp(attack_ms, 0.6f, 0.1f, 8.0f);
  out.release_ms = finite_or_clamp(release_ms, 110.0f, 20.0f, 500.0f);
  out.body_mix = finite_or_clamp(body_mix, 0.65f, 0.0f, 1.0f);
  out.body_size = finite_or_clamp(body_size, 1.0f, 0.7f, 1.4f);
  out.pan = finite_or_clamp(pan, 0.0f, -1.0f, 1.0f);
  out.gain = finite_or_clamp(gain, 0.75f, 0.0f, 4.0f);
  out.seed = seed == 0 ? kGuitarDefaultSeed : seed;
  return out;
}

std::uint32_t guitar_voice_seed(std::uint32_t index, std::uint32_t seed) noexcept {
  // The multiplier is odd, so different indexes give different values before the zero check.
  const std::uint32_t s = ((index + 1u) * kGoldenRatio32) ^ seed;
  return s == 0 ? kStringLoopDefaultSeed : s;
}

float guitar_left_level(float pan) noexcept { return std::sqrt(1.0f - pan); }
float guitar_right_level(float pan) noexcept { return std::sqrt(1.0f + pan); }
float guitar_decay_time(float seconds) noexcept { return finite_or_clamp(seconds, 2.5f, 0.05f, 20.0f); }
float guitar_energy_coefficient(float rate) noexcept { return 1.0f - std::exp(-1.0f / (0.02f * rate)); }

// ---- body ----

GuitarBody::GuitarBody(float rate, float body_size) noexcept {
  for (auto& f : filters_) f = filter::Svf32::make(rate);
  for (std::size_t i = 0; i < kResonances.size(); ++i) filters_[i].mode = filter::SvfMode::Bandpass;
  retune_resonances(body_size);
  filters_[kLowCut].set_cutoff_q(48.0f, 0.7f);
  filters_[kLowCut].mode = filter::SvfMode::Highpass;
  // The cap follows low sample rates: 22050 Hz gives 7056 Hz, while 48000 Hz stays at 8500.
  filters_[kHighCut].set_cutoff_q(std::min(0.32f * filters_[kHighCut].rate, 8500.0f), 0.7f);
  filters_[kHighCut].mode = filter::SvfMode::Lowpass;
}

void GuitarBody::retune_resonances(float body_size) noexcept {
  for (std::size_t i = 0; i < kResonances.size(); ++i) {
    // A larger body lowers the resonances: size 1.4 moves 110 Hz to about 78.6. The running
    // integrators are not touched, so a ringing body carries on.
    filters_[i].set_cutoff_q(kResonances[i].hz / body_size, kResonances[i].q);
  }
  // run() takes the resonance coefficients from the lanes, so without this copy a retune would not
  // be heard.
  load_lanes();
}

void GuitarBody::load_lanes() noexcept {
  for (std::size_t i = 0; i < kResonances.size(); ++i) {
    a1_[i] = filters_[i].a1;
    a2_[i] = filters_[i].a2;
    a3_[i] = filters_[i].a3;
  }
}

std::array<filter::Svf32, 5> GuitarBody::filters() const noexcept {
  std::array<filter::Svf32, 5> out = filters_;
  for (std::size_t i = 0; i < kResonances.size(); ++i) {
    // The resonances' integrators advance only in the lanes, so the copies need them filled in.
    out[i].ic1 = ic1_[i];
    out[i].ic2 = ic2_[i];
  }
  return out;
}

GuitarBody::Run GuitarBody::run() const noexcept {
  return {a1_, a2_, a3_, ic1_, ic2_, filters_[kLowCut], filters_[kHighCut]};
}

// The lane coefficients are not written back because processing never changes them.
void GuitarBody::keep(const Run& r) noexcept {
  ic1_ = r.ic1;
  ic2_ = r.ic2;
  filters_[kLowCut] = r.low_cut;
  filters_[kHighCut] = r.high_cut;
}

void GuitarBody::reset() noexcept {
  for (auto& f : filters_) f.reset();
  ic1_ = Lanes{};
  ic2_ = Lanes{};
}

// ---- voice ----

GuitarVoice::GuitarVoice(std::uint32_t index, const GuitarSettings& settings, float rate)
    : loop_(guitar_voice_seed(index, settings.seed), rate, 20.0f),
      body_(loop_.sample_rate(), settings.body_size),
      settings_(settings),
      index_(index),
      rate_(loop_.sample_rate()),
      body_coefficient_(guitar_energy_coefficient(rate_)),
      attack_increment_(attack_increment_for(settings.attack_ms, rate_)) {
  // A damping setting of 0.3 reaches the loop as 0.18, and 1 as 0.6.
  loop_.damping = 0.6f * settings.damping;
  loop_.retune();
  loop_.decay_seconds = settings.decay_seconds;
  loop_.retune();
  fade_.coefficient = VoiceFade::coefficient_for(rate_);
}

void GuitarVoice::clear() noexcept {
  loop_.reset();
  body_.reset();
  body_energy_ = 0.0f;
  attack_ramp_ = 0.0f;
  struck_ = released_ = sounding_ = false;
  fade_.clear();
}

void GuitarVoice::start(std::uint8_t key, float cents, float velocity) noexcept {
  // Must precede the repeated-key test: it ends the fade and makes even the same key start afresh.
  if (fade_.active) clear();
  // A repeated key on a ringing string keeps its vibration and its ramp.
  if (!(sounding_ && struck_ && key_ == key)) {
    loop_.reset();
    attack_ramp_ = 0.0f;
  }
  // Undoes the short decay that release() may have left in the loop.
  loop_.decay_seconds = guitar_decay_time(settings_.decay_seconds);
  loop_.retune();
  struck_ = true;
  key_ = key;
  released_ = false;
  const float v = pitch_law::velocity(velocity);
  const float frequency = pitch_law::frequency(pitch_law::note_number(static_cast<float>(key), cents));
  // With v = 1 and brightness 0.72 this is 1.1 × 0.72 = 0.792; full brightness would give 1.1 and
  // is clamped to 1.
  const float strike = std::clamp((0.45f * v + 0.65f) * settings_.brightness, 0.0f, 1.0f);
  excitation::excite_string(loop_, frequency, v * v, strike, settings_.pick_position);
  // A strike too weak to lift the loop above the floor leaves the voice silent and render skips
  // it.
  sounding_ = loop_.energy() > kEnergyFloor;
}

void GuitarVoice::release() noexcept {
  if (!sounding_ || released_) return;
  // The string is not cut but rings out faster: 110 ms becomes a decay of 0.11 s, and anything
  // under 50 ms is raised to 0.05 s.
  loop_.decay_seconds = guitar_decay_time(settings_.release_ms / 1000.0f);
  loop_.retune();
  released_ = true;
}

void GuitarVoice::apply_settings(const GuitarSettings& settings) noexcept {
  if (settings.seed != settings_.seed) loop_.reseed(guitar_voice_seed(index_, settings.seed));
  settings_ = settings;
  loop_.damping = 0.6f * settings.damping;
  loop_.retune();
  // A released string keeps its release decay; the new decay setting applies from the next start.
  if (!released_) {
    loop_.decay_seconds = settings.decay_seconds;
    loop_.retune();
  }
  attack_increment_ = attack_increment_for(settings.attack_ms, rate_);
  body_.retune_resonances(settings.body_size);
}

void GuitarVoice::render(float* left, float* right, std::size_t frames) noexcept {
  if (!sounding_) return;
  // Everything a frame touches is a local here: the writes into the loop and
  // the output would otherwise reload the voice's fields every frame.
  StringLoopRun loop = loop_.run();
  GuitarBody::Run body = body_.run();
  VoiceFade fade = fade_;
  float ramp = attack_ramp_;
  float energy = body_energy_;
  const float coefficient = body_coefficient_, mix = settings_.body_mix;
  float taps[kGuitarPassFrames];
  for (std::size_t done = 0; done < frames;) {
    const std::size_t m = std::min(frames - done, kGuitarPassFrames);
    // The shape is a smoothstep: r = 0.25 scales the tap by about 0.156, r = 0.5 by 0.5, and r = 1
    // passes it unchanged as string_taps requires.
    const std::size_t quiet = string_taps(loop, ramp, attack_increment_, kEnergyFloor, taps, m,
                                          [](float s, float r) { return (3.0f - 2.0f * r) * r * r * s; });
    for (std::size_t i = 0; i < m; ++i) {
      float o = body.process(taps[i], mix);
      energy += (o * o - energy) * coefficient;
      bool died;
      if (fade.active) {
        died = fade.apply(o);
      } else {
        // Body energy starts at 0 on a cleared voice, so that test alone would end a note on its
        // first frames. While the loop stays above its floor, quiet equals m and no frame of the
        // pass can end the voice.
        died = energy < kBodyFloor && i >= quiet;
      }
      left[done + i] += o;
      right[done + i] += o;
      if (died) {
        // The local copies are dropped on purpose, since storing them would overwrite the cleared
        // state.
        clear();
        return;
      }
    }
    done += m;
  }
  loop_.keep(loop);
  body_.keep(body);
  fade_ = fade;
  attack_ramp_ = ramp;
  body_energy_ = energy;
}

// ---- instrument ----

GuitarInstrument::GuitarInstrument(std::uint64_t polyphony, const GuitarSettings& settings, float rate)
    : ModelFrame(polyphony, settings.sanitized(), rate, [](std::size_t index, const GuitarSettings& s, float r) {
        return GuitarVoice(static_cast<std::uint32_t>(index), s, r);
      }) {
  // Pan moves at the same speed as gain, and starts on its target so the first note does not
  // glide.
  for (auto* level : {&left_, &right_}) level->coefficient = gain_.coefficient;
  left_.current = left_.target = guitar_left_level(settings_.pan);
  right_.current = right_.target = guitar_right_level(settings_.pan);
}

void GuitarInstrument::apply_settings(const InstrumentSettings& message) {
  // Runs first because the levels below are read from settings_. Only the targets change, so
  // render glides to the new pan.
  ModelFrame::apply_settings(message);
  if (!message.is(GuitarSettings::kKind)) return;
  const float l = guitar_left_level(settings_.pan), r = guitar_right_level(settings_.pan);
  if (std::isfinite(l)) left_.target = l;
  if (std::isfinite(r)) right_.target = r;
}

void GuitarInstrument::render(std::span<float> left, std::span<float> right) {
  const std::size_t n = std::min(left.size(), right.size());
  if (n == 0) return;
  // The smoothers still advance through silence, so a later note meets the gain and pan due by
  // then.
  if (pool_.is_idle()) {
    gain_.advance(n);
    left_.advance(n);
    right_.advance(n);
    return;
  }
  // Settled smoothers step to the values they hold: one constant each.
  if (output_gain_settled(gain_) && output_gain_settled(left_) && output_gain_settled(right_)) {
    const float g = gain_.current, l = left_.current, r = right_.current;
    render_chunks(n, [&](std::size_t j, std::size_t i) {
      left[i] += scratch_left_[j] * g * l;
      right[i] += scratch_left_[j] * g * r;
    });
    return;
  }
  render_chunks(n, [&](std::size_t j, std::size_t i) {
    // Each smoother steps once per frame and both channels share the gain step; a second step
    // would double its speed.
    const float g = gain_.step();
    const float l = left_.step();
    const float r = right_.step();
    // Both scratch buffers hold the same mono sum.
    left[i] += scratch_left_[j] * g * l;
    right[i] += scratch_left_[j] * g * r;
  });
}

void GuitarInstrument::reset() {
  ModelFrame::reset();
  // Jumps to the current pan, dropping any glide in progress.
  left_.current = left_.target = guitar_left_level(settings_.pan);
  right_.current = right_.target = guitar_right_level(settings_.pan);
}

}  // namespace corvina::synth
