#pragma once
// What the shell's X11 files share: the display and window behind an SDL
// window, the X event behind a window-system event SDL hands on, and whether
// the running window manager supports a hint. Brings in Xlib, whose macros
// (None, Always, Bool) clash with names elsewhere: only the shell's X11
// sources include it, after every header that is not X11's.
#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>

#include <optional>

namespace corvina::kit {

struct X11Handles {
  Display* display = nullptr;
  ::Window window = 0;
};
// None for no window and off X11.
std::optional<X11Handles> x11_handles(SDL_Window* window);

// The X event SDL hands on with SDL_SYSWMEVENT; null for any other event.
const XEvent* x11_event(const SDL_Event& e);

// Whether the running window manager lists the atom in _NET_SUPPORTED; a
// manager that does not (or none at all) would leave a request unanswered.
bool wm_supports(Display* d, Atom wanted);

}  // namespace corvina::kit
