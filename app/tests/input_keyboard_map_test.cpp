/*
 * Checks which piano notes the computer keys play for a given base octave, and that keys falling
 * outside the piano's range are left out of the map.
 */
#include <gtest/gtest.h>

#include "input/keyboard_map.hpp"

namespace corvina::app {
namespace {

TEST(KeyboardMapTest, ResolvesTheBindingsForTheBaseOctave) {
  struct Case {
    std::int8_t octave;
    std::size_t keys;
    std::uint8_t first_note;
    std::string_view first_label;
    std::uint8_t last_note;
    std::string_view last_label;
  };
  // A binding's note is 12 * (octave + 1) + semitone, kept only from 21 to 108. Octave 6 spans 84
  // to 112 and loses four keys; octave 0 spans 12 to 40 and loses nine.
  const std::vector<Case> cases = {
      {4, 29, 60, "Z", 88, "P"},
      {1, 29, 24, "Z", 52, "P"},
      {6, 25, 84, "Z", 108, "I"},  // 9, O, 0 and P fall above C8
      {0, 20, 21, "N", 40, "P"},   // Z to H fall below A0
  };
  for (const auto& c : cases) {
    const KeyboardMap map = keyboard_map::build(KEY_BINDINGS, c.octave);
    ASSERT_EQ(map.size(), c.keys) << int(c.octave);
    EXPECT_EQ(map.front(), std::make_pair(c.first_note, c.first_label)) << int(c.octave);
    EXPECT_EQ(map.back(), std::make_pair(c.last_note, c.last_label)) << int(c.octave);
  }
}

TEST(KeyboardMapTest, TableRunsThroughTwentyNineSemitones) {
  for (std::size_t i = 0; i < KEY_BINDINGS.size(); ++i) EXPECT_EQ(KEY_BINDINGS[i].semitone, i);
}

}  // namespace
}  // namespace corvina::app
