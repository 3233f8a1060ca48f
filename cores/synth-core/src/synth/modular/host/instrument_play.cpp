// The modular instrument's playing surface: notes, identified notes,
// expression, sustain, the bulk operations, rendering, transport, latency
// and reset. Audio thread; no alloc, no lock (staged-storage admission
// excepted, which runs before hand-over).
#include <cmath>
#include <limits>

#include "sync/fatal.hpp"
#include "synth/latency/alignment.hpp"
#include "synth/modular/host/instrument.hpp"
#include "synth/modular/host/staged_storage.hpp"

namespace corvina::synth {

namespace {

// Plays one of two voice sets behind a single surface: when with_mono accepts a call the mono
// player has handled it, otherwise the call goes to the voice pool. Notes, holds and resets take
// this fork. Expression is clamped once, stored and handed to the voices. Rendering goes through
// the staged path when the program forces it and otherwise runs direct, where a program with a
// musical clock gives its voices the transport before they render and the instrument's own
// transport advances afterwards. Latency is derived from the program alone.
float lane(float v, float lo, float hi) noexcept {
  if (!std::isfinite(v)) return 0.0f;
  return v < lo ? lo : (v > hi ? hi : v);
}

}  // namespace

// ---- staged storage (control thread) ----

bool ModularInstrument::prepare_staged_storage() {
  // admit_staged_storage returns a refusal, so a truthy result is the failure case; here it is
  // fatal, while try_prepare_staged_storage hands it back as an error.
  if (admit_staged_storage()) sync::fatal("modular staged storage must be admitted");
  return true;
}

std::expected<bool, ResourceAdmissionError> ModularInstrument::try_prepare_staged_storage() {
  if (const auto refused = admit_staged_storage()) return std::unexpected(ResourceAdmissionError::from_storage(*refused));
  return true;
}

// ---- notes ----

void ModularInstrument::note_on(std::uint8_t key, float cents, float velocity) {
  note_change();
  // Out-of-range keys fold onto 127, so 200 plays as 127. note_off folds the same way, which keeps
  // the release matched to its start.
  const std::uint8_t k = key > 127 ? 127 : key;
  // This turns into a release before the mapping test below, so a zero velocity reaches note_off
  // even for an unmapped key.
  if (velocity_byte(velocity) == 0) {
    note_off(k);
    return;
  }
  // Only mapped keys reach the voices: their note start treats an unmapped
  // key as a broken invariant.
  if (!(program_->keys.weights[k] > 0.0)) return;
  // A true result means the mono player took the note; without the return it would sound in the
  // pool as well.
  if (voices_->with_mono([&](auto& mono) { mono.note_on(k, cents, velocity); })) return;
  voices_->pool()->note_on(k, cents, velocity);
}

void ModularInstrument::note_off(std::uint8_t key) {
  note_change();
  const std::uint8_t k = key > 127 ? 127 : key;
  if (voices_->with_mono([&](auto& mono) { mono.release_note(NoteAddress::of_key(k), 0, 0); })) return;
  voices_->pool()->note_off(k);
}

bool ModularInstrument::note_event(const InstrumentNoteEvent& event) {
  note_change();
  return voices_->route_note_event(event, program_->keys.weights);
}

void ModularInstrument::set_sustain(bool down) {
  note_change();
  if (voices_->with_mono([&](auto& mono) { mono.set_sustain(down); })) return;
  voices_->pool()->set_sustain(down);
}

// ---- expression ----

void ModularInstrument::set_control_quad(const ControlQuad& quad) noexcept {
  note_change();
  // A non-finite lane becomes 0 rather than the nearer bound: a pitch of 130 is held at 120, but
  // an infinite pitch gives 0.
  controls_.lanes = {lane(quad.lanes[0], -120.0f, 120.0f), lane(quad.lanes[1], 0.0f, 1.0f),
                     lane(quad.lanes[2], 0.0f, 1.0f), lane(quad.lanes[3], 0.0f, 1.0f)};
  // Voices get the lanes whether or not they are sounding, and the clamped copy stays in
  // controls_.
  voices_->for_each_voice([&](ModularVoice& voice) { voice.set_control_quad(controls_.lanes); });
}

bool ModularInstrument::set_global_expression(const ExpressionQuad& lanes) {
  set_control_quad(ControlQuad{{lanes.pitch, lanes.pressure, lanes.modulation, lanes.timbre}});
  return true;
}

// ---- bulk ----

void ModularInstrument::clear_holds() noexcept {
  (void)voices_->with_mono([](auto& mono) { mono.clear_held(); });
}

void ModularInstrument::release_all() {
  note_change();
  if (voices_->is_mono()) {
    clear_holds();
    ModularVoice& voice = voices_->voice(0);
    // A voice already released or fading keeps its course; only an open gate is released.
    if (voice.sounding() && voice.gate() && !voice.fading_out()) voice.release();
    return;
  }
  voices_->pool()->release_all();
}

void ModularInstrument::silence_all() {
  note_change();
  if (voices_->is_mono()) {
    clear_holds();
    ModularVoice& voice = voices_->voice(0);
    // The gate is not consulted here, so a voice in its release is faded too.
    if (voice.sounding()) voice.begin_fade();
    return;
  }
  voices_->pool()->silence_all();
}

void ModularInstrument::reset() {
  note_change();
  // Back to frame 0 and beat 0 at 120 BPM, running, at the instrument's effective rate.
  transport_ = ModularTransport{0, 0.0, 120.0, effective_sample_rate(), true};
  if (voices_->with_mono([](auto& mono) { mono.reset(); })) return;
  voices_->pool()->reset();
}

// ---- queries ----

bool ModularInstrument::mono_voice_active() const {
  return voices_->is_mono() && voices_->voice(0).sounding();
}

std::uint64_t ModularInstrument::active_voice_count() const {
  if (voices_->is_mono()) return voices_->voice(0).sounding() ? 1 : 0;
  return voices_->pool()->active_voice_count();
}

std::uint8_t ModularInstrument::quality_index(const ModularProgram& program) noexcept {
  const std::uint64_t factor = program.oversampling_factor();
  // Factor 4 gives index 2, factor 2 gives 1, and every other factor gives 0.
  return factor == 4 ? 2 : (factor == 2 ? 1 : 0);
}

std::optional<std::uint32_t> ModularInstrument::latency_word(const ModularProgram& program) noexcept {
  // A program without a transport yields no word at all, which is distinct from a return length of
  // 0.
  if (!program.transport) return std::nullopt;
  return static_cast<std::uint32_t>(program.transport->return_length);
}

std::pair<std::uint8_t, float> ModularInstrument::latency() const noexcept {
  const std::uint8_t quality = quality_index(*program_);
  return {quality, modular_track_latency(quality, latency_word(*program_))};
}

float ModularInstrument::latency_frames() const { return latency().second; }

// ---- settings ----

void ModularInstrument::apply_settings(const InstrumentSettings& settings) {
  // Settings without a modular record change nothing, and the result of the update is dropped.
  if (const auto update = settings.record<ModularUpdate>(SettingsKind::Modular)) (void)apply_update(*update);
}

// ---- transport ----

void ModularInstrument::adopt_transport(ModularTransport transport) noexcept {
  // The incoming transport may count frames at another rate, so it is re-anchored to the effective
  // rate before frames are added to it.
  transport_ = reanchored(transport, effective_sample_rate());
}

void ModularInstrument::set_transport(const Transport& transport) {
  adopt_transport(ModularTransport{transport.frames_since_anchor, transport.anchor_position, transport.tempo_bpm,
                                   transport.sample_rate, transport.running});
}

void ModularInstrument::push_transport_to_voices() noexcept {
  const std::uint64_t factor = program_->oversampling_factor();
  ModularTransport at_voice = transport_;
  // Frames and rate are scaled by the same factor so elapsed time is unchanged: 48000 frames at
  // 48000 Hz with factor 4 become 192000 frames at 192000 Hz, still one second.
  at_voice.rate_hz = transport_.rate_hz * static_cast<double>(factor);
  // If the scaled count does not fit 128 bits, the beats elapsed so far are folded into the beat
  // position and counting restarts at 0, so the musical position is kept.
  if (__builtin_mul_overflow(transport_.frames, static_cast<unsigned __int128>(factor), &at_voice.frames)) {
    at_voice.frames = 0;
    at_voice.beat_position = transport_.beat_position + transport_beats(transport_.frames, transport_.tempo_bpm,
                                                                 transport_.rate_hz);
  }
  voices_->for_each_voice([&](ModularVoice& voice) { voice.set_transport(at_voice); });
}

// ---- rendering ----

void ModularInstrument::render(std::span<float> left, std::span<float> right) {
  if (program_forces_staging_) {
    (void)render_staged(left, right);
    return;
  }
  render_direct(left, right);
}

void ModularInstrument::render_direct(std::span<float> left, std::span<float> right) noexcept {
  const std::size_t frames = std::min(left.size(), right.size());
  // Must precede the voices' render, since transport_ still holds the position of the block's
  // first frame.
  if (has_musical_clock_) push_transport_to_voices();
  if (voices_->is_mono()) {
    ModularVoice& voice = voices_->voice(0);
    if (voice.sounding()) {
      if (voice.mono_glide()) voice.render_glide(left, right);
      else voice.render(left, right);
    }
  } else {
    voices_->for_each_voice([&](ModularVoice& voice) {
      if (voice.sounding()) voice.render(left.first(frames), right.first(frames));
    });
  }
  // Advances even when no voice sounded, so the position keeps time through silence; a stopped
  // transport stays where it is.
  advance_transport(frames);
}

void ModularInstrument::advance_transport(std::uint64_t frames) noexcept {
  if (transport_.running) transport_ = advanced(transport_, frames);
}

}  // namespace corvina::synth
