#pragma once
// The computer keyboard as a piano: 29 keys in two rows, 29 consecutive
// semitones from the base octave's C.
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace corvina::app {

struct KeyBinding {
  std::string_view label;
  std::uint8_t semitone;
  char key;  // the letter or digit key, lower case, as the toolkit's key codes name them
};

inline constexpr std::array<KeyBinding, 29> KEY_BINDINGS = {{
    {"Z", 0, 'z'},  {"S", 1, 's'},  {"X", 2, 'x'},  {"D", 3, 'd'},  {"C", 4, 'c'},  {"V", 5, 'v'},
    {"G", 6, 'g'},  {"B", 7, 'b'},  {"H", 8, 'h'},  {"N", 9, 'n'},  {"J", 10, 'j'}, {"M", 11, 'm'},
    {"Q", 12, 'q'}, {"2", 13, '2'}, {"W", 14, 'w'}, {"3", 15, '3'}, {"E", 16, 'e'}, {"R", 17, 'r'},
    {"5", 18, '5'}, {"T", 19, 't'}, {"6", 20, '6'}, {"Y", 21, 'y'}, {"7", 22, '7'}, {"U", 23, 'u'},
    {"I", 24, 'i'}, {"9", 25, '9'}, {"O", 26, 'o'}, {"0", 27, '0'}, {"P", 28, 'p'},
}};

// (note, label) in table order; notes outside 21..108 are left out.
using KeyboardMap = std::vector<std::pair<std::uint8_t, std::string_view>>;

namespace keyboard_map {
// The note is semitone + (base octave + 1) x 12 in 8-bit arithmetic.
KeyboardMap build(const std::array<KeyBinding, 29>& bindings, std::int8_t base_octave);
}  // namespace keyboard_map

}  // namespace corvina::app
