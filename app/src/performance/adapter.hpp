#pragma once
// The actor's record of what is being played: the merged input state, the
// table of keyed sources, the level of every note, and the two products the
// rest of the program reads (the 88-key view and the replay list).
// Actor thread only.
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "midi/state/batch.hpp"
#include "performance/command.hpp"

namespace corvina::performance {

struct PerformanceState {
  midi::InputState input;
  std::unordered_map<std::string, std::uint8_t> source_names;
  std::array<float, 128> levels{};
  std::uint8_t next_slot = 2;

  // The replay list that recreates the sounding notes in a fresh engine:
  // sustain down when any pedal is down, a note-on per sounding note, then a
  // note-off per note that only the pedal keeps.
  std::vector<midi::InputChange> active_notes() const;
};

struct PerformanceAdapter {
  // actor thread; allocates only the first time a keyed source is seen.
  static midi::ActionBatch apply_action(PerformanceState& state, const app::PerformanceCommand& command);
  // actor thread; no alloc.
  static midi::ActionBatch apply_midi_state_batch(PerformanceState& state, midi::PerformanceAction action) noexcept;
  // Assigns a slot to a keyed source the first time it is seen.
  static std::uint8_t source_slot(PerformanceState& state, const app::CommandSource& source);
  // "text", U+001F, number in decimal.
  static std::string keyed_identity(const app::CommandSource& source);
};

struct KeybedKey {
  float level = 0.0f;
  std::uint8_t held = 0;
  std::uint8_t state = 2;  // 0 sounding and held, 1 kept by the pedal only, 2 idle
};

// One key that is not idle.
struct SoundingKey {
  std::uint8_t note = 0;  // MIDI note
  float level = 0.0f;
  std::uint8_t held = 0;
  std::uint8_t state = 0;  // 0 or 1
  friend bool operator==(const SoundingKey&, const SoundingKey&) = default;
};

struct KeybedView {
  static constexpr std::uint8_t kLowest = 21;
  static constexpr std::size_t kKeys = 88;
  std::array<KeybedKey, kKeys> keys{};
  bool any_sustain = false;

  static KeybedView from_state(const PerformanceState& state) noexcept;
  std::size_t active_key_count() const noexcept;
  // GUI thread; ascending notes.
  std::vector<SoundingKey> sounding_entries() const;
  std::vector<std::uint8_t> sounding_notes() const;
  // Key entries compare by their bytes: levels by bit pattern.
  bool same_as(const KeybedView& other) const noexcept;
};

}  // namespace corvina::performance
