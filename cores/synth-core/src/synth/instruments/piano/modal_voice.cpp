// The lane helpers take and return wide vectors; they are always inlined
// into a caller of their own target, so no call ever passes one.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "synth/instruments/piano/modal_voice.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "sync/saturating.hpp"
#include "synth/instruments/models/fast_sine.hpp"
#include "synth/instruments/models/pitch_law.hpp"

namespace corvina::synth {

namespace {

static_assert(kModalPartials % 4 == 0, "partials are rendered four at a time");
// The level, -100 dB, under which every partial must fall before render_span ends a voice.
constexpr float kEndLevel = 1e-5f;
// A factor of exp(-this / (T * rate)) per frame brings an amplitude down to 1e-5 of its start
// after T seconds, so the decay times below are times to -100 dB.
const double kLnHundredThousand = std::log(100000.0);  // -100 dB

// The _re parts hold the sine and the _im parts the cosine of each oscillator. Starting at 0 and 1
// makes a new note's first partial sample 0, so it begins without a step.
void reset_phasors(ModalPianoState& s) noexcept {
  s.a_re.fill(0.0f);
  s.b_re.fill(0.0f);
  s.a_im.fill(1.0f);
  s.b_im.fill(1.0f);
}

// sqrt(max(0.1, x)), a non-finite x counting as 0.1.
float pan_gain(float x) noexcept {
  // A NaN compares false with 0.1 and would slip past the second test alone.
  if (!std::isfinite(x) || x < 0.1f) x = 0.1f;
  return std::sqrt(x);
}

// One span of the partials' state, sixteen slots wide so that a wide path
// can load a whole vector; the slots past kModalPartials stay 0.
struct ModalLanes {
  // This row stays constant over a span; the row below advances frame by frame and is copied back
  // into the voice's state afterwards.
  alignas(64) float decay[16], a_sin[16], a_cos[16], b_sin[16], b_cos[16];
  alignas(64) float amplitude[16], smoothed[16], a[16], a_im[16], b[16], b_im[16];
};

// Partials at..at+4G-1 in one vector V (lanes past them computed and
// dropped) over n frames; every frame adds the groups of four into the
// accumulators in order, so the sums have the bits of one group at a time.
template <typename V, std::size_t G>
[[gnu::always_inline]] inline void run_partials(ModalLanes& l, std::size_t at, float smoothing_value,
                                               fast_sine::f32x4* acc_left, fast_sine::f32x4* acc_right,
                                               fast_sine::f32x4* peaks, std::size_t n) noexcept {
  using fast_sine::f32x4;
  const auto load = [at](const float* p) {
    V v;
    std::memcpy(&v, p + at, sizeof v);
    return v;
  };
  const auto store = [at](float* p, V v) { std::memcpy(p + at, &v, sizeof v); };
  const auto part = [](const V& v, std::size_t g) {
    f32x4 q;
    std::memcpy(&q, reinterpret_cast<const char*>(&v) + g * sizeof q, sizeof q);
    return q;
  };
  const V zero{};
  const V smoothing = zero + smoothing_value;
  const V decay = load(l.decay);
  const V a_sin = load(l.a_sin), a_cos = load(l.a_cos);
  const V b_sin = load(l.b_sin), b_cos = load(l.b_cos);
  V amplitude = load(l.amplitude);
  V smoothed = load(l.smoothed);
  V a = load(l.a), a_im = load(l.a_im);
  V b = load(l.b), b_im = load(l.b_im);
  for (std::size_t j = 0; j < n; ++j) {
    amplitude = amplitude * decay;
    // A strike raises the amplitude at once, while the level that is heard follows it through a
    // one-pole smoother, so a strike on a ringing note makes no jump.
    smoothed += (amplitude - smoothed) * smoothing;
    // The phasors are read before they turn, so the first frame plays their starting phase. The
    // two strings of a partial lean to opposite sides, 0.62 against 0.38.
    const V left = (0.62f * a + 0.38f * b) * smoothed;
    const V right = (0.38f * a + 0.62f * b) * smoothed;
    // Turns the sine and cosine pair by one frame's angle. The new sine waits in a_next because
    // the cosine's update still needs the old one.
    const V a_next = a * a_cos + a_im * a_sin;
    a_im = a_im * a_cos - a * a_sin;
    a = a_next;
    const V b_next = b * b_cos + b_im * b_sin;
    b_im = b_im * b_cos - b * b_sin;
    b = b_next;
    const V abs_amplitude = amplitude < zero ? -amplitude : amplitude;
    const V abs_smoothed = smoothed < zero ? -smoothed : smoothed;
    // Both levels count: just after a strike the smoothed one is still near 0 while the amplitude
    // is high, and judging by it alone could end the note at its start.
    const V peak = abs_amplitude < abs_smoothed ? abs_smoothed : abs_amplitude;
    f32x4 sum_left = acc_left[j], sum_right = acc_right[j], top = peaks[j];
    for (std::size_t g = 0; g < G; ++g) {
      sum_left += part(left, g);
      sum_right += part(right, g);
      top = fast_sine::max(top, part(peak, g));
    }
    acc_left[j] = sum_left;
    acc_right[j] = sum_right;
    peaks[j] = top;
  }
  store(l.a, a);
  store(l.a_im, a_im);
  store(l.b, b);
  store(l.b_im, b_im);
  store(l.amplitude, amplitude);
  store(l.smoothed, smoothed);
}

typedef float f32x8 __attribute__((vector_size(32)));
typedef float f32x16 __attribute__((vector_size(64)));

void partials_sse2(ModalLanes& l, float smoothing, fast_sine::f32x4* acc_left, fast_sine::f32x4* acc_right,
                   fast_sine::f32x4* peaks, std::size_t n) noexcept {
  // Three passes at 0, 4 and 8 add into the same accumulators, so these must be zeroed before the
  // first pass and not between passes.
  for (std::size_t at = 0; at < kModalPartials; at += 4) {
    run_partials<fast_sine::f32x4, 1>(l, at, smoothing, acc_left, acc_right, peaks, n);
  }
}
__attribute__((target("avx2"))) void partials_avx2(ModalLanes& l, float smoothing, fast_sine::f32x4* acc_left,
                                                   fast_sine::f32x4* acc_right, fast_sine::f32x4* peaks,
                                                   std::size_t n) noexcept {
  run_partials<f32x8, 2>(l, 0, smoothing, acc_left, acc_right, peaks, n);
  run_partials<fast_sine::f32x4, 1>(l, 8, smoothing, acc_left, acc_right, peaks, n);
}
__attribute__((target("avx512f"))) void partials_avx512(ModalLanes& l, float smoothing, fast_sine::f32x4* acc_left,
                                                        fast_sine::f32x4* acc_right, fast_sine::f32x4* peaks,
                                                        std::size_t n) noexcept {
  // Sixteen lanes are computed but only three groups of four are added, which leaves out the empty
  // slots 12 to 15.
  run_partials<f32x16, 3>(l, 0, smoothing, acc_left, acc_right, peaks, n);
}
static_assert(kModalPartials == 12, "the wide paths cover twelve partials");

// Silent at once, the state of the next note's start.
void silence_state(ModalPianoState& s) noexcept {
  // The phasors are left alone, as start resets them for a silent voice. The strike counter also
  // runs on, so that the next strike gets another noise seed.
  s.active = 0;
  s.released = 0;
  s.noise_level = 0.0f;
  s.noise_position = 0;
  s.noise_length = 0;
  s.amplitude.fill(0.0f);
  s.smoothed.fill(0.0f);
}

// A tail's frames weighted by its restart fade.
struct TailWeight {
  // Held by reference, so the fade moves on across spans although each span builds a new
  // TailWeight. It offers the same apply as VoiceFade, which lets render_span serve both the voice
  // and its tail.
  RestartFade& fade;
  bool apply(float& left, float& right) noexcept {
    const float w = fade.take();
    left *= w;
    right *= w;
    return !fade.active();
  }
};

}  // namespace

ModalPianoVoice::ModalPianoVoice(const PianoSettings& settings, float rate)
    : state_(std::make_unique<ModalPianoState>()),
      tail_(std::make_unique<ModalPianoState>()),
      tail_fade_(RestartFade::for_rate(rate)),
      residue_(rate, true) {
  // Only the sounding state is prepared; the tail receives a whole copy of it in hand_over before
  // it is played.
  ModalPianoState& s = *state_;
  s.rate = rate;
  s.settings = settings;
  reset_phasors(s);
  s.a_cos.fill(1.0f);
  s.b_cos.fill(1.0f);
  // One-pole coefficient for a time constant of 0.65 ms: at 48000 that is 31.2 frames, which gives
  // about 0.0315.
  s.smoothing = static_cast<float>(1.0 - std::exp(-1.0 / (0.00065 * static_cast<double>(rate))));
}

// Derives each partial's rotation, its decays and the panning from key, cents and settings. The
// phasors and the amplitudes of audible partials stay untouched, so it can run on a sounding note
// without a jump in phase.
void ModalPianoVoice::set_up_partials() noexcept {
  ModalPianoState& s = *state_;
  const PianoSettings& p = s.settings;
  const double key = s.key;
  const double kn = std::min(key / 127.0, 1.0);
  const float note = pitch_law::note_number(static_cast<float>(s.key), s.cents) + p.tune_cents / 100.0f;
  const double f = pitch_law::frequency(note);
  // Stretches the upper partials as a stiff string does, more so for high keys. For key 60, b is
  // about 0.000129, which puts partial 12 some 0.9 % above twelve times the fundamental.
  const double b = 0.00042 * kn * kn + 0.000035;
  const double base_decay = (1.25 * p.decay + 0.45) * (9.5 - 6.3 * kn);
  const double release_shape = 1.35 - 0.45 * kn;
  const double rate = s.rate;

  // Key 64 sits in the centre. Key 127 at width 1 gives g = 0.374 and gains of about 0.79 left and
  // 1.17 right; their squares sum to 2 as long as pan_gain's floor is not reached.
  const float g = static_cast<float>((key - 64.0) / 64.0 * 0.38 * p.width);
  s.pan_left = pan_gain(1.0f - g);
  s.pan_right = pan_gain(1.0f + g);

  s.audible = 0;
  for (std::size_t i = 0; i < kModalPartials; ++i) {
    const double n = static_cast<double>(i + 1);
    const double fn = n * f * std::sqrt(1.0 + b * n * n);
    // Drops partials close to or above half the rate, which would alias; at 48000 the limit is
    // 22560 Hz. Written as a negation so that a NaN frequency is dropped too. A dropped partial
    // that becomes audible again stays silent until the next strike.
    if (!(fn < 0.47 * rate)) {
      s.a_sin[i] = s.b_sin[i] = 0.0f;
      s.a_cos[i] = s.b_cos[i] = 1.0f;
      s.amplitude[i] = 0.0f;
      s.smoothed[i] = 0.0f;
      continue;
    }
    s.audible |= static_cast<std::uint16_t>(1u << i);
    // Cents by which the two strings lie below and above the partial, so that they beat slowly
    // against each other. At width 0 they run in unison.
    const float detune = static_cast<float>((0.025 * n + 0.18 + 0.22 * kn) * p.width);
    const double angle_a = 2.0 * std::numbers::pi * fn * pitch_law::detune_factor(-detune) / rate;
    const double angle_b = 2.0 * std::numbers::pi * fn * pitch_law::detune_factor(detune) / rate;
    s.a_sin[i] = static_cast<float>(std::sin(angle_a));
    s.a_cos[i] = static_cast<float>(std::cos(angle_a));
    s.b_sin[i] = static_cast<float>(std::sin(angle_b));
    s.b_cos[i] = static_cast<float>(std::cos(angle_b));
    // Higher partials die sooner: the twelfth lasts about 1 / 2.33 as long as the first. The floor
    // of 1 ms keeps the divisor below above zero.
    const double held_time = std::max(base_decay / std::max(std::pow(n, 0.34), 1.0), 0.001);
    s.held_decay[i] = static_cast<float>(std::exp(-kLnHundredThousand / (held_time * rate)));
    // Computed together with the held decay, so that a release only has to make render_span read
    // the other table.
    const double released_time =
        std::max(static_cast<double>(p.release_ms) / 1000.0 * release_shape / (1.0 + 0.055 * static_cast<double>(i)), 0.001);
    s.released_decay[i] = static_cast<float>(std::exp(-kLnHundredThousand / (released_time * rate)));
  }
}

// Adds a hammer blow to whatever the partials still hold. It needs the audible mask of
// set_up_partials, which must therefore run first.
void ModalPianoVoice::strike(float v) noexcept {
  ModalPianoState& s = *state_;
  const float a = v * v;
  const float hammer = s.settings.hammer;
  float brightness = (0.55f + 0.45f * v) * s.settings.tone;
  brightness = brightness < 0.0f ? 0.0f : (brightness > 1.0f ? 1.0f : brightness);
  // The slope of the spectrum: 2.05 when dark, 1.10 when fully bright. With hammer 0 and v = 1,
  // the second partial gets about 0.24 or 0.47 of the first.
  const float p = 2.05f - 0.95f * brightness;
  for (std::size_t i = 0; i < kModalPartials; ++i) {
    if (!(s.audible & (1u << i))) {
      s.amplitude[i] = 0.0f;
      continue;
    }
    const float n = static_cast<float>(i + 1);
    const float cap = 1.35f / std::pow(n, 1.05f);
    const float sum = s.amplitude[i] + a * (1.0f + 0.065f * hammer * v * static_cast<float>(i)) / std::pow(n, p);
    // Bounds the build-up of quick repeats: two full blows on the first partial would reach 2 and
    // are held at 1.35. A non-finite sum also ends at the cap.
    s.amplitude[i] = std::isfinite(sum) ? std::min(cap, sum) : cap;
  }
  s.strike_counter += 1;
  // Mixing in the counter and the key gives successive strikes different noise, yet the same notes
  // after a reset repeat it exactly.
  s.noise_state = (s.strike_counter * 0xC2B2AE35u) ^ (static_cast<std::uint32_t>(s.key) * 0x85EBCA6Bu) ^ 0x9E3779B9u;
  s.noise_position = 0;
  // The burst lasts 2.5 ms, or 6 ms at hammer 1, which is 120 or 288 frames at 48000.
  s.noise_length = std::max<std::uint32_t>(sync::sat_cast<std::uint32_t>(std::round((hammer * 0.0035f + 0.0025f) * s.rate)), 1u);
  s.previous_noise = 0.0f;
  s.filtered_noise = 0.0f;
}

void ModalPianoVoice::hand_over(const VoiceFade& fade) noexcept {
  // The tail holds one sound only. If it is still fading, its remainder is rendered ahead into the
  // residue before the copy below overwrites it.
  if (tail_fade_.active()) {
    const FadeResidue::Room room = residue_.begin_fold();
    std::size_t done = 0;
    while (done < room.frames && tail_fade_.active()) {
      const std::size_t c = std::min(kModalSpan, room.frames - done);
      TailWeight weight{tail_fade_};
      done += render_span(*tail_, kernel_path_, room.left + done, room.right + done, c, weight);
      // The tail can die away before its fade ends. It would then yield 0 frames per call without
      // moving the fade, and this loop would never finish.
      if (!tail_->active) tail_fade_.stop();
    }
    residue_.end_fold(done);
  }
  *tail_ = *state_;
  // The voice's fade gain is not part of the copied state, so it is passed on here; otherwise a
  // voice already fading would jump back to full level.
  tail_fade_.begin(fade.active, fade.gain);
  silence_state(*state_);
}

void ModalPianoVoice::start(std::uint8_t key, float cents, float velocity, VoiceFade& fade) noexcept {
  ModalPianoState& s = *state_;
  const float v = pitch_law::velocity(velocity);
  const float a = v * v;
  // Velocity 0 acts as a note-off. A voice that is already fading out is silenced outright instead
  // of being released.
  if (a == 0.0f) {
    if (fade.active) {
      silence();
      fade.clear();
    }
    release();
    return;
  }
  const std::uint8_t k = key > 127 ? 127 : key;
  // The same key struck again without a fade keeps ringing and gains energy. Another key, or a
  // voice that is fading, moves the old sound to the tail. The fade may be cleared only
  // afterwards, because hand_over reads it.
  if (s.active && (fade.active || k != s.key)) hand_over(fade);
  fade.clear();
  // Also true after hand_over, which silences the state. A ringing note keeps its phases, since
  // resetting them would click.
  if (!s.active) {
    s.amplitude.fill(0.0f);
    s.smoothed.fill(0.0f);
    reset_phasors(s);
  }
  s.key = k;
  s.noise_level = a;
  s.active = 1;
  s.released = 0;
  s.cents = std::isfinite(cents) ? std::clamp(cents, -1200.0f, 1200.0f) : 0.0f;
  set_up_partials();
  strike(v);
}

void ModalPianoVoice::silence() noexcept {
  silence_state(*state_);
  silence_state(*tail_);
  tail_fade_.stop();
  residue_.clear();
}

void ModalPianoVoice::reset() noexcept {
  silence();
  ModalPianoState& s = *state_;
  // Rate and settings survive a reset. The decay tables need no clearing, as start computes them
  // again for the audible partials.
  s.key = 60;
  s.cents = 0.0f;
  reset_phasors(s);
  s.a_sin.fill(0.0f);
  s.b_sin.fill(0.0f);
  s.a_cos.fill(1.0f);
  s.b_cos.fill(1.0f);
  s.audible = 0;
  s.noise_state = 1;
  s.strike_counter = 0;
  s.previous_noise = 0.0f;
  s.filtered_noise = 0.0f;
}

void ModalPianoVoice::apply_settings(const PianoSettings& settings) noexcept {
  state_->settings = settings;
  // A silent voice picks the settings up at its next start. The tail keeps the settings it was
  // copied with, so an old note fades out unchanged.
  if (state_->active) set_up_partials();
}

// Group by group over a span, each group's partial state held in registers
// across its frames; every frame still adds the groups in order, so the sums
// have the bits of a frame-by-frame loop. A voice that ends inside the span
// leaves its phasors a few frames on, which nothing reads: a new note on a
// silent voice starts them afresh.
template <class Gain>
std::size_t ModalPianoVoice::render_span(ModalPianoState& s, KernelPath path, float* left, float* right,
                                         std::size_t frames, Gain& fade) noexcept {
  using fast_sine::f32x4;
  std::array<f32x4, kModalSpan> acc_left, acc_right, peaks;
  static_assert(kModalSpan % 4 == 0);
  // Rounded up to whole groups of four for the sums below, for example 61 to 64. As kModalSpan is
  // a multiple of four, this stays inside the arrays if frames is at most kModalSpan.
  const std::size_t padded = (frames + 3) & ~std::size_t{3};
  for (std::size_t j = 0; j < padded; ++j) {
    acc_left[j] = fast_sine::splat(0.0f);
    acc_right[j] = fast_sine::splat(0.0f);
    peaks[j] = fast_sine::splat(0.0f);
  }
  const float* decay_table = s.released != 0 ? s.released_decay.data() : s.held_decay.data();
  // Zeroed, because only twelve slots are filled while the widest path loads sixteen.
  ModalLanes lanes{};
  std::memcpy(lanes.decay, decay_table, sizeof s.amplitude);
  std::memcpy(lanes.a_sin, s.a_sin.data(), sizeof s.a_sin);
  std::memcpy(lanes.a_cos, s.a_cos.data(), sizeof s.a_cos);
  std::memcpy(lanes.b_sin, s.b_sin.data(), sizeof s.b_sin);
  std::memcpy(lanes.b_cos, s.b_cos.data(), sizeof s.b_cos);
  std::memcpy(lanes.amplitude, s.amplitude.data(), sizeof s.amplitude);
  std::memcpy(lanes.smoothed, s.smoothed.data(), sizeof s.smoothed);
  std::memcpy(lanes.a, s.a_re.data(), sizeof s.a_re);
  std::memcpy(lanes.a_im, s.a_im.data(), sizeof s.a_im);
  std::memcpy(lanes.b, s.b_re.data(), sizeof s.b_re);
  std::memcpy(lanes.b_im, s.b_im.data(), sizeof s.b_im);
  switch (path) {
    case KernelPath::Avx512:
      partials_avx512(lanes, s.smoothing, acc_left.data(), acc_right.data(), peaks.data(), frames);
      break;
    case KernelPath::Avx2:
      partials_avx2(lanes, s.smoothing, acc_left.data(), acc_right.data(), peaks.data(), frames);
      break;
    case KernelPath::Sse2:
      partials_sse2(lanes, s.smoothing, acc_left.data(), acc_right.data(), peaks.data(), frames);
      break;
  }
  std::memcpy(s.amplitude.data(), lanes.amplitude, sizeof s.amplitude);
  std::memcpy(s.smoothed.data(), lanes.smoothed, sizeof s.smoothed);
  std::memcpy(s.a_re.data(), lanes.a, sizeof s.a_re);
  std::memcpy(s.a_im.data(), lanes.a_im, sizeof s.a_im);
  std::memcpy(s.b_re.data(), lanes.b, sizeof s.b_re);
  std::memcpy(s.b_im.data(), lanes.b_im, sizeof s.b_im);
  const float noise_gain = 0.065f * s.settings.hammer + 0.012f;
  // The frames' sums and peaks four frames at a time (the padding frames
  // hold zeros and are not read).
  alignas(16) std::array<float, kModalSpan> sums_left, sums_right, frame_peaks;
  for (std::size_t j = 0; j < padded; j += 4) {
    fast_sine::store(&sums_left[j], fast_sine::sum_each(&acc_left[j]));
    fast_sine::store(&sums_right[j], fast_sine::sum_each(&acc_right[j]));
    fast_sine::store(&frame_peaks[j], fast_sine::max_each(&peaks[j]));
  }
  for (std::size_t j = 0; j < frames; ++j) {
    const float sum_left = sums_left[j];
    const float sum_right = sums_right[j];
    const float peak = frame_peaks[j];
    float noise = 0.0f;
    if (s.noise_position < s.noise_length) {
      s.noise_state = s.noise_state * 1664525u + 1013904223u;
      // The upper 24 bits map to -1 at 0 and +1 at 16777215.
      const float x = static_cast<float>(s.noise_state >> 8) / 8388607.5f - 1.0f;
      // A leaky sum of differences: it removes the constant part and favours the high frequencies.
      s.filtered_noise = 0.72f * s.filtered_noise + (x - s.previous_noise);
      s.previous_noise = x;
      const float position = static_cast<float>(s.noise_position);
      const float t = std::max(1.0f - position / static_cast<float>(s.noise_length), 0.0f);
      // A cubic decay under a 16-frame ramp that starts at 0. Halfway through, t = 0.5 leaves
      // 0.125 of the level.
      noise = noise_gain * t * t * t * std::min(position / 16.0f, 1.0f) * s.filtered_noise * s.noise_level;
      s.noise_position += 1;
    }
    // The burst must be over as well, since the partials alone may already be too quiet. This
    // frame is not written, hence j and not j + 1.
    if (s.noise_position >= s.noise_length && peak < kEndLevel) {
      silence_state(s);
      return j;
    }
    float l = s.pan_left * (noise + 0.52f * sum_left);
    float r = s.pan_right * (noise + 0.52f * sum_right);
    const bool faded_out = fade.apply(l, r);
    left[j] += l;
    right[j] += r;
    // The frame on which the fade ends has been written, so it counts as sounding.
    if (faded_out) {
      silence_state(s);
      return j + 1;
    }
  }
  return frames;
}

bool ModalPianoVoice::use_kernel_path(KernelPath path) noexcept {
  // render_span runs the chosen path without checking again, and an unsupported one would execute
  // instructions the host lacks. A refusal keeps the current path.
  if (!kernel_path_supported(path)) return false;
  kernel_path_ = path;
  return true;
}

void ModalPianoVoice::render_tail(float* left, float* right, std::size_t frames) noexcept {
  while (frames > 0 && tail_fade_.active()) {
    const std::size_t c = frames < kModalSpan ? frames : kModalSpan;
    TailWeight weight{tail_fade_};
    const std::size_t done = render_span(*tail_, kernel_path_, left, right, c, weight);
    // Ends the fade together with a tail that died by itself, so that render and hand_over stop
    // treating it as sounding.
    if (!tail_->active) tail_fade_.stop();
    if (done < c) return;
    left += c;
    right += c;
    frames -= c;
  }
}

void ModalPianoVoice::render(float* left, float* right, std::size_t frames, VoiceFade& fade) noexcept {
  // The tails first, so that the voice adds in one order whatever it holds.
  if (tail_fade_.active()) render_tail(left, right, frames);
  if (residue_.active()) residue_.add_to(left, right, frames);
  while (frames > 0 && state_->active) {
    const std::size_t c = frames < kModalSpan ? frames : kModalSpan;
    // Fewer frames than asked means the voice ended inside this span. The rest of the buffer keeps
    // what others have mixed into it, as output is only added.
    if (render_span(*state_, kernel_path_, left, right, c, fade) < c) return;
    left += c;
    right += c;
    frames -= c;
  }
}

}  // namespace corvina::synth
