/*
 * Packs each request into a record whose kind number tells which union member is filled. The
 * static factories set the kind, the matching member and, where one is named, the track, so
 * senders need not touch the union. A receiver has to read the kind first and then only that
 * member. Track events nest a second kind of their own, and a scheduled event pairs a command with
 * its place in the render call.
 */
#pragma once
// Everything the control side does to a running engine arrives as one of
// these fixed-size, trivially copyable records (ring slots hold any kind).
#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "synth/instrument/instrument.hpp"

namespace corvina::synth {

// Note-sequence control: a tag and two values, three u64 words.
struct SequenceCommand {
  // The 64-bit tag leaves no padding, so the record is exactly three words.
  enum class Tag : std::uint64_t { ClearLoop = 0, SetLoop = 1, Start = 2, Stop = 3, Seek = 4 };
  Tag tag = Tag::Stop;
  std::uint64_t first = 0;   // SetLoop start, Seek frame
  std::uint64_t second = 0;  // SetLoop end

  static constexpr SequenceCommand clear_loop() noexcept { return {Tag::ClearLoop, 0, 0}; }
  // Both values are stored as given; their order is not checked here.
  static constexpr SequenceCommand set_loop(std::uint64_t start, std::uint64_t end) noexcept {
    return {Tag::SetLoop, start, end};
  }
  static constexpr SequenceCommand start() noexcept { return {Tag::Start, 0, 0}; }
  static constexpr SequenceCommand stop() noexcept { return {Tag::Stop, 0, 0}; }
  static constexpr SequenceCommand seek(std::uint64_t frame) noexcept { return {Tag::Seek, frame, 0}; }
};
static_assert(sizeof(SequenceCommand) == 24);
static_assert(std::is_trivially_copyable_v<SequenceCommand>);

// Numbering starts at 7 so that one byte can tell these kinds from the note event kinds.
enum class TrackEventKind : std::uint8_t {
  // 0..6: the InstrumentNoteEvent kinds
  NoteOn = 7,
  NoteOff = 8,
  Sustain = 9,
  Reset = 10,
  Silence = 11,
};

// A sub-kind byte and its fields. Sub-kinds 0..6 carry `note_event`
// (its kind equals the sub-kind).
struct TrackEvent {
  // A default-built event is a Reset and not a no-op, unlike a default EngineCommand, which is
  // Empty.
  std::uint8_t kind = static_cast<std::uint8_t>(TrackEventKind::Reset);
  std::uint8_t key = 0;   // 7, 8
  std::uint8_t down = 0;  // 9: 0 up, otherwise down
  float cents = 0.0f;     // 7
  float velocity = 0.0f;  // 7
  InstrumentNoteEvent note_event{};  // 0..6

  // The kind is taken from the event as it stands, so it must lie within 0..6; a 7 would read as a
  // NoteOn.
  static constexpr TrackEvent note(const InstrumentNoteEvent& e) noexcept {
    TrackEvent t;
    t.kind = static_cast<std::uint8_t>(e.kind);
    t.note_event = e;
    return t;
  }
  static constexpr TrackEvent note_on(std::uint8_t key, float cents, float velocity) noexcept {
    TrackEvent t;
    t.kind = static_cast<std::uint8_t>(TrackEventKind::NoteOn);
    t.key = key;
    t.cents = cents;
    t.velocity = velocity;
    return t;
  }
  static constexpr TrackEvent note_off(std::uint8_t key) noexcept {
    TrackEvent t;
    t.kind = static_cast<std::uint8_t>(TrackEventKind::NoteOff);
    t.key = key;
    return t;
  }
  static constexpr TrackEvent sustain(bool down) noexcept {
    TrackEvent t;
    t.kind = static_cast<std::uint8_t>(TrackEventKind::Sustain);
    t.down = down ? 1 : 0;
    return t;
  }
  static constexpr TrackEvent reset() noexcept {
    TrackEvent t;
    t.kind = static_cast<std::uint8_t>(TrackEventKind::Reset);
    return t;
  }
  static constexpr TrackEvent silence() noexcept {
    TrackEvent t;
    t.kind = static_cast<std::uint8_t>(TrackEventKind::Silence);
    return t;
  }
};
static_assert(std::is_trivially_copyable_v<TrackEvent>);

// The settings kinds have no enumerators here; their numbers come from InstrumentSettings itself.
enum class EngineCommandKind : std::uint32_t {
  // 0..8: instrument settings, the kind is the settings tag
  Empty = 9,
  MpeMessage = 10,
  MpeReset = 11,
  TrackEvent = 12,
  // there is no 13
  TrackLevel = 14,
  MasterGain = 15,
  TrackEnable = 16,
  Sequence = 17,
  Transport = 18,
  EffectParameter = 19,
  EffectReset = 20,
};
// One more than the highest number, not the count of usable kinds, since 13 is included.
inline constexpr std::uint32_t kEngineCommandKinds = 21;

// Whether each kind number names a command (13 does not).
inline constexpr std::array<bool, kEngineCommandKinds> kEngineCommandKindExists = {
    true, true, true, true, true, true, true, true, true,  // 0..8 settings
    true,                                                  // 9 empty
    true,  true,                                           // 10, 11 MPE
    true,                                                  // 12 track event
    false,                                                 // 13
    true,  true,  true,  true,  true,  true,  true,        // 14..20
};
// Ties the count to the last enumerator: 20 + 1 = 21. A kind added after EffectReset needs the
// count, the table and this check changed together.
static_assert(kEngineCommandKindExists.size() == static_cast<std::size_t>(EngineCommandKind::EffectReset) + 1,
              "one entry per command kind");

// A 32-bit kind, then the kind's fields. The fields of different kinds share
// storage; `track` sits outside so that the kinds that name a track
// (0..8, 12, 14, 16, 19, 20) can be checked alike.
struct EngineCommand {
  struct Mpe {
    std::uint32_t message;  // 10: packed MIDI channel message
    std::uint8_t input;     // 10, 11
  };
  struct Level {
    float value;  // 14 level, 15 gain
  };
  struct Enable {
    bool disabled;
  };
  // The two numbers mean something only when their flags are set, as 0.0 also stands for an absent
  // value.
  struct TransportChange {
    double anchor_position;
    double tempo_bpm;
    bool has_anchor;
    bool has_tempo;
    bool running;
  };
  struct EffectParameter {
    double value;
    std::uint32_t node;
    std::uint8_t parameter;
    bool on_track;
  };
  struct EffectReset {
    bool on_track;
  };

  // Held as a plain number because settings kinds 0..8 match no enumerator.
  std::uint32_t kind = static_cast<std::uint32_t>(EngineCommandKind::Empty);
  // Stays 0 for kinds that name no track, so a 0 alone does not say that track 0 is meant.
  std::uint8_t track = 0;
  union {
    InstrumentSettings settings;  // 0..8
    Mpe mpe;                      // 10, 11
    TrackEvent event;             // 12
    Level level;                  // 14, 15
    Enable enable;                // 16
    SequenceCommand sequence;     // 17
    TransportChange transport;    // 18
    EffectParameter effect_parameter;  // 19
    EffectReset effect_reset;     // 20
    unsigned char raw_[sizeof(InstrumentSettings)];
  };

  // Some union members have default member initialisers, so the union cannot be
  // default-constructed without naming a member. Starting with raw_ also zeroes the bytes it
  // covers.
  constexpr EngineCommand() noexcept : raw_{} {}

  // For a settings command the result equals none of the enumerators, so a switch over it needs
  // is_settings() checked first or a default branch.
  EngineCommandKind command_kind() const noexcept { return static_cast<EngineCommandKind>(kind); }
  bool is_settings() const noexcept { return kind < kSettingsKinds; }

  static EngineCommand empty() noexcept { return EngineCommand{}; }
  static EngineCommand instrument_settings(std::uint8_t track, const InstrumentSettings& s) noexcept {
    EngineCommand c;
    // The kind is now held twice, here and inside the settings; is_settings() reads this one.
    c.kind = s.kind;
    c.settings = s;
    c.track = track;
    return c;
  }
  static EngineCommand mpe_message(std::uint8_t input, std::uint32_t message) noexcept {
    EngineCommand c;
    c.kind = static_cast<std::uint32_t>(EngineCommandKind::MpeMessage);
    // The braces follow the field order of Mpe, message before input, the reverse of the
    // parameters.
    c.mpe = {message, input};
    return c;
  }
  static EngineCommand mpe_reset(std::uint8_t input) noexcept {
    EngineCommand c;
    c.kind = static_cast<std::uint32_t>(EngineCommandKind::MpeReset);
    // The message is only a filler 0 here; the input is what this kind carries.
    c.mpe = {0, input};
    return c;
  }
  static EngineCommand track_event(std::uint8_t track, const TrackEvent& e) noexcept {
    EngineCommand c;
    c.kind = static_cast<std::uint32_t>(EngineCommandKind::TrackEvent);
    c.event = e;
    c.track = track;
    return c;
  }
  static EngineCommand track_level(std::uint8_t track, float level) noexcept {
    EngineCommand c;
    c.kind = static_cast<std::uint32_t>(EngineCommandKind::TrackLevel);
    // Track level and master gain share the Level member, so the kind alone tells them apart.
    c.level = {level};
    c.track = track;
    return c;
  }
  static EngineCommand master_gain(float gain) noexcept {
    EngineCommand c;
    c.kind = static_cast<std::uint32_t>(EngineCommandKind::MasterGain);
    c.level = {gain};
    return c;
  }
  // The flag runs against the name: track_enable(2, true) carries disabled = true for track 2.
  static EngineCommand track_enable(std::uint8_t track, bool disabled) noexcept {
    EngineCommand c;
    c.kind = static_cast<std::uint32_t>(EngineCommandKind::TrackEnable);
    c.enable = {disabled};
    c.track = track;
    return c;
  }
  static EngineCommand sequence_command(const SequenceCommand& s) noexcept {
    EngineCommand c;
    c.kind = static_cast<std::uint32_t>(EngineCommandKind::Sequence);
    c.sequence = s;
    return c;
  }
  // An absent value is stored as 0.0 with its flag false: no anchor, tempo 120 and running true
  // give 0.0, 120.0, false, true, true. The running state has no such flag and is part of every
  // transport change.
  static EngineCommand transport_change(std::optional<double> anchor, std::optional<double> tempo,
                                        bool running) noexcept {
    EngineCommand c;
    c.kind = static_cast<std::uint32_t>(EngineCommandKind::Transport);
    c.transport = {anchor.value_or(0.0), tempo.value_or(0.0), anchor.has_value(), tempo.has_value(), running};
    return c;
  }
  static EngineCommand effect_parameter_change(bool on_track, std::uint8_t track, std::uint32_t node,
                                               std::uint8_t parameter, double value) noexcept {
    EngineCommand c;
    c.kind = static_cast<std::uint32_t>(EngineCommandKind::EffectParameter);
    // Also in field order, with the double first, not in the order of the parameters.
    c.effect_parameter = {value, node, parameter, on_track};
    c.track = track;
    return c;
  }
  static EngineCommand effect_reset_command(bool on_track, std::uint8_t track) noexcept {
    EngineCommand c;
    c.kind = static_cast<std::uint32_t>(EngineCommandKind::EffectReset);
    c.effect_reset = {on_track};
    // The track is stored even when on_track is false, so on_track must be read before the track
    // number is given a meaning.
    c.track = track;
    return c;
  }
};
// Lets a command be copied as plain bytes; a member that owns memory, such as a string or vector,
// would stop the build here.
static_assert(std::is_trivially_copyable_v<EngineCommand>);
// Growing InstrumentSettings or another union member past the present storage changes this size
// and stops the build, so the slot size cannot shift unnoticed.
static_assert(sizeof(EngineCommand) == 248, "command slots are fixed-size");
static_assert(alignof(EngineCommand) == 8);

// The most events one render call applies, from every source together.
inline constexpr std::size_t kCallbackEventBudget = 256;

// One entry of a render call's event list: a command and its frame offset
// from the start of the call.
struct ScheduledEvent {
  // A default entry is an Empty command at offset 0.
  EngineCommand command{};
  // Counted in frames, so 0 is the first frame of the call. Neither its range nor the order of
  // entries is checked by this type.
  std::uint64_t offset = 0;
};
static_assert(std::is_trivially_copyable_v<ScheduledEvent>);

}  // namespace corvina::synth
