/*
 * Reads a window's _NET_WM_STATE from the X server and recognises the events that announce a
 * change to it. The state is fetched anew on each call, so a caller can ask again after such an
 * event.
 */
#include "shell/x11_window_state.hpp"

#include "shell/x11_handles.hpp"

#include <X11/Xatom.h>

namespace corvina::kit {

std::optional<X11WindowState> x11_window_state(SDL_Window* window) {
  const auto x = x11_handles(window);
  if (!x) return std::nullopt;
  Display* d = x->display;
  const Atom state = XInternAtom(d, "_NET_WM_STATE", False);
  // Without a manager that keeps the property, an empty answer would look like a plain window, so
  // none is returned.
  if (!wm_supports(d, state)) return std::nullopt;
  const Atom full = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
  const Atom vert = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False);
  const Atom horz = XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  X11WindowState out;
  // No property yet (a window not yet mapped): no state.
  if (XGetWindowProperty(d, x->window, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) !=
          Success ||
      !data)
    return out;
  bool v = false, h = false;
  if (type == XA_ATOM && format == 32) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      out.fullscreen |= atoms[i] == full;
      v |= atoms[i] == vert;
      h |= atoms[i] == horz;
    }
  }
  XFree(data);
  // One direction alone is not enough: with only the vertical atom listed, v is true, h is false
  // and maximized stays false.
  out.maximized = v && h;
  return out;
}

bool x11_is_wm_state_change(const SDL_Event& e) {
  const XEvent* x = x11_event(e);
  if (!x || x->type != PropertyNotify) return false;
  // Interned once per connection; only this thread reads events.
  static Display* display = nullptr;
  static Atom state = 0;
  // Atoms belong to one server, so another display needs its own lookup.
  if (display != x->xproperty.display) {
    display = x->xproperty.display;
    state = XInternAtom(display, "_NET_WM_STATE", False);
  }
  return x->xproperty.atom == state;
}

}  // namespace corvina::kit
