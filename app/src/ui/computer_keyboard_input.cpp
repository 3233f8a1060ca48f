/*
 * Resolves toolkit key events to binding rows for collect. The physical scan code decides when
 * there is one, so the playing positions stay put across keyboard layouts; the logical key is the
 * fallback. Both routes reduce the key to a lower-case letter or digit and search the binding
 * table for it.
 */
#include "ui/computer_keyboard_input.hpp"

namespace corvina::ui::computer_keyboard {

namespace {

constexpr kit::Scancode kHidA = 4, kHidZ = 29, kHid1 = 30, kHid9 = 38, kHid0 = 39, kHidSpace = 44;

std::optional<std::uint8_t> row_of_char(char c) {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i].key == c) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

// The USB HID position of a row's letter or digit.
kit::Scancode scancode_of(char c) {
  if (c >= 'a' && c <= 'z') return kit::Scancode(kHidA + (c - 'a'));
  if (c == '0') return kHid0;
  // Reached for the digits 1 to 9; 0 is handled apart because its HID code follows that of 9.
  return kit::Scancode(kHid1 + (c - '1'));
}

}  // namespace

std::optional<std::uint8_t> row_of_scancode(kit::Scancode sc) {
  if (sc >= kHidA && sc <= kHidZ) return row_of_char(char('a' + (sc - kHidA)));
  if (sc >= kHid1 && sc <= kHid9) return row_of_char(char('1' + (sc - kHid1)));
  if (sc == kHid0) return row_of_char('0');
  return std::nullopt;
}

std::optional<std::uint8_t> row_of_key(kit::Key key) {
  const auto k = static_cast<int>(key);
  // Relies on the toolkit's enum listing A to Z, and Num0 to Num9, without gaps.
  if (k >= int(kit::Key::A) && k <= int(kit::Key::Z)) return row_of_char(char('a' + (k - int(kit::Key::A))));
  if (k >= int(kit::Key::Num0) && k <= int(kit::Key::Num9)) return row_of_char(char('0' + (k - int(kit::Key::Num0))));
  return std::nullopt;
}

std::vector<KeyEvent> key_events(const std::vector<kit::Event>& events) {
  std::vector<KeyEvent> out;
  for (const auto& e : events) {
    if (e.kind != kit::Event::Kind::Key) continue;
    KeyEvent k;
    k.pressed = e.pressed;
    k.repeat = e.repeat;
    k.alt = e.modifiers.alt;
    k.ctrl = e.modifiers.ctrl;
    k.command = e.modifiers.command;
    // A scan code of 0 counts as absent.
    const bool space = e.scancode != 0 ? e.scancode == kHidSpace : e.key == kit::Key::Space;
    if (space) {
      k.target = KeyEvent::Target::Space;
    } else if (auto row = e.scancode != 0 ? row_of_scancode(e.scancode) : row_of_key(e.key)) {
      k.target = KeyEvent::Target::Row;
      k.row = *row;
    }
    // Keys without a row are passed on as Other, which collect ignores.
    out.push_back(k);
  }
  return out;
}

// Rows whose note falls outside the playable range at this octave are left out, so the list
// depends on the octave.
std::vector<kit::Scancode> note_scancodes(int base_octave) {
  std::vector<kit::Scancode> out;
  for (std::size_t i = 0; i < kRows.size(); ++i)
    if (note_for(i, base_octave)) out.push_back(scancode_of(kRows[i].key));
  return out;
}

}  // namespace corvina::ui::computer_keyboard
