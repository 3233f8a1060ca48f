#pragma once
// A window move by the window manager, for the undecorated window's title
// zone.
#include <cstdint>

struct SDL_Window;

namespace corvina::kit {

enum class X11Move : std::uint8_t {
  Started,      // the window manager follows the pointer until the button is up
  ButtonUp,     // the primary button is no longer down: nothing to move
  Unsupported,  // not an X11 window, or no window manager that moves on request
};

// Asks the window manager to move the window with the held primary button
// (_NET_WM_MOVERESIZE). Once started, the manager holds the pointer: the
// window sees neither motion nor the release until the move ends.
X11Move x11_begin_move(SDL_Window* window);

// Ends a started move for SDL and the frame: the window gets the release
// of the primary button that the window manager kept, where the pointer is.
void x11_end_move(SDL_Window* window);

}  // namespace corvina::kit
