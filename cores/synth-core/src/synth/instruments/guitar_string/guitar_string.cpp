/*
 * Plays one plucked string per instance: a pluck sets the string loop going, and render() adds its
 * sound, coloured by the guitar body, to the caller's two buffers. note_on() checks the request,
 * works out the fret position and excites the loop, while apply_fret() turns position and settings
 * into damping, decay and attack speed. When a ringing string changes pitch, hand_over() renders
 * its tail in advance, because the one loop is needed for the new note. Note-off, pedal and
 * silence calls set flags, a shorter decay or a level ramp; render_frames() decides when the sound
 * has ended, and clear() then makes the string idle.
 */
#include "synth/instruments/guitar_string/guitar_string.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "synth/instruments/models/model_frame.hpp"
#include "synth/instruments/models/pitch_law.hpp"

namespace corvina::synth {

namespace {

// note_on() and the render path test against the same two floors, so a string marked as sounding
// is one that rendering also counts as alive.
constexpr float kEnergyFloor = 1e-9f;
constexpr float kBodyFloor = 1e-10f;

struct FretRow {
  float position;
  FretShape shape;
};
// Rows must stay in rising position order: fret_shape() interpolates between neighbours and
// divides by the distance between them.
constexpr std::array<FretRow, 4> kFretTable{{{1.0f, {0.88f, 0.065f, 1.22f}},
                                             {7.0f, {1.08f, -0.025f, 0.92f}},
                                             {12.0f, {1.02f, 0.01f, 1.04f}},
                                             {24.0f, {0.92f, 0.045f, 1.14f}}}};

float string_rate(float rate) noexcept {
  if (!std::isfinite(rate)) return 48000.0f;
  return std::clamp(rate, 8000.0f, 384000.0f);
}

// Expects x in 0..1 and maps the ends to themselves with zero slope there, so a fade built on it
// starts and stops without a corner; 0.25 gives about 0.156.
float smoothstep(float x) noexcept { return (3.0f - 2.0f * x) * x * x; }

}  // namespace

FretShape fret_shape(FretPosition position, std::uint8_t fret, std::uint8_t capo) noexcept {
  if (position == FretPosition::Open) return {1.0f, 0.0f, 1.0f};
  if (position == FretPosition::OpenAtCapo) return {1.04f, 0.025f, 1.08f};
  // The table is read by distance from the uncapoed nut, so a capo shifts every fretted note up
  // the table.
  const float p = static_cast<float>(fret) + static_cast<float>(capo);
  // p is a whole number, so 7 and 12 land on the upper end of their segment and 8 and 13 start the
  // next. Fret 3 with capo 1 gives p = 4, lower = 0 and h = 3/6 = 0.5, hence a decay factor of
  // 0.98 and an attack factor of 1.07.
  const std::size_t lower = p < 8.0f ? 0 : (p < 13.0f ? 1 : 2);
  const FretRow& a = kFretTable[lower];
  const FretRow& b = kFretTable[lower + 1];
  const float h = std::clamp((p - a.position) / (b.position - a.position), 0.0f, 1.0f);
  auto mix = [h](float x, float y) { return x + (y - x) * h; };
  return {mix(a.shape.decay_factor, b.shape.decay_factor), mix(a.shape.damping_offset, b.shape.damping_offset),
          mix(a.shape.attack_factor, b.shape.attack_factor)};
}

// Members initialise in declaration order: settings_ comes first because string_seed() reads it,
// and handover_ precedes rate_, which is why its size calls string_rate() again. At 48000 Hz the
// buffer holds 192 frames, and it is never empty, so the modulo in hand_over() is valid.
GuitarStringInstrument::GuitarStringInstrument(const GuitarStringSettings& settings, float rate)
    : settings_(settings.sanitized()),
      handover_(std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(string_rate(rate) * 4.0 / 1000.0))), 0.0f),
      rate_(string_rate(rate)),
      loop_(string_seed(), rate_, 20.0f),
      body_(rate_, settings_.guitar.body_size),
      body_coefficient_(guitar_energy_coefficient(rate_)) {
  loop_.decay_seconds = guitar_decay_time(settings_.guitar.decay_seconds);
  loop_.retune();
  const float damping = 0.6f * settings_.guitar.damping;
  loop_.damping = std::isfinite(damping) ? damping : 0.21f;
  loop_.retune();
  const float coefficient = output_gain_coefficient(rate_);
  for (auto* s : {&gain_, &left_, &right_, &body_mix_}) s->coefficient = coefficient;
  // The ramp grows by this much per frame: 10 ms at 48000 Hz is 480 frames, so 1/480. The floor of
  // one frame avoids a division by zero and keeps the increment at 1 or below.
  attack_increment_ = 1.0f / std::max(rate_ * settings_.guitar.attack_ms / 1000.0f, 1.0f);
  follow_settings();
  set_smoothers_to_targets();
}

std::uint32_t GuitarStringInstrument::string_seed() const noexcept {
  return guitar_voice_seed(settings_.string_index, settings_.guitar.seed);
}

// Moves only the targets, so a settings change glides in during render(); the constructor and
// reset() follow it with set_smoothers_to_targets() to jump instead.
void GuitarStringInstrument::follow_settings() noexcept {
  const auto& g = settings_.guitar;
  body_mix_.target = g.body_mix;
  gain_.target = g.gain;
  const float l = guitar_left_level(g.pan), r = guitar_right_level(g.pan);
  // A level that is not finite leaves the previous target in place, since a NaN taken into a
  // smoother would stay there.
  if (std::isfinite(l)) left_.target = l;
  if (std::isfinite(r)) right_.target = r;
}

void GuitarStringInstrument::set_smoothers_to_targets() noexcept {
  for (auto* s : {&gain_, &left_, &right_, &body_mix_}) s->current = s->target;
}

void GuitarStringInstrument::apply_fret(FretPosition position, std::uint8_t fret) noexcept {
  const FretShape shape = fret_shape(position, fret, settings_.capo);
  const auto& g = settings_.guitar;
  const float damping = 0.6f * std::clamp(g.damping + shape.damping_offset, 0.0f, 1.0f);
  // std::clamp passes NaN through, so the finite check has to come after it.
  loop_.damping = std::isfinite(damping) ? damping : 0.21f;
  loop_.retune();
  // A string already released keeps its release decay when the fret or settings are applied again;
  // note_on() must therefore clear released_ before calling here.
  loop_.decay_seconds = released_ ? guitar_decay_time(g.release_ms / 1000.0f)
                                  : shape.decay_factor * guitar_decay_time(g.decay_seconds);
  loop_.retune();
  attack_increment_ = 1.0f / std::max(shape.attack_factor * rate_ * g.attack_ms / 1000.0f, 1.0f);
}

// One loop step under the attack ramp's smoothstep.
float GuitarStringInstrument::string_tap() noexcept {
  // The frame uses the ramp value from before the step, so the first frame of an attack has weight
  // 0. The ramp moves on even when the loop is too quiet to be read.
  const float r = attack_ramp_;
  attack_ramp_ = std::min(r + attack_increment_, 1.0f);
  // Written as a negated comparison so that a NaN energy also counts as silent.
  if (!(loop_.energy() > kEnergyFloor)) return 0.0f;
  return generation::read_loop_tap(loop_) * (3.0f - 2.0f * r) * r * r;
}

// Renders a full buffer of the old string ahead of time and leaves the loop empty for the next
// note. The cost is one loop step per buffer slot, all within the calling event.
void GuitarStringInstrument::hand_over() noexcept {
  const std::size_t n = handover_.size();
  for (std::size_t i = 0; i < n; ++i) {
    const float s = string_tap();
    const float x = n > 1 ? static_cast<float>(i) / static_cast<float>(n - 1) : 0.0f;
    float& slot = handover_[(read_ + i) % n];
    // Adds to what an earlier hand-over left unplayed, then fades the sum, so quick repeated notes
    // share one tail. The factor runs from 1 in the first slot to 0 in the last. Slots already
    // played were zeroed by render_frames(), so no stale sample returns.
    slot = (slot + s) * (1.0f - smoothstep(x));
  }
  pending_ = n;
  loop_.reset();
  attack_ramp_ = 0.0f;
}

void GuitarStringInstrument::ramp_level_to(float target) noexcept {
  level_target_ = target;
  // The ramp lasts 3 ms, 144 frames at 48000 Hz. It starts from the present level_, so reversing a
  // fade midway causes no jump.
  ramp_count_ = static_cast<std::uint32_t>(std::ceil(static_cast<double>(rate_) * 3.0 / 1000.0));
  level_step_ = ramp_count_ > 0 ? (target - level_) / static_cast<float>(ramp_count_) : 0.0f;
  if (ramp_count_ == 0) level_ = target;
}

void GuitarStringInstrument::note_on(std::uint8_t key, float cents, float velocity) {
  if (!std::isfinite(velocity)) return;
  if (velocity <= 0.0f) {
    note_off(key);
    return;
  }
  if (!std::isfinite(cents)) return;
  const unsigned string_key = settings_.string_key;
  const unsigned capo = settings_.capo;
  // Every rejection happens before any state changes, so a refused note leaves a ringing string as
  // it was.
  if (string_key < 24 || string_key > 96 || capo > 12) return;
  const unsigned open = string_key + capo;
  // The upper limit counts from the uncapoed string, so a capo shortens the range: string key 40
  // with capo 2 accepts keys 42 to 64.
  if (key < open || key > string_key + 24) return;
  const float frequency = pitch_law::frequency(pitch_law::note_number(static_cast<float>(key), cents));
  if (!std::isfinite(frequency) || frequency < 20.0f || frequency > rate_ / 8.0f) return;

  if (!sounding_) {
    loop_.reset();
    attack_ramp_ = 0.0f;
  } else if (!held_ || key_ != key || cents_ != cents) {
    hand_over();
  }
  held_ = true;
  key_ = key;
  cents_ = cents;
  fret_ = static_cast<std::uint8_t>(key - open);
  position_ = key != open ? FretPosition::Fretted : (capo == 0 ? FretPosition::Open : FretPosition::OpenAtCapo);
  released_ = false;
  note_off_pending_ = false;
  apply_fret(position_, fret_);

  const float v = std::min(velocity, 1.0f);
  // Harder playing raises the strike value: v = 0.5 gives 0.875 times the brightness, while the
  // squared velocity passed beside it is 0.25.
  const float strike = std::clamp((0.45f * v + 0.65f) * settings_.guitar.brightness, 0.0f, 1.0f);
  excitation::excite_string(loop_, frequency, v * v, strike, settings_.guitar.pick_position);
  if (level_target_ == 0.0f) ramp_level_to(1.0f);  // a silence fade was under way
  // Recomputed rather than set to true, so a pluck that leaves no energy, on a string with no
  // tail, stays idle.
  sounding_ = body_energy_ >= kBodyFloor || pending_ > 0 || loop_.energy() > kEnergyFloor;
}

void GuitarStringInstrument::release_string() noexcept {
  loop_.decay_seconds = guitar_decay_time(settings_.guitar.release_ms / 1000.0f);
  loop_.retune();
  released_ = true;
}

// held_ is left set, because key_sounding() and a repeated strike still need to know which key is
// ringing.
void GuitarStringInstrument::note_off(std::uint8_t key) {
  if (!held_ || key_ != key) return;
  note_off_pending_ = true;
  if (!pedal_down_ && !released_) release_string();
}

void GuitarStringInstrument::set_sustain(bool down) {
  pedal_down_ = down;
  if (!down && note_off_pending_ && !released_) release_string();
}

// Releases the string even when its key is still down, and drops the pedal so that nothing holds
// it back.
void GuitarStringInstrument::release_all() {
  pedal_down_ = false;
  note_off_pending_ = true;
  if (!released_) release_string();
}

void GuitarStringInstrument::silence_all() {
  pedal_down_ = false;
  note_off_pending_ = true;
  // The guard keeps a repeated call from restarting a fade that is already running.
  // render_frames() ends the sound when the level reaches 0.
  if (sounding_ && level_target_ != 0.0f) ramp_level_to(0.0f);
}

void GuitarStringInstrument::apply_settings(const InstrumentSettings& message) {
  auto record = message.record<GuitarStringSettings>(GuitarStringSettings::kKind);
  if (!record) return;
  const GuitarStringSettings next = record->sanitized();
  const bool restrung = next.string_key != settings_.string_key || next.capo != settings_.capo ||
                        next.string_index != settings_.string_index;
  // The old key and fret mean nothing on a changed string, so the ringing sound moves to the
  // hand-over buffer. With held_ false a late note-off is ignored, and position None skips
  // apply_fret() below.
  if (restrung) {
    if (sounding_) hand_over();
    held_ = false;
    position_ = FretPosition::None;
    released_ = false;
    note_off_pending_ = false;
  }
  const bool reseed = next.guitar.seed != settings_.guitar.seed || next.string_index != settings_.string_index;
  settings_ = next;
  // Must follow the assignment to settings_, which string_seed() reads.
  if (reseed) loop_.reseed(string_seed());
  if (position_ != FretPosition::None) apply_fret(position_, fret_);
  body_.retune_resonances(settings_.guitar.body_size);
  follow_settings();
}

// Puts the level back to 1 so that a string ended by silence_all() does not start its next note
// muted. pedal_down_ is left alone, so a pedal held while a note dies still applies to the next
// one.
void GuitarStringInstrument::clear() noexcept {
  loop_.reset();
  body_.reset();
  std::fill(handover_.begin(), handover_.end(), 0.0f);
  read_ = 0;
  pending_ = 0;
  held_ = sounding_ = released_ = note_off_pending_ = false;
  position_ = FretPosition::None;
  cents_ = 0.0f;
  attack_ramp_ = 0.0f;
  body_energy_ = 0.0f;
  level_ = level_target_ = 1.0f;
  level_step_ = 0.0f;
  ramp_count_ = 0;
}

void GuitarStringInstrument::render(std::span<float> left, std::span<float> right) {
  const std::size_t n = std::min(left.size(), right.size());
  if (n == 0) return;
  if (!sounding_) {
    // The smoothers keep moving while the string is idle, so a changed gain or pan has had time to
    // settle before the next note.
    for (auto* s : {&gain_, &left_, &right_, &body_mix_}) s->advance(n);
    return;
  }
  // Settled smoothers step to the values they hold.
  const bool settled = output_gain_settled(gain_) && output_gain_settled(left_) && output_gain_settled(right_) &&
                       output_gain_settled(body_mix_);
  const std::size_t done = settled ? render_frames<true>(left.data(), right.data(), n)
                                   : render_frames<false>(left.data(), right.data(), n);
  // A string can only die on a rendered frame, so 0 clearly means that it lives on.
  if (done == 0) return;
  clear();
  for (auto* s : {&gain_, &left_, &right_, &body_mix_}) s->advance(n - done);
}

// Renders until the string dies or n frames are done; returns the frames
// rendered when it died (that frame included; the caller clears it), else 0. Everything a frame touches is a local: the
// writes into the loop and the output would otherwise reload the fields.
template <bool Settled>
std::size_t GuitarStringInstrument::render_frames(float* left, float* right, std::size_t n) noexcept {
  // These working copies are written back after the loop; a new piece of state changed per frame
  // needs the same write-back or it is lost between calls.
  StringLoopRun loop = loop_.run();
  GuitarBody::Run body = body_.run();
  fx::OnePoleSmoother32 gain = gain_, left_level = left_, right_level = right_, body_mix = body_mix_;
  float* const handover = handover_.data();
  const std::size_t h = handover_.size();
  std::size_t read = read_, pending = pending_;
  std::uint32_t ramp_count = ramp_count_;
  float ramp = attack_ramp_, energy = body_energy_, level = level_;
  const float increment = attack_increment_, coefficient = body_coefficient_, level_target = level_target_,
              level_step = level_step_;
  float taps[kGuitarPassFrames];
  std::size_t done = 0;
  bool died = false;
  while (done < n && !died) {
    const std::size_t m = std::min(n - done, kGuitarPassFrames);
    // The lambda must match the shaping in string_tap(), or a hand-over would jump in level. Taps
    // are made for the whole pass, so the loop may run past the frame where the string dies, which
    // clear() makes harmless.
    const std::size_t quiet = string_taps(loop, ramp, increment, kEnergyFloor, taps, m,
                                          [](float s, float r) { return s * (3.0f - 2.0f * r) * r * r; });
    std::size_t i = 0;
    while (i < m && !died) {
      float s = taps[i];
      if (pending > 0) {
        s += handover[read];
        handover[read] = 0.0f;
        read = read + 1 == h ? 0 : read + 1;
        --pending;
      }
      const float o = body.process(s, Settled ? body_mix.current : body_mix.step());
      // Running mean of the squared body output, taken before level and gain, so turning the gain
      // to 0 does not end a ringing note.
      energy += (o * o - energy) * coefficient;
      const float g = o * level * (Settled ? gain.current : gain.step());
      left[done + i] += (Settled ? left_level.current : left_level.step()) * g;
      right[done + i] += (Settled ? right_level.current : right_level.step()) * g;
      if (ramp_count > 0) {
        --ramp_count;
        // The last step assigns the target itself, because summed float steps may miss 0 and the
        // exact test below would then never end a silenced string.
        level = ramp_count == 0 ? level_target : level + level_step;
      }
      // Without a silence fade, body, string and hand-over tail must all be finished. A slow
      // attack is not cut off, since the string's own energy keeps it alive while the body is
      // still quiet.
      died = level == 0.0f || (energy < kBodyFloor && i >= quiet && pending == 0);
      ++i;
    }
    done += i;
  }
  loop_.keep(loop);
  body_.keep(body);
  if constexpr (!Settled) {
    gain_ = gain;
    left_ = left_level;
    right_ = right_level;
    body_mix_ = body_mix;
  }
  read_ = read;
  pending_ = pending;
  ramp_count_ = ramp_count;
  attack_ramp_ = ramp;
  body_energy_ = energy;
  level_ = level;
  return died ? done : 0;
}

// Unlike clear() alone, this also restores the seed and jumps the smoothers, so the next note
// starts at the set gain and pan with no glide.
void GuitarStringInstrument::reset() {
  clear();
  loop_.reseed(string_seed());
  follow_settings();
  set_smoothers_to_targets();
}

}  // namespace corvina::synth
