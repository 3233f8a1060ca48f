#pragma once
// The one vocabulary of playing: PerformanceAction words in, InputChange
// words out, merged per key and per pedal over any number of source slots.
//
// PerformanceAction (64 bits): kind in bits 0-7 (ActionKind; 6 = no action),
// source slot in bits 8-15, note (or the pedal state in bit 16) in bits 16-23,
// the note-on velocity as binary32 in bits 32-63.
// InputChange (64 bits): kind in bits 0-7 (ChangeKind), note or pedal value in
// bits 8-15, the note-on velocity as binary32 in bits 32-63.
#include <array>
#include <bit>
#include <cstdint>
#include <span>

namespace corvina::midi {

enum class ActionKind : std::uint8_t {
  NoteOn = 0,
  NoteOff = 1,
  Sustain = 2,
  ReleaseSource = 3,
  Reset = 4,
  Panic = 5,
  None = 6,
};

using PerformanceAction = std::uint64_t;
inline constexpr PerformanceAction kNoAction = static_cast<PerformanceAction>(ActionKind::None);

constexpr PerformanceAction make_action(ActionKind kind, std::uint8_t slot, std::uint8_t value = 0,
                                        float velocity = 0.0f) noexcept {
  return static_cast<std::uint64_t>(kind) | (static_cast<std::uint64_t>(slot) << 8) |
         (static_cast<std::uint64_t>(value) << 16) |
         (static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(velocity)) << 32);
}
constexpr ActionKind action_kind(PerformanceAction a) noexcept { return static_cast<ActionKind>(a & 0xFF); }
constexpr std::uint8_t action_slot(PerformanceAction a) noexcept { return static_cast<std::uint8_t>(a >> 8); }
constexpr std::uint8_t action_value(PerformanceAction a) noexcept { return static_cast<std::uint8_t>(a >> 16); }
constexpr float action_velocity(PerformanceAction a) noexcept {
  return std::bit_cast<float>(static_cast<std::uint32_t>(a >> 32));
}

enum class ChangeKind : std::uint8_t {
  NoteOn = 0,
  NoteOff = 1,
  Sustain = 2,
  ReleaseAll = 3,
  Silence = 4,
  Empty = 5,
};

using InputChange = std::uint64_t;
inline constexpr InputChange kEmptyChange = static_cast<InputChange>(ChangeKind::Empty);

constexpr InputChange make_change(ChangeKind kind, std::uint8_t value = 0, float velocity = 0.0f) noexcept {
  return static_cast<std::uint64_t>(kind) | (static_cast<std::uint64_t>(value) << 8) |
         (static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(velocity)) << 32);
}
constexpr ChangeKind change_kind(InputChange c) noexcept { return static_cast<ChangeKind>(c & 0xFF); }
constexpr std::uint8_t change_value(InputChange c) noexcept { return static_cast<std::uint8_t>(c >> 8); }
constexpr float change_velocity(InputChange c) noexcept {
  return std::bit_cast<float>(static_cast<std::uint32_t>(c >> 32));
}

// What one action asks of the engine: at most 128 note-offs and one pedal change.
struct ActionBatch {
  static constexpr std::uint32_t kCapacity = 129;
  ActionBatch() noexcept { entries.fill(kEmptyChange); }

  std::array<InputChange, kCapacity> entries;
  std::uint32_t count = 0;

  // Fatal when the batch is already full: no action can produce more.
  void push(InputChange change) noexcept;
  std::span<const InputChange> as_slice() const noexcept;
};

// 256 source slots: slot s is bit (s mod 64) of word (s div 64).
struct SourceSet {
  std::array<std::uint64_t, 4> words{};

  void set(std::uint8_t slot) noexcept { words[slot >> 6] |= std::uint64_t{1} << (slot & 63); }
  void clear(std::uint8_t slot) noexcept { words[slot >> 6] &= ~(std::uint64_t{1} << (slot & 63)); }
  bool test(std::uint8_t slot) const noexcept { return (words[slot >> 6] >> (slot & 63)) & 1; }
  bool any() const noexcept { return (words[0] | words[1] | words[2] | words[3]) != 0; }
};

// Owned by the performance actor thread; no lock. The zero value is empty.
struct InputState {
  std::array<std::uint8_t, 128> sounding{};
  std::array<std::uint8_t, 128> sustained{};
  std::array<SourceSet, 128> key_sources{};
  SourceSet sustain_sources{};

  // actor thread; no alloc. Never fails.
  ActionBatch apply(PerformanceAction action) noexcept;
  bool any_sustain() const noexcept { return sustain_sources.any(); }
  bool held(std::uint8_t note) const noexcept { return note < 128 && key_sources[note].any(); }

 private:
  ActionBatch note_on(std::uint8_t slot, std::uint8_t note, float velocity) noexcept;
  ActionBatch note_off(std::uint8_t slot, std::uint8_t note) noexcept;
  ActionBatch sustain(std::uint8_t slot, bool down) noexcept;
  ActionBatch release_source(std::uint8_t slot) noexcept;
  ActionBatch reset() noexcept;
  ActionBatch panic() noexcept;
  void settle_unheld(bool sustain_on) noexcept;
};

namespace midi_input {
// Slot of a MIDI source: 2 + 16 x connection + channel.
constexpr std::uint8_t source_slot(std::uint8_t connection, std::uint8_t channel) noexcept {
  return static_cast<std::uint8_t>(2 + 16 * connection + channel);
}
// any thread; pure. kNoAction for everything that cannot sound a note.
PerformanceAction translate_message(std::uint8_t connection, std::span<const std::uint8_t> bytes) noexcept;
}  // namespace midi_input

}  // namespace corvina::midi
