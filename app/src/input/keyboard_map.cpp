/*
 * Works out the MIDI note of each computer key for a base octave.
 */
#include "input/keyboard_map.hpp"

namespace corvina::app::keyboard_map {

KeyboardMap build(const std::array<KeyBinding, 29>& bindings, std::int8_t base_octave) {
  KeyboardMap map;
  map.reserve(bindings.size());
  // Base octave 4 gives (4 + 1) x 12 = 60, so Z plays 60 and P plays 88.
  const auto base = static_cast<std::uint8_t>((base_octave + 1) * 12);
  for (const KeyBinding& binding : bindings) {
    const auto note = static_cast<std::uint8_t>(binding.semitone + base);
    if (note < 21 || note > 108) continue;
    map.emplace_back(note, binding.label);
  }
  return map;
}

}  // namespace corvina::app::keyboard_map
