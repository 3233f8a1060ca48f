/*
 * Plays a shared sample at a variable step, shaped by an envelope and a velocity gain. A restart
 * does not cut the old sound: start() moves it into the tail, and what is left of an earlier tail
 * goes into the residue, so one voice can mix three layers. render() adds those layers before the
 * voice fade, which therefore covers them all. Voices use their settings as given; the instrument
 * sanitizes them against the sample's length before it builds the voices.
 */
#include "synth/instruments/models/sampler.hpp"

#include <cmath>
#include <limits>

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"
#include "synth/instruments/models/catmull_rom.hpp"
#include "synth/instruments/models/pitch_law.hpp"

namespace corvina::synth {

using sync::finite_or_clamp;

SamplerSettings SamplerSettings::sanitized(std::uint64_t frames) const noexcept {
  SamplerSettings out = *this;
  out.attack_ms = finite_or_clamp(attack_ms, 5.0f, 0.5f, 20000.0f);
  out.decay_ms = finite_or_clamp(decay_ms, 150.0f, 1.0f, 20000.0f);
  out.sustain = finite_or_clamp(sustain, 0.7f, 0.0f, 1.0f);
  out.release_ms = finite_or_clamp(release_ms, 250.0f, 2.0f, 30000.0f);
  out.tune_cents = finite_or_clamp(tune_cents, 0.0f, -100.0f, 100.0f);
  out.gain = finite_or_clamp(gain, 1.0f, 0.0f, 4.0f);
  out.root_key = root_key > 127 ? 127 : root_key;
  // The sum is taken in 64 bits so that a large start cannot wrap. With a start of 100, an end of
  // 108 is refused and 109 is kept.
  const bool fits = loop_end <= frames && static_cast<std::uint64_t>(loop_start) + 8 < loop_end;
  if (!fits) {
    out.loop_start = 0;
    out.loop_end = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, std::numeric_limits<std::uint32_t>::max()));
  }
  return out;
}

// base_step_ is declared before sample_, so it reads the sample's rate before the pointer is
// moved. A 44100 Hz sample at a model rate of 48000 Hz gives 0.91875 sample frames per output
// frame.
SamplerVoice::SamplerVoice(SharedPreparedSample sample, const SamplerSettings& settings, float rate)
    : base_step_(static_cast<double>(sample->sample_rate()) / static_cast<double>(model_rate(rate))),
      sample_(std::move(sample)),
      note_(static_cast<float>(settings.root_key)),
      settings_(settings),
      residue_(rate, true) {
  envelope_.rate = model_rate(rate);
  envelope_.configure(envelope_.rate, settings_.attack_ms, settings_.decay_ms, settings_.sustain, settings_.release_ms);
  envelope_.clear();
  fade_.coefficient = VoiceFade::coefficient_for(rate);
  tail_.fade = RestartFade::for_rate(rate);
  step_ = step_for(note_);
}

// base step × 2^((note − root) / 12) × 2^(tune / 1200).
double SamplerVoice::step_for(float note) const noexcept {
  // A non-finite note counts as 69 and the rest are held to ±150, which keeps the power finite. An
  // octave above the root doubles the base step.
  const float n = std::isfinite(note) ? (note < -150.0f ? -150.0f : (note > 150.0f ? 150.0f : note)) : 69.0f;
  const double semitones = (static_cast<double>(n) - static_cast<double>(settings_.root_key)) / 12.0;
  return base_step_ * std::exp2(semitones) * pitch_law::detune_factor(settings_.tune_cents);
}

// The position stays, so a held note carries on at the new step. The tail keeps its own step and
// gain but follows the new loop settings.
void SamplerVoice::apply_settings(const SamplerSettings& settings) noexcept {
  settings_ = settings;
  envelope_.configure(envelope_.rate, settings_.attack_ms, settings_.decay_ms, settings_.sustain, settings_.release_ms);
  step_ = step_for(note_);
}

void SamplerVoice::start(std::uint8_t key, float cents, float velocity) noexcept {
  // A sounding voice hands its sound to the tail and attacks afresh, so the
  // new note's first frame does not jump in under a running envelope. A
  // tail still fading plays out in the residue, under the voice's own fade
  // when that runs.
  if (tail_.fade.active()) {
    const FadeResidue::Room room = residue_.begin_fold();
    std::size_t k = 0;
    for (; k < room.frames && tail_.fade.active(); ++k) tail_frame(room.left[k], room.right[k]);
    residue_.end_fold(k);
    tail_.fade.stop();
  }
  // Comes after the fold so that the frames just folded are faded too, and before fade_ is cleared
  // below.
  if (fade_.active) residue_.fade_by(fade_);
  // Taken before voice_gain_ is overwritten, since the tail needs the old note's velocity.
  const float gain = envelope_.settled_level() * voice_gain_;
  if (!envelope_.idle() && !finished_ && gain != 0.0f) {
    tail_.position = position_;
    tail_.step = step_;
    tail_.gain = gain;
    tail_.fade.begin(fade_.active, fade_.gain);
  }
  envelope_.level = 0.0f;
  fade_.clear();
  note_ = pitch_law::note_number(static_cast<float>(key), cents);
  const float v = pitch_law::velocity(velocity);
  voice_gain_ = v * v;
  step_ = step_for(note_);
  position_ = 0.0;
  finished_ = false;
  envelope_.trigger();
}

void SamplerVoice::silence() noexcept {
  tail_.fade.stop();
  residue_.clear();
  envelope_.clear();
  position_ = 0.0;
  finished_ = false;
  fade_.clear();
}

void SamplerVoice::reset() noexcept {
  silence();
  note_ = static_cast<float>(settings_.root_key);
  voice_gain_ = 0.0f;
  step_ = step_for(note_);
}

bool SamplerVoice::read_frame(double& position, double step, float& left, float& right) const noexcept {
  left = catmull_rom::read(sample_->left(), position);
  right = catmull_rom::read(sample_->right(), position);
  position += step;
  if (!settings_.looping) return position >= static_cast<double>(sample_->frame_count());
  const double loop_start = static_cast<double>(settings_.loop_start);
  const double loop_end = static_cast<double>(settings_.loop_end);
  // The first pass plays from frame 0 up to the loop end, later ones from the loop start. With a
  // loop of 100..200, position 205 becomes 105; fmod also handles a step longer than the loop, so
  // 430 becomes 130. The end must lie above the start, as a zero length would give NaN.
  if (position >= loop_end) position = loop_start + std::fmod(position - loop_start, loop_end - loop_start);
  return false;
}

void SamplerVoice::tail_frame(float& left, float& right) noexcept {
  float tl = 0.0f, tr = 0.0f;
  // The gain is taken before the read, so the sample's last frame is still added when the read
  // stops the fade.
  const float g = tail_.gain * tail_.fade.take();
  if (read_frame(tail_.position, tail_.step, tl, tr)) tail_.fade.stop();
  left += g * tl;
  right += g * tr;
}

void SamplerVoice::render(float* left, float* right, std::size_t frames) noexcept {
  for (std::size_t i = 0; i < frames && sounding(); ++i) {
    float l = 0.0f, r = 0.0f;
    // The frame that reaches the end is still heard. After it l and r stay 0, and the voice sounds
    // on only until its envelope, tail and residue have run out.
    if (!finished_ && !envelope_.idle() && read_frame(position_, step_, l, r)) {
      finished_ = true;
      envelope_.release();
    }
    const float e = envelope_.next_level() * voice_gain_;
    float lv = e * l, rv = e * r;
    if (tail_.fade.active()) tail_frame(lv, rv);
    residue_.add_next(lv, rv);
    // This frame is still added below; the cleared state then ends the loop at its next check.
    if (fade_.apply(lv, rv)) silence();
    left[i] += lv;
    right[i] += rv;
  }
}

// The comma expression checks the pointer before frame_count() reads through it. The base is
// initialised before sample_, so the parameter still holds the sample while ModelFrame is
// constructed.
SamplerInstrument::SamplerInstrument(std::uint64_t polyphony, SharedPreparedSample sample,
                                     const SamplerSettings& settings, float rate)
    : ModelFrame(polyphony, (sync::ensure(sample != nullptr, "a sampler is built with its sample"), settings.sanitized(sample->frame_count())),
                 rate,
                 [&sample](std::size_t, const SamplerSettings& s, float r) { return SamplerVoice(sample, s, r); }),
      sample_(std::move(sample)) {}

}  // namespace corvina::synth
