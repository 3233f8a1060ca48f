#pragma once
// The window's state as the window manager keeps it in _NET_WM_STATE,
// whichever side changed it (SDL sees only its own fullscreen requests).
#include <optional>

struct SDL_Window;
union SDL_Event;

namespace corvina::kit {

struct X11WindowState {
  bool maximized = false;  // both ways, as SDL counts it
  bool fullscreen = false;
};
// None off X11 and where no window manager keeps the property (it is not
// in _NET_SUPPORTED).
std::optional<X11WindowState> x11_window_state(SDL_Window* window);

// Whether a window-system event SDL hands on is a change of a window's
// _NET_WM_STATE.
bool x11_is_wm_state_change(const SDL_Event& e);

}  // namespace corvina::kit
