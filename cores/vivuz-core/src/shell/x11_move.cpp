/*
 * Starts and ends a window move that the window manager carries out. x11_begin_move checks for
 * support and a held button, gives up the pointer grab and then sends its request to the root
 * window; x11_end_move sends the window a made-up button release. Both ask the server for the
 * pointer position at the time of the call.
 */
#include "shell/x11_move.hpp"

#include "shell/x11_handles.hpp"

namespace corvina::kit {

X11Move x11_begin_move(SDL_Window* window) {
  const auto x = x11_handles(window);
  if (!x) return X11Move::Unsupported;
  Display* d = x->display;
  const Atom moveresize = XInternAtom(d, "_NET_WM_MOVERESIZE", False);
  if (!wm_supports(d, moveresize)) return X11Move::Unsupported;
  ::Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  // Fails when the pointer is on another screen.
  if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask)) return X11Move::Unsupported;
  // A move asked for after the release would wait for a click that never
  // belonged to it.
  if ((mask & Button1Mask) == 0) return X11Move::ButtonUp;
  // The press's implicit grab is ours; the manager needs the pointer.
  XUngrabPointer(d, CurrentTime);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = x->window;
  e.xclient.message_type = moveresize;
  e.xclient.format = 32;
  e.xclient.data.l[0] = rx;
  e.xclient.data.l[1] = ry;
  e.xclient.data.l[2] = 8;  // _NET_WM_MOVERESIZE_MOVE
  e.xclient.data.l[3] = Button1;
  e.xclient.data.l[4] = 1;  // a normal application asks
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
  return X11Move::Started;
}

void x11_end_move(SDL_Window* window) {
  const auto x = x11_handles(window);
  if (!x) return;
  Display* d = x->display;
  const ::Window w = x->window;
  ::Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(d, w, &root, &child, &rx, &ry, &wx, &wy, &mask)) return;
  XEvent e{};
  e.xbutton.type = ButtonRelease;
  e.xbutton.display = d;
  e.xbutton.window = w;
  e.xbutton.root = root;
  // x11_button_stamp skips events with this time, so the release never passes for one the server
  // stamped.
  e.xbutton.time = CurrentTime;
  e.xbutton.x = wx;
  e.xbutton.y = wy;
  e.xbutton.x_root = rx;
  e.xbutton.y_root = ry;
  // X gives the state from just before the event, so the button counts as held even if the query
  // found it up.
  e.xbutton.state = mask | Button1Mask;
  e.xbutton.button = Button1;
  e.xbutton.same_screen = True;
  XSendEvent(d, w, False, ButtonReleaseMask, &e);
  XFlush(d);
}

}  // namespace corvina::kit
