/*
 * Renders phase-modulation voices span by span and lets several voices share the work of their
 * feedback operators. A span passes from the envelope stage through operator 3 to the lower
 * operators and the mix, and the phases and feedback history left at its end start the next one,
 * so the stages must run in that order, once per span. Restarting a sounding voice copies its
 * state aside, and the copy plays on under the new note until its weight runs out. The instrument
 * gathers voices with feedback into batches and flushes a batch whenever the mixing order or the
 * lane count demands it.
 */
#include "synth/instruments/models/fm.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "sync/float_rules.hpp"
#include "synth/instruments/models/fast_sine.hpp"
#include "synth/instruments/models/fm_kernels.hpp"
#include "synth/instruments/models/pitch_law.hpp"

namespace corvina::synth {

namespace {

using sync::finite_or_clamp;

constexpr std::uint8_t bit(int j) { return static_cast<std::uint8_t>(1u << j); }

// Operator 3 always feeds itself back; only higher operators modulate lower ones.
constexpr std::array<FmAlgorithmRow, kFmAlgorithmCount> kAlgorithms{{
    {{bit(1), bit(2), bit(3), 0}, {true, false, false, false}},                  // 3→2→1→0
    {{static_cast<std::uint8_t>(bit(1) | bit(2)), 0, bit(3), 0}, {true, false, false, false}},  // 3→2; 2,1→0
    {{bit(1), 0, bit(3), 0}, {true, false, true, false}},                        // 3→2; 1→0
    {{static_cast<std::uint8_t>(bit(1) | bit(2) | bit(3)), 0, 0, 0}, {true, false, false, false}},  // 1,2,3→0
    {{0, 0, bit(3), 0}, {true, true, true, false}},                              // 3→2
    {{0, 0, 0, 0}, {true, true, true, true}},                                    // four sines
}};

// Guards the envelopes and the restart fade: a NaN or infinite rate becomes 48000, and anything
// below 8000, zero and negatives included, becomes 8000.
float envelope_rate(float rate) noexcept {
  if (!std::isfinite(rate)) return 48000.0f;
  return rate < 8000.0f ? 8000.0f : rate;
}

}  // namespace

// An index of 6 or more reads row 0, matching the default branch of finish_span, so the masks and
// carriers held by the voice agree with the path that renders it.
const FmAlgorithmRow& fm_algorithm_row(std::uint8_t algorithm) noexcept {
  return kAlgorithms[algorithm < kFmAlgorithmCount ? algorithm : 0];
}

FmSettings FmSettings::sanitized() const noexcept {
  FmSettings out;
  for (std::size_t k = 0; k < 4; ++k) {
    const FmOperatorSettings& in = operators[k];
    FmOperatorSettings& op = out.operators[k];
    // The arguments after the value are its replacement when non-finite, then the range: an attack
    // of NaN becomes 5 ms and one of 0 becomes 0.5 ms.
    op.attack_ms = finite_or_clamp(in.attack_ms, 5.0f, 0.5f, 20000.0f);
    op.decay_ms = finite_or_clamp(in.decay_ms, 150.0f, 1.0f, 20000.0f);
    op.sustain = finite_or_clamp(in.sustain, 0.7f, 0.0f, 1.0f);
    op.release_ms = finite_or_clamp(in.release_ms, 250.0f, 2.0f, 30000.0f);
    op.ratio = finite_or_clamp(in.ratio, 1.0f, 0.25f, 16.0f);
    op.detune_cents = finite_or_clamp(in.detune_cents, 0.0f, -100.0f, 100.0f);
    op.level = finite_or_clamp(in.level, 1.0f, 0.0f, 1.0f);
    op.velocity_sensitivity = finite_or_clamp(in.velocity_sensitivity, 0.0f, 0.0f, 1.0f);
  }
  out.feedback = finite_or_clamp(feedback, 0.0f, 0.0f, 1.0f);
  out.gain = finite_or_clamp(gain, 1.0f, 0.0f, 4.0f);
  out.algorithm = algorithm < kFmAlgorithmCount ? algorithm : 0;
  return out;
}

FmVoice::FmVoice(const FmSettings& settings, float rate)
    : rate_(rate), kernel_path_(default_kernel_path()), residue_(envelope_rate(rate), false) {
  restart_.fade = RestartFade::for_rate(envelope_rate(rate));
  const float env_rate = envelope_rate(rate);
  // This pass has to come before apply_settings, which configures each envelope again from the
  // rate the envelope itself holds.
  for (std::size_t k = 0; k < 4; ++k) {
    const auto& op = settings.operators[k];
    envelopes_[k].configure(env_rate, op.attack_ms, op.decay_ms, op.sustain, op.release_ms);
    envelopes_[k].clear();
  }
  fade_.coefficient = VoiceFade::coefficient_for(rate);
  apply_settings(settings);
}

// Phases and feedback history are left alone, so a sounding note takes on new settings without
// restarting its operators. Nothing is clamped here; the values are used as they come.
void FmVoice::apply_settings(const FmSettings& settings) noexcept {
  settings_ = settings;
  for (std::size_t k = 0; k < 4; ++k) {
    const auto& op = settings.operators[k];
    envelopes_[k].configure(envelopes_[k].rate, op.attack_ms, op.decay_ms, op.sustain, op.release_ms);
  }
  const FmAlgorithmRow& row = fm_algorithm_row(settings.algorithm);
  modulation_mask_ = row.modulation_masks;
  carrier_ = row.carriers;
  int carriers = 0;
  for (bool c : carrier_) carriers += c ? 1 : 0;
  // Each routing row has at least one carrier, so this cannot divide by zero. Algorithm 4 has
  // three carriers and gets 1/3, which keeps their sum at the level of a single one.
  carrier_normalisation_ = 1.0f / static_cast<float>(carriers);
  // Full feedback is π radians times the mean of operator 3's last two outputs. The code that uses
  // it adds the two outputs, hence the halving there.
  feedback_amount_ = settings.feedback * std::numbers::pi_v<float>;
  recompute_pitch_and_levels();
}

// Derives increments and amplitudes from note_, velocity_ and settings_, so it must run again
// after a change to any of them.
void FmVoice::recompute_pitch_and_levels() noexcept {
  const double f = pitch_law::frequency(note_);
  const double limit = 0.45 * static_cast<double>(rate_);
  for (std::size_t k = 0; k < 4; ++k) {
    const auto& op = settings_.operators[k];
    double op_frequency = f * static_cast<double>(op.ratio) * pitch_law::detune_factor(op.detune_cents);
    // At 48000 Hz the limit is 21600 Hz, an increment of 0.45. An increment below 1 is also what
    // lets the phase loops wrap with a single subtraction.
    if (!std::isfinite(op_frequency) || op_frequency > limit) op_frequency = limit;
    increment_[k] = op_frequency / static_cast<double>(rate_);
    // Sensitivity blends between a fixed level and one proportional to velocity: level 1,
    // sensitivity 0.25 and velocity 0.5 give 1 - 0.25 + 0.125 = 0.875. On a modulator this changes
    // the timbre rather than the loudness.
    amplitude_[k] = op.level * (1.0f - op.velocity_sensitivity + op.velocity_sensitivity * velocity_);
  }
}

// Only carriers count, since a modulator is not heard by itself: the voice ends with its last
// carrier even if a modulator's envelope is still running.
bool FmVoice::sounding() const noexcept {
  for (std::size_t k = 0; k < 4; ++k) {
    if (carrier_[k] && !envelopes_[k].idle()) return true;
  }
  return false;
}

// True only for a tail: a silent voice gives false, and so does one with any carrier still held.
bool FmVoice::released() const noexcept {
  if (!sounding()) return false;
  for (std::size_t k = 0; k < 4; ++k) {
    if (carrier_[k] && envelopes_[k].held()) return false;
  }
  return true;
}

void FmVoice::start(std::uint8_t key, float cents, float velocity) noexcept {
  // This comes before the note and velocity change, because begin_crossfade copies the increments,
  // amplitudes and gain of the old sound, which are overwritten below.
  if (sounding()) {
    begin_crossfade();
  } else {
    end_crossfade();
  }
  // The old sound has taken the fade with it into the crossfade, so the new note starts from zero
  // levels and a clean history, with no fade pulling it down.
  if (fade_.active) {
    for (auto& e : envelopes_) e.level = 0.0f;
    feedback_history_ = {};
    fade_.clear();
  }
  note_ = pitch_law::note_number(static_cast<float>(key), cents);
  velocity_ = pitch_law::velocity(velocity);
  // Squared velocity sets the loudness: 0.5 plays at a gain of 0.25.
  voice_gain_ = velocity_ * velocity_;
  recompute_pitch_and_levels();
  for (auto& e : envelopes_) e.trigger();
}

void FmVoice::begin_crossfade() noexcept {
  // The share at which the current sound is being heard. If an earlier old sound still has weight
  // 0.3, the current one is at 0.7 and must enter its own crossfade at that level, or it would
  // jump.
  const float heard = restart_.fade.active() ? 1.0f - restart_.fade.weight : 1.0f;
  if (restart_.fade.active()) {
    // restart_ holds a single old sound, so the rest of the earlier one is rendered ahead into the
    // residue, as far as there is room, before its state is overwritten.
    const FadeResidue::Room room = residue_.begin_fold();
    std::size_t k = 0;
    for (; k < room.frames && restart_.fade.active(); ++k) {
      const float weight = restart_.fade.take();
      room.left[k] += old_frame() * weight;
    }
    residue_.end_fold(k);
    restart_.fade.stop();
  }
  // start clears fade_ right after this, so the residue has to take over the running fade now; the
  // restart fade below gets it for the same reason.
  if (fade_.active) residue_.fade_by(fade_);
  restart_.phase = phase_;
  restart_.increment = increment_;
  // The product is frozen because the amplitudes are about to be recomputed for the new velocity
  // and the envelopes triggered again.
  for (std::size_t k = 0; k < 4; ++k) restart_.level[k] = envelopes_[k].settled_level() * amplitude_[k];
  restart_.feedback_history = feedback_history_;
  restart_.feedback = feedback_amount_ / 2.0f;
  restart_.gain = carrier_normalisation_ * voice_gain_ * heard;
  restart_.fade.begin(fade_.active, fade_.gain);
}

float FmVoice::old_frame() noexcept {
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  Restart& r = restart_;
  std::array<float, 4> out{};
  // Runs downwards so that the outputs an operator reads, those of higher operators, are already
  // those of this frame.
  for (int k = 3; k >= 0; --k) {
    float m = 0.0f;
    if (k == 3) {
      m = r.feedback * (r.feedback_history[0] + r.feedback_history[1]);
    } else if (modulation_mask_[k] != 0) {
      float sum = 0.0f;
      for (int j = k + 1; j < 4; ++j) {
        if (modulation_mask_[k] & (1u << j)) sum += out[j];
      }
      // The factor turns output into radians: a single modulator peaking at 0.12 swings the phase
      // by up to 0.96.
      m = 8.0f * sum;
    }
    out[k] = static_cast<float>(fast_sine::sin(kTwoPi * r.phase[k] + static_cast<double>(m))) * r.level[k];
    double next = r.phase[k] + r.increment[k];
    if (next >= 1.0) next -= 1.0;
    r.phase[k] = next;
  }
  r.feedback_history = {out[3], r.feedback_history[0]};
  float s = 0.0f;
  for (int k = 0; k < 4; ++k) {
    if (carrier_[k]) s += out[k];
  }
  return s * r.gain;
}

// When the weight runs out within the span, the remaining frames keep the new sound untouched. The
// residue is added after the loop because it carries its own weights and must not be scaled by
// these.
void FmVoice::crossfade(float* s, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n && restart_.fade.active(); ++i) {
    const float weight = restart_.fade.take();
    s[i] = s[i] * (1.0f - weight) + old_frame() * weight;
  }
  residue_.add_to(s, nullptr, n);
}

void FmVoice::release() noexcept {
  for (auto& e : envelopes_) e.release();
}

void FmVoice::silence() noexcept {
  for (auto& e : envelopes_) e.clear();
  feedback_history_ = {};
  end_crossfade();
}

void FmVoice::reset() noexcept {
  silence();
  fade_.clear();
  phase_ = {};
  note_ = 60.0f;
  velocity_ = 0.0f;
  voice_gain_ = 0.0f;
  // Comes last so that the increments and amplitudes match the note and velocity just restored.
  recompute_pitch_and_levels();
}

// The envelopes and the fade run first over a span, so that the operators'
// loops do only their arithmetic. Operator by operator over the span: each
// frame's phase first, then operator 3 (frame by frame while its feedback is
// on: it reads its own last two outputs), then 2, 1 and 0 many frames at a
// time, since an operator only reads higher ones. Every frame does the
// arithmetic of a frame-major loop, in its order, so the bits are the same.
std::size_t FmVoice::begin_span(FmSpan& span, std::size_t frames) noexcept {
  auto& levels = span.levels;
  auto& fade = span.fade;
  std::size_t n = 0;
  bool faded_out = false;
  // Checked before each frame, so n stops short of the request exactly when the voice ends; render
  // relies on that.
  while (n < frames && sounding()) {
    // All four envelopes must be at rest, modulators too, since the fill repeats every level. A
    // running fade rules this out because its gain changes from frame to frame.
    if (!fade_.active && envelopes_[0].settled() && envelopes_[1].settled() && envelopes_[2].settled() &&
        envelopes_[3].settled()) {
      // A held note at rest: the rest of the span repeats these levels.
      for (std::size_t k = 0; k < 4; ++k) std::fill(levels[k].begin() + n, levels[k].begin() + frames, envelopes_[k].settled_level());
      std::fill(fade.begin() + n, fade.begin() + frames, 1.0f);
      n = frames;
      break;
    }
#pragma GCC unroll 4
    for (std::size_t k = 0; k < 4; ++k) levels[k][n] = envelopes_[k].next_level();
    float g = 1.0f;  // 1 while no fade runs: multiplying by it keeps every bit
    // The frame that completes the fade still counts and keeps the levels already written;
    // clearing the envelopes makes sounding() false, which ends the loop on the next check.
    if (fade_.apply(g)) {
      for (auto& e : envelopes_) e.clear();
      faded_out = true;
    }
    fade[n] = g;
    ++n;
  }
  span.n = n;
  span.faded_out = faded_out;
  double phase = phase_[3];
  const double increment = increment_[3];
  for (std::size_t i = 0; i < n; ++i) {
    span.phase3[i] = phase;
    double next = phase + increment;
    if (next >= 1.0) next -= 1.0;
    phase = next;
  }
  phase_[3] = phase;
  if (!feeds_back()) {
    // 0 times a finite history is ±0, and adding ±0 to 2π·phase ≥ 0 gives
    // the same sum as adding +0.
    alignas(32) std::array<float, kFmRenderSpan> modulation{};
    fm_operator_frames(kernel_path_, span.phase3.data(), modulation.data(), levels[3].data(), amplitude_[3],
                       span.out3.data(), n);
    // The history is kept up even without feedback, so that raising the feedback during a note
    // continues from operator 3's real last outputs.
    FmFeedbackLane tail{nullptr, nullptr, span.out3.data(), n, 0.0f, 0.0f, feedback_history_[0], feedback_history_[1]};
    // history0 is the newest output. One frame moves the previous newest into history1, and an
    // empty span leaves both as they were.
    if (n >= 2) {
      tail.history0 = span.out3[n - 1];
      tail.history1 = span.out3[n - 2];
    } else if (n == 1) {
      tail.history1 = tail.history0;
      tail.history0 = span.out3[0];
    }
    end_feedback(tail);
  }
  return n;
}

// The lane points into the span, which must stay in place until the lane has been run. The history
// is copied, so end_feedback has to write it back afterwards.
FmFeedbackLane FmVoice::feedback_lane(FmSpan& span) const noexcept {
  return {span.phase3.data(), span.levels[3].data(), span.out3.data(), span.n, amplitude_[3],
          feedback_amount_ / 2.0f, feedback_history_[0], feedback_history_[1]};
}

// Works frame by frame because each output feeds the next. It stores the history itself, so no
// end_feedback follows.
void FmVoice::run_feedback(FmSpan& span) noexcept {
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  float history0 = feedback_history_[0], history1 = feedback_history_[1];
  const float feedback = feedback_amount_ / 2.0f;
  const float amplitude = amplitude_[3];
  for (std::size_t i = 0; i < span.n; ++i) {
    const float m = feedback * (history0 + history1);
    const float o = static_cast<float>(fast_sine::sin(kTwoPi * span.phase3[i] + static_cast<double>(m))) *
                    span.levels[3][i] * amplitude;
    span.out3[i] = o;
    history1 = history0;
    history0 = o;
  }
  feedback_history_ = {history0, history1};
}

template <std::uint8_t Algorithm>
void FmVoice::finish_span(const FmSpan& span, float* left, float* right) noexcept {
  // With the row a compile-time constant, the mask and carrier tests inside the loops can be
  // resolved by the compiler instead of per frame.
  constexpr const FmAlgorithmRow& row = kAlgorithms[Algorithm];
  const std::size_t n = span.n;
  alignas(32) std::array<std::array<double, kFmRenderSpan>, 3> phases;
  alignas(32) std::array<std::array<float, kFmRenderSpan>, 3> out;
  alignas(32) std::array<float, kFmRenderSpan> modulation{};
  // The three phase chains side by side, so that they overlap in time.
  std::array<double, 3> phase = {phase_[0], phase_[1], phase_[2]};
  const std::array<double, 3> increment = {increment_[0], increment_[1], increment_[2]};
  for (std::size_t i = 0; i < n; ++i) {
#pragma GCC unroll 3
    for (std::size_t k = 0; k < 3; ++k) {
      phases[k][i] = phase[k];
      double next = phase[k] + increment[k];
      if (next >= 1.0) next -= 1.0;
      phase[k] = next;
    }
  }
  const auto output = [&](int j) -> const float* { return j == 3 ? span.out3.data() : out[j].data(); };
#pragma GCC unroll 3
  for (int k = 2; k >= 0; --k) {
    if (row.modulation_masks[k] != 0) {
      for (std::size_t i = 0; i < n; ++i) {
        float sum = 0.0f;
#pragma GCC unroll 3
        for (int j = k + 1; j < 4; ++j) {
          if (row.modulation_masks[k] & (1u << j)) sum += output(j)[i];
        }
        modulation[i] = 8.0f * sum;
      }
    } else {
      std::fill(modulation.begin(), modulation.begin() + n, 0.0f);
    }
    fm_operator_frames(kernel_path_, phases[k].data(), modulation.data(), span.levels[k].data(), amplitude_[k],
                       out[k].data(), n);
  }
  const float mix = carrier_normalisation_, gain = voice_gain_;
  if (crossfading()) {
    // The new sound gets its own normalisation and gain before the crossfade, as the old one
    // carries a separate gain. The span's fade is applied after it, so both sounds fade together.
    alignas(32) std::array<float, kFmRenderSpan> mixed;
    for (std::size_t i = 0; i < n; ++i) {
      float s = 0.0f;
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) {
        if (row.carriers[k]) s += output(k)[i];
      }
      mixed[i] = s * mix * gain;
    }
    crossfade(mixed.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const float s = mixed[i] * span.fade[i];
      left[i] += s;
      right[i] += s;
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      float s = 0.0f;
#pragma GCC unroll 4
      for (int k = 0; k < 4; ++k) {
        if (row.carriers[k]) s += output(k)[i];
      }
      s = s * mix * gain;
      s *= span.fade[i];
      left[i] += s;
      right[i] += s;
    }
  }
  phase_[0] = phase[0];
  phase_[1] = phase[1];
  phase_[2] = phase[2];
  // Cleared here rather than in begin_span, where the fade ended, because the feedback step in
  // between writes the history again.
  if (span.faded_out) feedback_history_ = {};
  // A crossfade ends with the voice.
  if (!sounding()) end_crossfade();
}

void FmVoice::finish_span(const FmSpan& span, float* left, float* right) noexcept {
  static_assert(kFmAlgorithmCount == 6, "one render path per routing row");
  switch (settings_.algorithm) {
    case 1:
      return finish_span<1>(span, left, right);
    case 2:
      return finish_span<2>(span, left, right);
    case 3:
      return finish_span<3>(span, left, right);
    case 4:
      return finish_span<4>(span, left, right);
    case 5:
      return finish_span<5>(span, left, right);
    default:  // sanitised settings hold 0..5; anything else plays as 0
      return finish_span<0>(span, left, right);
  }
}

void FmVoice::render(float* left, float* right, std::size_t frames) noexcept {
  FmSpan span;
  while (frames > 0 && sounding()) {
    const std::size_t c = frames < kFmRenderSpan ? frames : kFmRenderSpan;
    const std::size_t n = begin_span(span, c);
    if (feeds_back()) run_feedback(span);
    finish_span(span, left, right);
    // A short span means the voice ended, so the rest of the output gets nothing from it.
    if (n < c) return;
    left += c;
    right += c;
    frames -= c;
  }
}

bool FmVoice::use_kernel_path(KernelPath path) noexcept {
  if (!kernel_path_supported(path)) return false;
  kernel_path_ = path;
  return true;
}

}  // namespace corvina::synth

namespace corvina::synth {

static_assert(kModelChunkFrames <= kFmRenderSpan, "a chunk is one span of every voice");

// The spans are allocated here once, so that rendering needs no allocation and the lanes' pointers
// into them stay valid.
FmInstrument::FmInstrument(std::uint64_t polyphony, const FmSettings& settings, float rate)
    : ModelFrame(polyphony, settings, rate), spans_(kFmFeedbackLanes) {}

void FmInstrument::render_voices(std::size_t c) noexcept {
  if (!voice_lanes_) return ModelFrame::render_voices(c);
  for (auto& voice : pool_.voices()) {
    if (!voice.sounding()) continue;
    if (!voice.feeds_back()) {
      finish_batch();  // the voices before it add first
      voice.render(scratch_left_.data(), scratch_right_.data(), c);
      continue;
    }
    FmSpan& span = spans_[batched_];
    // The returned count can be dropped: the span keeps it and the lane copies it, so voices that
    // end at different frames can share a batch.
    voice.begin_span(span, c);
    lanes_[batched_] = voice.feedback_lane(span);
    batch_[batched_++] = &voice;
    if (batched_ == kFmFeedbackLanes) finish_batch();
  }
  // Flushes a partly filled batch; otherwise its voices would be missing from this chunk and still
  // be queued in the next.
  finish_batch();
}

void FmInstrument::finish_batch() noexcept {
  if (batched_ == 0) return;
  // A lone voice gains nothing from lanes and runs its own loop. For two or more, the first
  // voice's kernel path serves the whole batch.
  if (batched_ == 1) {
    batch_[0]->run_feedback(spans_[0]);
  } else {
    fm_feedback_frames(batch_[0]->kernel_path(), lanes_.data(), batched_);
    for (std::size_t v = 0; v < batched_; ++v) batch_[v]->end_feedback(lanes_[v]);
  }
  // Mixing waits until operator 3's output is complete for the whole batch, since the lanes fill
  // those outputs together.
  for (std::size_t v = 0; v < batched_; ++v) {
    batch_[v]->finish_span(spans_[v], scratch_left_.data(), scratch_right_.data());
  }
  batched_ = 0;
}

}  // namespace corvina::synth
