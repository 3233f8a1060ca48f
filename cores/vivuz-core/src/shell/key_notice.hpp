#pragma once
// Keys a screen reader sees before the window acts on them: the AT-SPI2
// notice of a key event, and the gate that keeps what the reader consumed
// from the frame.
#include <cstdint>
#include <optional>
#include <vector>

#include "accessibility/atspi_bridge.hpp"
#include "shell/x11_input.hpp"

namespace corvina::kit {

// The notice of an X key event (X11).
KeyNotice key_notice(const X11Key& key);

// The notice of a key known only as SDL gives it (no X event: another
// video driver): its keycode (SDL_Keycode), SDL's modifier mask and stamp.
// There is no hardware code then.
KeyNotice key_notice_from_sdl(std::int32_t sdl_keycode, std::uint16_t sdl_mods, bool pressed, std::uint32_t ms);

// What the notice says for a keysym: the character it types when that is a
// visible one, else its name ("Return", "space"); empty for no keysym.
struct KeyText {
  std::string text;
  bool is_text = false;
};
KeyText key_text(std::uint32_t keysym);

// Which key events reach the frame. A press the reader consumed does not,
// nor the release of such a press; the release of a press the frame saw
// always does, whatever the reader says, so that nothing the frame holds
// (a sounding note) is left held.
class KeyGate {
 public:
  // True when the event goes on to the frame.
  bool pass(std::uint32_t scancode, bool pressed, bool consumed);

 private:
  std::vector<std::uint32_t> seen_;      // presses the frame saw, not yet released
  std::vector<std::uint32_t> withheld_;  // presses the reader consumed, not yet released
};

}  // namespace corvina::kit
