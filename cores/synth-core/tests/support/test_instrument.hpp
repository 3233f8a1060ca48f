/*
 * Plays a fixed set of voices and logs the calls that drive them. Note calls end in start and
 * stop_key, which switch voices on and off at once with no release tail, and render mixes the
 * active voices into the caller's buffers. Voices begun by note_event carry an identity while
 * those begun by note_on have only a key, and the two kinds are looked up separately, so a plain
 * note-off leaves an identified voice sounding. The options choose the signal and the answers to
 * the capability queries.
 */
#pragma once
// A test-only instrument: records every contract call it receives and renders
// a known signal, so engine tests can check what reached a track and what
// came out. Everything it needs is sized at construction, so it keeps the
// audio-path rules (no allocation while the record stays within capacity).
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

#include "synth/instrument/instrument.hpp"

namespace corvina::synth::testing_support {

enum class Op : std::uint8_t {
  NoteOn,
  NoteOff,
  NoteEvent,
  SetSustain,
  ReleaseAll,
  SilenceAll,
  ApplySettings,
  Render,
  SetTransport,
  SetGlobalExpression,
  Reset,
};

// The op comes first and the rest have defaults, so record({Op::Reset}) is enough for a call
// without arguments. Fields an op does not use keep their defaults.
struct Call {
  Op op;
  std::uint8_t key = 0;
  float cents = 0.0f;
  float velocity = 0.0f;
  std::uint64_t frames = 0;  // Render: frame count
  bool flag = false;         // SetSustain: down
  std::uint32_t settings_kind = 0;
  InstrumentNoteEvent event{};
};

// What a voice produces per frame.
enum class Signal : std::uint8_t {
  Sine,      // velocity * sin(2 pi f t), f from the key and cents
  Constant,  // velocity on every frame while the voice sounds
  Impulse,   // velocity on the voice's first frame, then nothing (the voice ends)
};

struct TestInstrumentOptions {
  Signal signal = Signal::Sine;
  float latency = 0.0f;
  bool retrigger_reuses_voice = true;
  bool independent_notes = false;
  bool global_expression = false;
  std::optional<WorkModel> work_model{};
  std::optional<VoiceCost> voice_cost{};
  std::size_t voices = 128;
  std::size_t call_capacity = 8192;
};

class TestInstrument : public Instrument {
 public:
  explicit TestInstrument(float sample_rate, TestInstrumentOptions options = {})
      : rate_(sample_rate), options_(options), voices_(options.voices) {
    // record() compares against the vector's capacity, so this reservation is what sets the limit
    // of the record.
    calls_.reserve(options.call_capacity);
  }

  // Voice frequency for a key and cents offset (equal temperament, A4 = 440 Hz).
  static double frequency(std::uint8_t key, float cents) {
    // Key 57 at 0 cents gives 440 * 2^(-12/12) = 220 Hz; 100 cents equal one key.
    return 440.0 * std::pow(2.0, (static_cast<double>(key) - 69.0 + static_cast<double>(cents) / 100.0) / 12.0);
  }

  const std::vector<Call>& calls() const { return calls_; }
  // Counts recorded calls only; those dropped at a full record are missing here.
  std::size_t count(Op op) const {
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.op == op;
    return n;
  }
  // Clearing keeps the vector's capacity, so recording goes on afterwards without allocating.
  void clear_calls() { calls_.clear(); }
  const Transport& last_transport() const { return transport_; }

  std::optional<WorkModel> work_model() const override { return options_.work_model; }
  std::optional<VoiceCost> voice_cost() const override { return options_.voice_cost; }
  bool supports_global_expression() const override { return options_.global_expression; }
  bool set_global_expression(const ExpressionQuad&) override {
    record({Op::SetGlobalExpression});
    return options_.global_expression;
  }
  bool supports_independent_notes() const override { return options_.independent_notes; }
  bool note_event(const InstrumentNoteEvent& e) override {
    Call c{Op::NoteEvent};
    c.event = e;
    record(c);
    // The event is recorded before this refusal, so a test can see that it arrived even when the
    // instrument answers false.
    if (!options_.independent_notes) return false;
    if (e.starts_note()) {
      start(e.note.key > 127 ? 127 : e.note.key, e.note.cents, e.note.velocity, e.note.identity);
      return true;
    }
    // Stops the first active voice with the target identity. An identity that no active voice
    // carries falls through to false, as do the remaining kinds, which change no voice.
    if (e.kind == NoteEventKind::IdentifiedNoteOff || e.kind == NoteEventKind::IdentifiedNoteOn ||
        e.kind == NoteEventKind::NoteOnWithExpression) {
      for (auto& v : voices_)
        if (v.active && v.identified && v.identity == e.target_identity()) {
          v.active = false;
          return true;
        }
    }
    return false;
  }
  bool holds_note(NoteIdentity id) const override {
    for (const auto& v : voices_)
      if (v.active && v.identified && v.identity == id) return true;
    return false;
  }
  float latency_frames() const override { return options_.latency; }

  void note_on(std::uint8_t key, float cents, float velocity) override {
    Call c{Op::NoteOn, key, cents, velocity};
    record(c);
    // Clamped after recording: a note-on for key 200 is logged as 200 but plays as 127.
    if (key > 127) key = 127;
    // A velocity whose byte is 0 acts as a note-off for the key, though the record shows a NoteOn.
    if (velocity_byte(velocity) == 0) {
      stop_key(key);
      return;
    }
    start(key, cents, velocity, std::nullopt);
  }
  void note_off(std::uint8_t key) override {
    record({Op::NoteOff, key});
    stop_key(key > 127 ? 127 : key);
  }
  // The pedal is only recorded; a note-off while it is down still stops the voice.
  void set_sustain(bool down) override {
    Call c{Op::SetSustain};
    c.flag = down;
    record(c);
  }
  void release_all() override {
    record({Op::ReleaseAll});
    for (auto& v : voices_) v.active = false;
  }
  void silence_all() override {
    record({Op::SilenceAll});
    for (auto& v : voices_) v.active = false;
  }
  void apply_settings(const InstrumentSettings& s) override {
    Call c{Op::ApplySettings};
    c.settings_kind = s.kind;
    record(c);
  }
  void render(std::span<float> left, std::span<float> right) override {
    // Unequal spans are rendered to the shorter length, which is also the frame count recorded.
    const std::size_t n = left.size() < right.size() ? left.size() : right.size();
    Call c{Op::Render};
    c.frames = n;
    record(c);
    for (auto& v : voices_) {
      if (!v.active) continue;
      for (std::size_t i = 0; i < n; ++i) {
        float s = 0.0f;
        switch (options_.signal) {
          case Signal::Sine:
            // The phase is computed from the voice's frame count instead of being accumulated, so
            // the signal does not depend on how the frames are split into blocks.
            s = static_cast<float>(v.velocity * std::sin(2.0 * std::numbers::pi * v.frequency *
                                                          static_cast<double>(v.frame) / rate_));
            break;
          case Signal::Constant:
            s = v.velocity;
            break;
          case Signal::Impulse:
            s = v.frame == 0 ? v.velocity : 0.0f;
            break;
        }
        ++v.frame;
        // Adds to the buffers, so whatever the caller left in them stays in the result.
        left[i] += s;
        right[i] += s;
        // The voice ends after its one frame. A render of zero frames never gets here and leaves
        // the impulse pending.
        if (options_.signal == Signal::Impulse) {
          v.active = false;
          break;
        }
      }
    }
  }
  void set_transport(const Transport& t) override {
    transport_ = t;
    record({Op::SetTransport});
  }
  bool is_idle() const override { return active_voice_count() == 0; }
  std::uint64_t active_voice_count() const override {
    std::uint64_t n = 0;
    for (const auto& v : voices_) n += v.active;
    return n;
  }
  // Identified voices do not count, even on the same key; holds_note answers for those.
  bool key_sounding(std::uint8_t key) const override {
    for (const auto& v : voices_)
      if (v.active && !v.identified && v.key == key) return true;
    return false;
  }
  bool retrigger_reuses_voice() const override { return options_.retrigger_reuses_voice; }
  void reset() override {
    record({Op::Reset});
    // Clears the voices but keeps the call record and the last transport, so a test can still
    // inspect both.
    for (auto& v : voices_) v = Voice{};
  }

 private:
  struct Voice {
    bool active = false;
    bool identified = false;
    std::uint8_t key = 0;
    NoteIdentity identity = 0;
    float velocity = 0.0f;
    double frequency = 0.0;
    std::uint64_t frame = 0;
  };

  void record(const Call& c) {
    // A full record drops further calls silently, because growing the vector would allocate on the
    // audio path.
    if (calls_.size() < calls_.capacity()) calls_.push_back(c);
  }
  void start(std::uint8_t key, float cents, float velocity, std::optional<NoteIdentity> identity) {
    Voice* slot = nullptr;
    // A plain note on a key that already sounds restarts that voice from frame 0. Identified notes
    // skip this search and take a free voice.
    if (!identity && options_.retrigger_reuses_voice) {
      for (auto& v : voices_)
        if (v.active && !v.identified && v.key == key) slot = &v;
    }
    if (!slot)
      for (auto& v : voices_)
        if (!v.active) {
          slot = &v;
          break;
        }
    // No voice is stolen: when all are busy the new note is dropped.
    if (!slot) return;
    *slot = Voice{true, identity.has_value(), key, identity.value_or(0), velocity,
                  frequency(key, std::isfinite(cents) ? cents : 0.0f), 0};
  }
  // Stops every match, since one key can sound on several voices when retrigger_reuses_voice is
  // false.
  void stop_key(std::uint8_t key) {
    for (auto& v : voices_)
      if (v.active && !v.identified && v.key == key) v.active = false;
  }

  float rate_;
  TestInstrumentOptions options_;
  std::vector<Voice> voices_;
  std::vector<Call> calls_;
  Transport transport_{};
};

}  // namespace corvina::synth::testing_support
