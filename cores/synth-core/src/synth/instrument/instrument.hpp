#pragma once
// The instrument contract: every engine track owns one Instrument, reached
// only through these thirty operations in this fixed slot order. Operations
// 11..29 are the playing surface; 0..10 and 24 serve the modular instrument
// and keep their default bodies in every other kind.
//
// Threads: every operation runs on the audio render thread (no alloc, no
// lock, no wait), except 1 and 2, which prepare storage on a control thread
// before hand-over.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>

#include "synth/instrument/effective_state.hpp"
#include "synth/instrument/errors.hpp"
#include "synth/instrument/probe.hpp"
#include "synth/instrument/work_model.hpp"

namespace corvina::synth {

// A note-on velocity as a MIDI-style byte: non-finite counts as 0, clamp to
// 0..1, x127, round half away from zero. 0 means note-off, so anything below
// 1/254 is a note-off. any thread; no alloc, no lock
constexpr std::uint8_t velocity_byte(float velocity) noexcept {
  if (!(velocity == velocity) || velocity == __builtin_inff() || velocity == -__builtin_inff()) return 0;
  float v = velocity < 0.0f ? 0.0f : (velocity > 1.0f ? 1.0f : velocity);
  float scaled = v * 127.0f;
  float rounded = __builtin_roundf(scaled);  // half away from zero
  if (rounded > 255.0f) rounded = 255.0f;
  return static_cast<std::uint8_t>(rounded);
}

// Chosen by the sender of identified notes; instruments store and compare it.
using NoteIdentity = std::uint64_t;

// Four expression lanes: pitch offset in semitones, pressure, modulation, timbre.
struct ExpressionQuad {
  float pitch = 0.0f;
  float pressure = 0.0f;
  float modulation = 0.0f;
  float timbre = 0.0f;

  // Lane by lane: non-finite -> 0; pitch to -120..120, the others to 0..1.
  constexpr ExpressionQuad sanitized() const noexcept {
    auto lane = [](float v, float lo, float hi) {
      if (!(v - v == 0.0f)) return 0.0f;  // NaN or infinite
      return v < lo ? lo : (v > hi ? hi : v);
    };
    return {lane(pitch, -120.0f, 120.0f), lane(pressure, 0.0f, 1.0f), lane(modulation, 0.0f, 1.0f),
            lane(timbre, 0.0f, 1.0f)};
  }
  friend constexpr bool operator==(const ExpressionQuad&, const ExpressionQuad&) = default;
};

struct IdentifiedNote {
  ExpressionQuad expression{};
  NoteIdentity identity = 0;
  float cents = 0.0f;     // added to the key as cents/100 semitones; non-finite counts as 0
  float velocity = 0.0f;  // 0..1, read through velocity_byte
  std::uint8_t key = 0;   // clamped to 127 where used
  friend constexpr bool operator==(const IdentifiedNote&, const IdentifiedNote&) = default;
};

enum class NoteEventKind : std::uint8_t {
  IdentifiedNoteOn = 0,
  IdentifiedNoteOff = 1,
  DirectExpression = 2,
  NoteOnWithExpression = 3,
  SmoothedExpression = 4,
  NoteOffWithHold = 5,
  ReleaseHoldGroup = 6,
};

// The argument of note_event, also carried by track events 0..6. One flat
// record; the kind says which fields mean something:
//   0 note | 1 identity | 2 identity, lanes | 3 note, lanes (the start) |
//   4 identity, lanes | 5 hold, hold_group, identity | 6 hold_group
// Kinds 0 and 3 whose velocity byte is 0 act as kind 1 for note.identity.
struct InstrumentNoteEvent {
  NoteEventKind kind = NoteEventKind::IdentifiedNoteOff;
  std::uint8_t hold = 0;
  std::uint8_t hold_group = 0;
  NoteIdentity identity = 0;
  IdentifiedNote note{};
  ExpressionQuad lanes{};

  static constexpr InstrumentNoteEvent note_on(const IdentifiedNote& n) noexcept {
    InstrumentNoteEvent e;
    e.kind = NoteEventKind::IdentifiedNoteOn;
    e.note = n;
    e.identity = n.identity;
    return e;
  }
  static constexpr InstrumentNoteEvent note_off(NoteIdentity id) noexcept {
    InstrumentNoteEvent e;
    e.kind = NoteEventKind::IdentifiedNoteOff;
    e.identity = id;
    return e;
  }
  static constexpr InstrumentNoteEvent direct_expression(NoteIdentity id, const ExpressionQuad& q) noexcept {
    InstrumentNoteEvent e;
    e.kind = NoteEventKind::DirectExpression;
    e.identity = id;
    e.lanes = q;
    return e;
  }
  static constexpr InstrumentNoteEvent note_on_with_expression(const IdentifiedNote& n,
                                                               const ExpressionQuad& start) noexcept {
    InstrumentNoteEvent e;
    e.kind = NoteEventKind::NoteOnWithExpression;
    e.note = n;
    e.identity = n.identity;
    e.lanes = start;
    return e;
  }
  static constexpr InstrumentNoteEvent smoothed_expression(NoteIdentity id, const ExpressionQuad& q) noexcept {
    InstrumentNoteEvent e;
    e.kind = NoteEventKind::SmoothedExpression;
    e.identity = id;
    e.lanes = q;
    return e;
  }
  static constexpr InstrumentNoteEvent note_off_with_hold(bool hold, std::uint8_t group, NoteIdentity id) noexcept {
    InstrumentNoteEvent e;
    e.kind = NoteEventKind::NoteOffWithHold;
    e.hold = hold ? 1 : 0;
    e.hold_group = group;
    e.identity = id;
    return e;
  }
  static constexpr InstrumentNoteEvent release_hold_group(std::uint8_t group) noexcept {
    InstrumentNoteEvent e;
    e.kind = NoteEventKind::ReleaseHoldGroup;
    e.hold_group = group;
    return e;
  }

  // A note-on form (0 or 3) whose velocity byte is not 0.
  constexpr bool starts_note() const noexcept {
    return (kind == NoteEventKind::IdentifiedNoteOn || kind == NoteEventKind::NoteOnWithExpression) &&
           velocity_byte(note.velocity) != 0;
  }
  // The identity the event concerns (the note's for the note-on forms).
  constexpr NoteIdentity target_identity() const noexcept {
    return (kind == NoteEventKind::IdentifiedNoteOn || kind == NoteEventKind::NoteOnWithExpression) ? note.identity
                                                                                                    : identity;
  }
};
static_assert(std::is_trivially_copyable_v<InstrumentNoteEvent>);

// Settings kind tags.
enum class SettingsKind : std::uint32_t {
  Modular = 0,
  Subtractive = 1,
  Additive = 2,
  Fm = 3,
  Pluck = 4,
  Guitar = 5,
  Sampler = 6,
  Piano = 7,
  GuitarString = 8,
};
inline constexpr std::uint32_t kSettingsKinds = 9;

// The per-kind settings message: a u32 kind tag, then that kind's record
// (defined with each model) stored in a fixed payload. An instrument acts only
// on its own tag and ignores every other.
struct InstrumentSettings {
  static constexpr std::size_t kPayloadBytes = 232;

  std::uint32_t kind = 0;
  alignas(8) unsigned char payload[kPayloadBytes] = {};

  template <typename Record>
  static InstrumentSettings of(SettingsKind k, const Record& record) noexcept {
    static_assert(std::is_trivially_copyable_v<Record>, "settings records are plain values");
    static_assert(sizeof(Record) <= kPayloadBytes, "settings record too large for a command slot");
    static_assert(alignof(Record) <= 8);
    InstrumentSettings s;
    s.kind = static_cast<std::uint32_t>(k);
    std::memcpy(s.payload, &record, sizeof(Record));
    return s;
  }
  // The record, when the tag is `k`.
  template <typename Record>
  std::optional<Record> record(SettingsKind k) const noexcept {
    static_assert(std::is_trivially_copyable_v<Record> && sizeof(Record) <= kPayloadBytes);
    if (kind != static_cast<std::uint32_t>(k)) return std::nullopt;
    Record r;
    std::memcpy(&r, payload, sizeof(Record));
    return r;
  }
  bool is(SettingsKind k) const noexcept { return kind == static_cast<std::uint32_t>(k); }
};
static_assert(std::is_trivially_copyable_v<InstrumentSettings>);
static_assert(sizeof(InstrumentSettings) == 240);

// Modular settings: the 32-bit word after the tag is the message's sub-kind;
// sub-kind 7 (global expression) carries an ExpressionQuad right after it.
inline constexpr std::uint32_t kModularGlobalExpression = 7;
struct ModularGlobalExpressionSettings {
  std::uint32_t sub_kind = kModularGlobalExpression;
  ExpressionQuad expression{};
};
std::optional<ExpressionQuad> modular_global_expression(const InstrumentSettings& settings) noexcept;

// The engine's musical-time record, handed to instruments before each segment.
struct Transport {
  unsigned __int128 frames_since_anchor = 0;
  double anchor_position = 0.0;  // quarter notes
  double tempo_bpm = 120.0;
  double sample_rate = 48000.0;
  bool running = true;

  // anchor + frames * tempo / (60 * rate)
  double musical_position() const noexcept {
    return anchor_position + static_cast<double>(frames_since_anchor) * tempo_bpm / (60.0 * sample_rate);
  }
};

// Records owned by the modular runtime; models never produce them.
// An observation names the track and the generation the engine checks, and
// the probe the instrument answers: the modular probe's snapshot in full or
// narrowed to binary32.
struct ObservationRequest {
  std::size_t track = 0;
  std::uint64_t generation = 0;
  ProbeRequest probe{};
};
using ObservationSample = ProbeSnapshot;
using CompactObservationSample = CompactProbeSnapshot;
// The request of slots 7 and 8, which only the modular instrument reads; it
// travels owned, and its deleter runs on the control side.
struct MappingContinuation;
struct MappingContinuationDelete {
  void operator()(MappingContinuation* continuation) const noexcept;
};
using OwnedMappingContinuation = std::unique_ptr<MappingContinuation, MappingContinuationDelete>;

inline constexpr std::size_t kStagedBlockFrames = 256;

// The frames a staged host completed in its current staged block.
struct StagedFrames {
  std::span<const float> left;
  std::span<const float> right;
  bool idle = true;
};

// The staged-block view of a modular instrument that owns cold staged
// storage. Only the frame view is declared here; the block operations belong
// to the modular runtime.
class StagedBlockHost {
 public:
  virtual ~StagedBlockHost() = default;
  // audio thread; no alloc, no lock
  virtual StagedFrames staged_frames() const noexcept = 0;
};

class Instrument {
 public:
  virtual ~Instrument() = default;

  // 0
  virtual std::optional<EffectiveState> effective_state() const { return std::nullopt; }
  // 1: control thread, before hand-over
  virtual bool prepare_staged_storage() { return false; }
  // 2: control thread, before hand-over
  virtual std::expected<bool, ResourceAdmissionError> try_prepare_staged_storage() { return false; }
  // 3
  virtual StagedBlockHost* staged_block_host() { return nullptr; }
  // 4
  virtual std::expected<CompactObservationSample, ProbeError> observe_summary(const ObservationRequest&) {
    return std::unexpected(ProbeError{});
  }
  // 5
  virtual std::expected<ObservationSample, ProbeError> observe(const ObservationRequest&) {
    return std::unexpected(ProbeError{});
  }
  // 6
  virtual std::optional<WorkModel> work_model() const { return std::nullopt; }
  // 7
  virtual std::expected<void, MappingContinuationError> preflight_mapping(const MappingContinuation&) {
    return std::unexpected(MappingContinuationError{});
  }
  // 8
  virtual std::expected<void, MappingContinuationError> install_mapping(MappingContinuation&) {
    return std::unexpected(MappingContinuationError{});
  }
  // 9
  virtual bool supports_global_expression() const { return false; }
  // 10
  virtual bool set_global_expression(const ExpressionQuad&) { return false; }
  // 11
  virtual bool supports_independent_notes() const { return false; }
  // 12: true when the event took effect
  virtual bool note_event(const InstrumentNoteEvent&) { return false; }
  // 13
  virtual bool holds_note(NoteIdentity) const { return false; }
  // 14: read once after construction
  virtual float latency_frames() const { return 0.0f; }
  // 15: a velocity byte of 0 must act exactly as note_off(key)
  virtual void note_on(std::uint8_t key, float cents, float velocity) = 0;
  // 16
  virtual void note_off(std::uint8_t key) = 0;
  // 17
  virtual void set_sustain(bool) {}
  // 18
  virtual bool handles_sustain() const { return false; }
  // 19
  virtual bool mono_voice_active() const { return false; }
  // 20: all notes off
  virtual void release_all() = 0;
  // 21: all sound off
  virtual void silence_all() = 0;
  // 22
  virtual void apply_settings(const InstrumentSettings& settings) = 0;
  // 23: adds min(left, right) frames into both spans
  virtual void render(std::span<float> left, std::span<float> right) = 0;
  // 24
  virtual void set_transport(const Transport&) {}
  // 25
  virtual bool is_idle() const = 0;
  // 26
  virtual std::uint64_t active_voice_count() const = 0;
  // 27: a voice started by a plain note-on for the key is sounding
  virtual bool key_sounding(std::uint8_t key) const = 0;
  // 28
  virtual bool retrigger_reuses_voice() const { return true; }
  // 29: back to the just-built state
  virtual void reset() = 0;

  // Voices silenced because a node failed the same staged frame again with
  // nothing changed since; read for diagnostics.
  virtual std::uint64_t silenced_failures() const { return 0; }
  // What one voice costs per output frame, for the instruments whose work
  // model prices it (modular ones). any thread; no alloc, no lock
  virtual std::optional<VoiceCost> voice_cost() const { return std::nullopt; }

  // The storage an instrument built inside a synthesis memory budget holds
  // there; given back when the instrument goes. Control thread, before
  // hand-over.
  void keep_storage(dsp::SynthesisReservation reservation) noexcept { storage_.held.emplace(std::move(reservation)); }
  const std::optional<dsp::SynthesisReservation>& storage() const noexcept { return storage_.held; }

 private:
  // The storage belongs to the instrument it was reserved for: a copy holds none.
  struct HeldStorage {
    HeldStorage() = default;
    HeldStorage(const HeldStorage&) noexcept {}
    HeldStorage& operator=(const HeldStorage&) noexcept { return *this; }
    HeldStorage(HeldStorage&&) noexcept = default;
    HeldStorage& operator=(HeldStorage&&) noexcept = default;
    std::optional<dsp::SynthesisReservation> held;
  };
  HeldStorage storage_;
};

}  // namespace corvina::synth
