#pragma once
// The computer keyboard as the toolkit reports it: key events resolved to
// the binding row of their physical position (the logical key when no
// position is reported), so the keys play by place on any layout.
#include <optional>
#include <vector>

#include "toolkit/input.hpp"
#include "ui/computer_keyboard.hpp"

namespace corvina::ui::computer_keyboard {

// The binding row of a USB HID position, or of a logical key.
std::optional<std::uint8_t> row_of_scancode(kit::Scancode scancode);
std::optional<std::uint8_t> row_of_key(kit::Key key);

std::vector<KeyEvent> key_events(const std::vector<kit::Event>& events);

// The positions of the rows that play a note at the base octave, in table
// order.
std::vector<kit::Scancode> note_scancodes(int base_octave);

}  // namespace corvina::ui::computer_keyboard
