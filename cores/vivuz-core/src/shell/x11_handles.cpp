/*
 * Reaches Xlib through SDL: x11_handles and x11_event pass on only what SDL tags as X11, and
 * wm_supports searches an atom list read from the root window.
 */
#include "shell/x11_handles.hpp"

#include <X11/Xatom.h>

namespace corvina::kit {

std::optional<X11Handles> x11_handles(SDL_Window* window) {
  SDL_SysWMinfo info;
  // SDL_GetWindowWMInfo fails unless the caller has filled in the version first.
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return std::nullopt;
  return X11Handles{info.info.x11.display, info.info.x11.window};
}

const XEvent* x11_event(const SDL_Event& e) {
  if (e.type != SDL_SYSWMEVENT || !e.syswm.msg || e.syswm.msg->subsystem != SDL_SYSWM_X11) return nullptr;
  return &e.syswm.msg->msg.x11.event;
}

bool wm_supports(Display* d, Atom wanted) {
  const Atom supported = XInternAtom(d, "_NET_SUPPORTED", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length is in 32-bit units, so at most the first 4096 atoms are read.
  if (XGetWindowProperty(d, DefaultRootWindow(d), supported, 0, 4096, False, XA_ATOM, &type, &format, &count, &after,
                         &data) != Success || !data)
    return false;
  bool found = false;
  if (type == XA_ATOM && format == 32) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);  // Xlib hands 32-bit items as longs
    for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == wanted;
  }
  // Xlib allocated the data, so it is freed on a type mismatch too.
  XFree(data);
  return found;
}

}  // namespace corvina::kit
