/*
 * Renders one voice as a sum of sine partials, computed in spans of up to 256 frames and added
 * equally to both output channels. prepare_spectrum() derives each partial's step, amplitude and
 * decay from note_ and settings_, so it runs again whenever either changes. start() on a sounding
 * voice first copies the old partials into restart_, and the two sounds are then crossfaded inside
 * render_span(). A restart during that crossfade folds what remains of the older sound into
 * residue_. The envelope decides whether the voice is alive: once it is idle, rendering stops and
 * both leftovers are dropped.
 */
#include "synth/instruments/models/additive.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "sync/float_rules.hpp"
#include "synth/instruments/models/fast_sine.hpp"
#include "synth/instruments/models/pitch_law.hpp"

namespace corvina::synth {

using sync::finite_or_clamp;

// The first number in each call equals that field's default in the struct, and the next two are
// its lower and upper limits, so a changed default has to be changed in both places. A partial
// count of 0 becomes 1.
AdditiveSettings AdditiveSettings::sanitized() const noexcept {
  AdditiveSettings out;
  out.attack_ms = finite_or_clamp(attack_ms, 5.0f, 0.5f, 20000.0f);
  out.decay_ms = finite_or_clamp(decay_ms, 150.0f, 1.0f, 20000.0f);
  out.sustain = finite_or_clamp(sustain, 0.7f, 0.0f, 1.0f);
  out.release_ms = finite_or_clamp(release_ms, 250.0f, 2.0f, 30000.0f);
  out.tilt = finite_or_clamp(tilt, -9.0f, -24.0f, 0.0f);
  out.even_balance = finite_or_clamp(even_balance, 0.0f, -1.0f, 1.0f);
  out.inharmonicity = finite_or_clamp(inharmonicity, 0.0006f, 0.0f, 0.02f);
  out.partial_damping = finite_or_clamp(partial_damping, 0.5f, 0.0f, 1.0f);
  out.gain = finite_or_clamp(gain, 1.0f, 0.0f, 4.0f);
  out.partials = partials == 0 ? 1 : (partials > kMaxPartials ? kMaxPartials : partials);
  return out;
}

AdditiveVoice::AdditiveVoice(const AdditiveSettings& settings, float rate)
    : settings_(settings), rate_(model_rate(rate)), kernel_path_(default_kernel_path()), residue_(rate_, false) {
  // configure_envelope() passes the envelope's own rate back to it, so the rate has to be stored
  // first.
  envelope_.rate = rate_;
  configure_envelope();
  envelope_.clear();
  partial_level_.fill(1.0f);
  partial_decay_.fill(1.0f);
  fade_.coefficient = VoiceFade::coefficient_for(rate_);
  restart_.fade = RestartFade::for_rate(rate_);
  prepare_spectrum();
}

void AdditiveVoice::configure_envelope() noexcept {
  envelope_.configure(envelope_.rate, settings_.attack_ms, settings_.decay_ms, settings_.sustain,
                      settings_.release_ms);
}

// Phases and partial levels are not touched, so a sounding voice can be recalculated without
// restarting its waves.
void AdditiveVoice::prepare_spectrum() noexcept {
  const float f0 = pitch_law::frequency(note_);
  partial_count_ = std::min<std::size_t>(settings_.partials, kMaxPartials);
  const float fundamental_stretch = std::sqrt(1.0f + settings_.inharmonicity);
  float sum = 0.0f;
  for (std::size_t slot = 0; slot < kMaxPartials; ++slot) {
    const float k = static_cast<float>(slot + 1);
    if (slot >= partial_count_) {
      amplitude_[slot] = 0.0f;
      increment_[slot] = 0.0f;
      partial_decay_[slot] = 1.0f;
      continue;
    }
    // Factor per frame that leaves partial 1 undamped. With damping 0.5, partial 3 gets exp(-3 /
    // rate), which brings it to about 5 % after one second.
    partial_decay_[slot] = std::exp(-3.0f * settings_.partial_damping * (k - 1.0f) / rate_);
    // The stretch is relative to the fundamental's, so that partial 1 sounds
    // at the note's own frequency (exactly: x / x is 1).
    const float stretch = std::sqrt(1.0f + settings_.inharmonicity * k * k) / fundamental_stretch;
    const float fk = f0 * k * stretch;
    // Partials at or above 0.45 of the rate, 21600 Hz at 48000, are silenced because they would
    // come near or pass half the rate and fold back as false tones. The negated test also catches
    // NaN.
    if (!(fk < 0.45f * rate_)) {
      amplitude_[slot] = 0.0f;
      increment_[slot] = 0.0f;
      continue;
    }
    increment_[slot] = fk / rate_;
    const bool even = (slot + 1) % 2 == 0;
    // A positive balance lifts even partials and lowers odd ones, the fundamental included: 0.3
    // gives 1.3 and 0.85. A negative one only lowers the even partials.
    const float balance = even ? 1.0f + settings_.even_balance : 1.0f - 0.5f * std::max(settings_.even_balance, 0.0f);
    // The tilt applies per doubling of k: at -9, partial 2 lies 9 dB down (about 0.355) and
    // partial 4 lies 18 dB down.
    amplitude_[slot] = balance * std::pow(10.0f, settings_.tilt * std::log2(k) / 20.0f);
    sum += amplitude_[slot];
  }
  // Silenced partials are not in the sum, so high notes with few partials left are still scaled to
  // a total of 1. The test avoids dividing by zero when none is left.
  if (sum > 1.1920929e-7f) {
    for (std::size_t slot = 0; slot < partial_count_; ++slot) amplitude_[slot] /= sum;
  }
}

void AdditiveVoice::apply_settings(const AdditiveSettings& settings) noexcept {
  settings_ = settings;
  configure_envelope();
  prepare_spectrum();
}

void AdditiveVoice::start(std::uint8_t key, float cents, float velocity) noexcept {
  if (envelope_.idle()) {
    restart_.fade.stop();
    residue_.clear();
  } else {
    // Has to run before note_, voice_gain_ and the spectrum are overwritten, since it copies the
    // sound they describe.
    begin_crossfade();
  }
  // A voice restarted while fading out must not carry the fade into its new note;
  // begin_crossfade() has already taken over the fade's state.
  if (fade_.active) {
    envelope_.clear();
    fade_.clear();
  }
  note_ = pitch_law::note_number(static_cast<float>(key), cents);
  const float v = pitch_law::velocity(velocity);
  voice_gain_ = v * v;
  prepare_spectrum();
  partial_level_.fill(1.0f);
  envelope_.trigger();
}

void AdditiveVoice::begin_crossfade() noexcept {
  // The sound now heard at 1 - the running crossfade's weight goes on from
  // that weight.
  const float heard = restart_.fade.active() ? 1.0f - restart_.fade.weight : 1.0f;
  // restart_ can hold only one old sound, so the rest of the running crossfade is rendered into
  // the residue before the fields are replaced. The loop stops at the end of that fade or of the
  // room, whichever comes first.
  if (restart_.fade.active()) {
    const FadeResidue::Room room = residue_.begin_fold();
    for (std::size_t k = 0; k < room.frames && restart_.fade.active(); k += kRenderSpan) {
      const std::size_t n = std::min(kRenderSpan, room.frames - k);
      residue_.end_fold(k + add_old_sound(room.left + k, n, false));
    }
    restart_.fade.stop();
  }
  if (fade_.active) residue_.fade_by(fade_);
  restart_.phase = phase_;
  restart_.increment = increment_;
  restart_.amplitude = amplitude_;
  restart_.level = partial_level_;
  restart_.decay = partial_decay_;
  restart_.partial_count = partial_count_;
  // The old sound keeps one fixed gain through the crossfade, because envelope_ goes on to serve
  // the new note.
  restart_.gain = envelope_.settled_level() * voice_gain_ * heard;
  restart_.fade.begin(fade_.active, fade_.gain);
}

// n must not exceed kRenderSpan, the size of the accumulator; both callers keep to this.
std::size_t AdditiveVoice::add_old_sound(float* out, std::size_t n, bool mix_new) noexcept {
  using fast_sine::f32x4;
  std::array<f32x4, kRenderSpan> acc;
  for (std::size_t i = 0; i < n; ++i) acc[i] = fast_sine::splat(0.0f);
  const PartialBank bank{restart_.phase.data(), restart_.increment.data(), restart_.amplitude.data(),
                         restart_.level.data(), restart_.decay.data()};
  // Partials run in groups of four, rounded up: 13 partials take 4 groups. The spare slots have
  // amplitude 0.
  add_partials(kernel_path_, bank, (restart_.partial_count + 3) / 4, acc.data(), n);
  std::size_t i = 0;
  for (; i < n && restart_.fade.active(); ++i) {
    const float weight = restart_.fade.take();
    const float old = fast_sine::sum(acc[i]) * restart_.gain * weight;
    // Frames after the end of the fade are not visited, which leaves the new sound there at full
    // weight.
    out[i] = mix_new ? out[i] * (1.0f - weight) + old : out[i] + old;
  }
  return i;
}

void AdditiveVoice::mix_crossfade(float* s, std::size_t n) noexcept {
  if (restart_.fade.active()) add_old_sound(s, n, true);
  // Added after the weighting, so that the residue is not scaled down along with the new sound.
  residue_.add_to(s, nullptr, n);
}

void AdditiveVoice::reset() noexcept {
  restart_.fade.stop();
  residue_.clear();
  envelope_.clear();
  fade_.clear();
  phase_.fill(0.0f);
  partial_level_.fill(1.0f);
  note_ = 60.0f;
  voice_gain_ = 0.0f;
  prepare_spectrum();
}

void AdditiveVoice::render(float* left, float* right, std::size_t frames) noexcept {
  while (frames > 0 && !envelope_.idle()) {
    const std::size_t c = frames < kRenderSpan ? frames : kRenderSpan;
    const std::size_t done = render_span(left, right, c);
    // A short span means that the voice ended inside it; the remaining output frames keep what the
    // caller had in them.
    if (done < c) break;
    left += c;
    right += c;
    frames -= c;
  }
  // A crossfade ends with the voice.
  if (envelope_.idle()) {
    restart_.fade.stop();
    residue_.clear();
  }
}

// The envelope and fade gains come first, each over the whole span, so that
// the partials can then run group by group with their state in registers.
std::size_t AdditiveVoice::render_span(float* left, float* right, std::size_t frames) noexcept {
  using fast_sine::f32x4;
  std::array<float, kRenderSpan> envelope;
  std::array<float, kRenderSpan> fade;
  bool faded_out = false;
  const std::size_t n = run_voice_span(envelope_, fade_, envelope.data(), fade.data(), frames, faded_out);
  // The gains for these n frames are already in the arrays, so clearing the envelope here ends the
  // voice without losing its last frames.
  if (faded_out) envelope_.clear();
  std::array<f32x4, kRenderSpan> acc;
  for (std::size_t i = 0; i < n; ++i) acc[i] = fast_sine::splat(0.0f);
  // Slots past the count have amplitude 0 and stay untouched like every
  // silent partial (their phase and level are masked).
  const PartialBank bank{phase_.data(), increment_.data(), amplitude_.data(), partial_level_.data(),
                         partial_decay_.data()};
  add_partials(kernel_path_, bank, (partial_count_ + 3) / 4, acc.data(), n);
  if (crossfading()) {
    std::array<float, kRenderSpan> mixed;
    // The envelope and voice gain shape only the new sound, as the old one brings its own gain.
    // The voice fade is applied after the mix, so it covers both.
    for (std::size_t i = 0; i < n; ++i) mixed[i] = fast_sine::sum(acc[i]) * envelope[i] * voice_gain_;
    mix_crossfade(mixed.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const float s = mixed[i] * fade[i];
      left[i] += s;
      right[i] += s;
    }
    if (faded_out) {
      restart_.fade.stop();
      residue_.clear();
    }
    return n;
  }
  // Four frames at a time, each frame's sum in its own lane.
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    f32x4 s = fast_sine::sum_each(&acc[i]);
    s = s * fast_sine::load(&envelope[i]) * voice_gain_;
    s *= fast_sine::load(&fade[i]);
    fast_sine::store(left + i, fast_sine::load(left + i) + s);
    fast_sine::store(right + i, fast_sine::load(right + i) + s);
  }
  // Takes the up to three frames left over: n = 10 leaves two. The gains are multiplied in the
  // same order as above; keep the two loops alike, so that a frame's rounding does not depend on
  // its place in the span.
  for (; i < n; ++i) {
    float s = fast_sine::sum(acc[i]);
    s = s * envelope[i] * voice_gain_;
    s *= fade[i];
    left[i] += s;
    right[i] += s;
  }
  return n;
}

// The stored path serves the new partials and the crossfading old ones alike, so one switch covers
// both.
bool AdditiveVoice::use_kernel_path(KernelPath path) noexcept {
  if (!kernel_path_supported(path)) return false;
  kernel_path_ = path;
  return true;
}

}  // namespace corvina::synth
