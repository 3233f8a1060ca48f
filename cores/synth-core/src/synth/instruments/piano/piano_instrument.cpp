/*
 * Builds a piano from one of three sources and mixes its voices into the caller's buffers.
 * Creation cleans the rate, settings and voice count, starts the streaming worker if needed, then
 * builds voices, pool and auxiliary section in that order. Note and pedal calls update per-key
 * tables, which decide when the pool may release a key and what the auxiliary section is told.
 * Rendering sums voices and auxiliaries into scratch buffers and adds them to the output through a
 * smoothed gain.
 */
#include "synth/instruments/piano/piano_instrument.hpp"

#include <algorithm>
#include <cmath>

#include "sync/fatal.hpp"
#include "sync/saturating.hpp"
#include "sync/text.hpp"
#include "synth/instruments/models/model_frame.hpp"

namespace corvina::synth {

namespace {

// NaN and both infinities give 48000; finite rates are only bounded below, so 4000 or a negative
// rate becomes 8000 and 96000 passes unchanged.
float piano_rate(float rate) noexcept {
  if (!std::isfinite(rate)) return 48000.0f;
  return rate < 8000.0f ? 8000.0f : rate;
}

// ---- construction per source ----

std::vector<PianoVoice> build_modal_voices(std::size_t n, const PianoSettings& settings, float rate) {
  std::vector<PianoVoice> voices;
  voices.reserve(n);
  for (std::size_t i = 0; i < n; ++i) voices.push_back(PianoVoice::build_modal(settings, rate));
  return voices;
}

// A source whose data is absent, such as a resident bank with no layers or a streamed one without
// a runtime, breaks out of the switch to the shared error at the end.
std::expected<std::vector<PianoVoice>, std::string> build_voices(const PianoSource& source, std::size_t n,
                                                                 const PianoSettings& settings, float rate,
                                                                 const PianoStreamingRuntime* runtime) {
  switch (source.kind) {
    case PianoSourceKind::Modal:
      return build_modal_voices(n, settings, rate);
    case PianoSourceKind::Resident: {
      if (!source.resident || source.resident->layers.empty()) break;
      std::vector<PianoVoice> voices;
      voices.reserve(n);
      for (std::size_t i = 0; i < n; ++i) voices.push_back(PianoVoice::build_resident(source.resident, settings, rate));
      return voices;
    }
    case PianoSourceKind::Streamed: {
      if (!source.streamed || runtime == nullptr) break;
      std::vector<PianoVoice> voices;
      voices.reserve(n);
      // Voice i streams through slot i.
      for (std::size_t i = 0; i < n; ++i) {
        voices.push_back(PianoVoice::build_streamed(source.streamed, settings, runtime->endpoint(i), rate));
      }
      return voices;
    }
  }
  return std::unexpected(sync::fill("the {} piano source is not available in this build", piano_source_name(source.kind)));
}

}  // namespace

std::expected<std::unique_ptr<PianoInstrument>, std::string> PianoInstrument::create(std::uint64_t voice_count,
                                                                                     PianoSource source,
                                                                                     const PianoSettings& settings,
                                                                                     float rate) {
  const float clamped_rate = piano_rate(rate);
  const PianoSettings sanitized = settings.sanitized();
  const std::size_t n = model_voice_count(voice_count);
  // A streamed piano starts its worker before it builds any voice.
  std::unique_ptr<PianoStreamingRuntime> runtime;
  // A streamed source with no bank skips this block and leaves the runtime null, so build_voices
  // turns it into an error.
  if (source.kind == PianoSourceKind::Streamed && source.streamed) {
    auto started = PianoStreamingRuntime::start(*source.streamed, n);
    if (!started) return std::unexpected(std::move(started.error()));
    runtime = std::move(*started);
  }
  auto voices = build_voices(source, n, sanitized, clamped_rate, runtime.get());
  if (!voices) return std::unexpected(std::move(voices.error()));
  // Read before the source is moved into the instrument below; the auxiliary section also takes
  // its bank pointer before that move.
  const bool per_note = source.new_voice_per_note();
  VoicePool<PianoVoice> pool(VoiceStoragePlan{n}, std::move(*voices), per_note);
  std::unique_ptr<PianoAuxSection> aux;
  if (runtime && source.streamed->auxiliaries()) {
    aux = std::make_unique<PianoAuxSection>(source.streamed, *runtime, n, clamped_rate);
  }
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<PianoInstrument> piano(new PianoInstrument(std::move(source), std::move(pool), sanitized, clamped_rate));
  piano->streaming_ = std::move(runtime);
  piano->aux_ = std::move(aux);
  return piano;
}

std::unique_ptr<Instrument> PianoInstrument::from_description(std::uint64_t voice_count, PianoSource source,
                                                              const PianoSettings& settings, float rate) {
  auto piano = create(voice_count, std::move(source), settings, rate);
  sync::ensure(piano.has_value(), kPianoConstructionFatal);
  return std::move(*piano);
}

PianoInstrument::PianoInstrument(PianoSource source, VoicePool<PianoVoice> pool, const PianoSettings& settings,
                                 float rate)
    : source_(std::move(source)), pool_(std::move(pool)), rate_(rate), settings_(settings) {
  // Current and target start equal, so a new piano plays at its set gain without gliding up to it.
  gain_.current = settings_.gain;
  gain_.target = settings_.gain;
  gain_.coefficient = output_gain_coefficient(rate_);
}

// ---- notes and pedal ----

void PianoInstrument::note_on(std::uint8_t key, float cents, float velocity) {
  key = std::min<std::uint8_t>(key, 127);
  // The zero test uses the converted byte, so a velocity that converts to 0 acts as a note-off.
  const std::uint8_t v = velocity_byte(velocity);
  if (v == 0) {
    note_off(key);
    return;
  }
  key_down_[key] = 1;
  key_velocity_[key] = v;
  // Striking a key that is already down restarts its held time and replaces its stored velocity.
  held_frames_[key] = 0;
  pool_.note_on(key, cents, velocity);
}

void PianoInstrument::note_off(std::uint8_t key) {
  key = std::min<std::uint8_t>(key, 127);
  // A second note-off, or one after the tables were cleared, stops here, so the auxiliary section
  // hears of each key press ending at most once.
  if (key_down_[key] != 1) return;
  if (aux_) {
    // Frames become seconds: 24000 frames at a rate of 48000 give 0.5.
    double held = static_cast<double>(held_frames_[key]) / static_cast<double>(rate_);
    if (!std::isfinite(held) || !(held > 0.0)) held = 0.0;
    aux_->note_off(key, std::min<std::uint8_t>(key_velocity_[key], 127), held, settings_.tune_cents);
  }
  key_down_[key] = 0;
  held_frames_[key] = 0;
  // The pool's own pedal stays up: the piano keeps the pedal in sustain_.
  if (sustain_ == 0) pool_.release_key(key);
}

void PianoInstrument::set_sustain(bool down) {
  const std::uint8_t flag = down ? 1 : 0;
  // Repeated pedal messages end here, so the auxiliary section is told only of changes.
  if (flag == sustain_) return;
  sustain_ = flag;
  if (aux_) aux_->pedal(down, settings_.tune_cents);
  if (down) return;
  // Catches up on the releases note_off withheld while the pedal was down; keys still held keep
  // sounding.
  for (std::size_t key = 0; key < 128; ++key) {
    if (key_down_[key] == 0) pool_.release_key(static_cast<std::uint8_t>(key));
  }
}

// ---- bulk ----

void PianoInstrument::clear_key_tables() noexcept {
  key_down_.fill(0);
  key_velocity_.fill(0);
  held_frames_.fill(0);
  sustain_ = 0;
}

void PianoInstrument::release_all() {
  clear_key_tables();
  pool_.release_all();
}

void PianoInstrument::silence_all() {
  clear_key_tables();
  pool_.silence_all();
  if (aux_) aux_->silence_all();
}

void PianoInstrument::reset() {
  clear_key_tables();
  pool_.reset();
  if (aux_) aux_->silence_all();
  // Jumps straight to the set gain, dropping any glide in progress.
  if (std::isfinite(settings_.gain)) {
    gain_.current = settings_.gain;
    gain_.target = settings_.gain;
  }
}

// ---- settings ----

void PianoInstrument::apply_settings(const InstrumentSettings& message) {
  auto record = message.record<PianoSettings>(SettingsKind::Piano);
  if (!record) return;
  const PianoSettings next = record->sanitized();
  // Only the target moves; render glides the current gain towards it, which avoids a jump in
  // level.
  gain_.target = next.gain;
  for (auto& voice : pool_.voices()) voice.apply_settings(next);
  settings_ = next;
}

// ---- render ----

void PianoInstrument::render(std::span<float> left, std::span<float> right) {
  const std::size_t n = std::min(left.size(), right.size());
  if (n == 0) return;
  for (std::size_t key = 0; key < 128; ++key) {
    // Counts the whole block before the idle check, so a held key keeps ageing after its sound has
    // died. The sum saturates instead of wrapping.
    if (key_down_[key]) held_frames_[key] = sync::sat_add<std::uint64_t>(held_frames_[key], static_cast<std::uint64_t>(n));
  }
  if (is_idle()) {
    // Keeps the gain glide moving through silence, so the next note does not start on a stale
    // gain.
    gain_.advance(n);
    return;
  }
  for (std::size_t done = 0; done < n;) {
    // Blocks are cut to the scratch size: 600 frames run as 256, 256 and 88.
    const std::size_t c = std::min(n - done, kChunkFrames);
    // Voices add into the scratch pair, so the previous chunk must be cleared first.
    std::fill_n(scratch_left_.begin(), c, 0.0f);
    std::fill_n(scratch_right_.begin(), c, 0.0f);
    for (auto& voice : pool_.voices()) {
      if (voice.sounding()) voice.render(scratch_left_.data(), scratch_right_.data(), c);
    }
    if (aux_) aux_->render(scratch_left_.data(), scratch_right_.data(), c);
    if (output_gain_settled(gain_)) {
      const float g = gain_.current;
      for (std::size_t j = 0; j < c; ++j) {
        left[done + j] += scratch_left_[j] * g;
        right[done + j] += scratch_right_[j] * g;
      }
      done += c;
      continue;
    }
    for (std::size_t j = 0; j < c; ++j) {
      // Moves a fixed fraction of the remaining distance per frame: with coefficient 0.1, a gain
      // of 0.5 heading for 1.0 goes to 0.55, then 0.595. Both channels share each step.
      gain_.current += (gain_.target - gain_.current) * gain_.coefficient;
      left[done + j] += scratch_left_[j] * gain_.current;
      right[done + j] += scratch_right_[j] * gain_.current;
    }
    done += c;
  }
}

}  // namespace corvina::synth
