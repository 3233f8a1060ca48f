#pragma once
// What the X server said about a button or key event, from the window-system
// event SDL hands on just before the event it makes of it (with
// SDL_SYSWMEVENT enabled): what SDL's own event leaves out.
#include <cstdint>
#include <optional>

union SDL_Event;

namespace corvina::kit {

// The server's stamp of a press or release of buttons 1-3 (SDL's left,
// middle, right).
struct X11ButtonStamp {
  std::uint8_t button = 0;
  bool pressed = false;
  std::uint32_t server_ms = 0;
};
std::optional<X11ButtonStamp> x11_button_stamp(const SDL_Event& e);

// A key press or release: the keycode, the modifier mask, the server's stamp
// and the keysym the keyboard map gives it.
struct X11Key {
  bool pressed = false;
  std::uint32_t keycode = 0;
  std::uint32_t state = 0;
  std::uint32_t server_ms = 0;
  std::uint32_t keysym = 0;
};
std::optional<X11Key> x11_key(const SDL_Event& e);

}  // namespace corvina::kit
