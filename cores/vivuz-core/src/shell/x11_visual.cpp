#include "shell/x11_visual.hpp"

// Before Xlib, whose macros (Always, None) would clash with its names.
#include "sync/end_process.hpp"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <atomic>

namespace corvina::kit {

std::optional<std::uint32_t> x11_alpha_visual() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::nullopt;
  XVisualInfo info;
  std::optional<std::uint32_t> id;
  if (XMatchVisualInfo(display, DefaultScreen(display), 32, TrueColor, &info))
    id = static_cast<std::uint32_t>(info.visualid);
  XCloseDisplay(display);
  return id;
}

namespace {

// Whether the running window manager lists the atom in _NET_SUPPORTED; a
// manager that does not (or none at all) would leave the message unanswered.
bool wm_supports(Display* d, Atom wanted) {
  const Atom supported = XInternAtom(d, "_NET_SUPPORTED", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, DefaultRootWindow(d), supported, 0, 4096, False, XA_ATOM, &type, &format, &count, &after,
                         &data) != Success || !data)
    return false;
  bool found = false;
  if (type == XA_ATOM && format == 32) {
    const auto* atoms = reinterpret_cast<const Atom*>(data);  // Xlib hands 32-bit items as longs
    for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == wanted;
  }
  XFree(data);
  return found;
}

}  // namespace

X11Move x11_begin_move(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return X11Move::Unsupported;
  Display* d = info.info.x11.display;
  const ::Window w = info.info.x11.window;
  const Atom moveresize = XInternAtom(d, "_NET_WM_MOVERESIZE", False);
  if (!wm_supports(d, moveresize)) return X11Move::Unsupported;
  ::Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask)) return X11Move::Unsupported;
  // A move asked for after the release would wait for a click that never
  // belonged to it.
  if ((mask & Button1Mask) == 0) return X11Move::ButtonUp;
  // The press's implicit grab is ours; the manager needs the pointer.
  XUngrabPointer(d, CurrentTime);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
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

void x11_sync(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
  XSync(info.info.x11.display, False);
}

void x11_end_move(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return;
  Display* d = info.info.x11.display;
  const ::Window w = info.info.x11.window;
  ::Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(d, w, &root, &child, &rx, &ry, &wx, &wy, &mask)) return;
  XEvent e{};
  e.xbutton.type = ButtonRelease;
  e.xbutton.display = d;
  e.xbutton.window = w;
  e.xbutton.root = root;
  e.xbutton.time = CurrentTime;
  e.xbutton.x = wx;
  e.xbutton.y = wy;
  e.xbutton.x_root = rx;
  e.xbutton.y_root = ry;
  e.xbutton.state = mask | Button1Mask;
  e.xbutton.button = Button1;
  e.xbutton.same_screen = True;
  XSendEvent(d, w, False, ButtonReleaseMask, &e);
  XFlush(d);
}

std::optional<X11WindowState> x11_window_state(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return std::nullopt;
  Display* d = info.info.x11.display;
  const Atom state = XInternAtom(d, "_NET_WM_STATE", False);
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
  if (XGetWindowProperty(d, info.info.x11.window, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after,
                         &data) != Success || !data)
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
  out.maximized = v && h;
  return out;
}

bool x11_is_wm_state_change(const SDL_Event& e) {
  if (e.type != SDL_SYSWMEVENT || !e.syswm.msg || e.syswm.msg->subsystem != SDL_SYSWM_X11) return false;
  const XEvent& x = e.syswm.msg->msg.x11.event;
  if (x.type != PropertyNotify) return false;
  // Interned once per connection; only this thread reads events.
  static Display* display = nullptr;
  static Atom state = 0;
  if (display != x.xproperty.display) {
    display = x.xproperty.display;
    state = XInternAtom(display, "_NET_WM_STATE", False);
  }
  return x.xproperty.atom == state;
}

namespace {

// The watch in force; written only by its constructor and destructor on the
// GUI thread, read by the handler.
std::function<void(const std::string&)>* g_lost_handler = nullptr;
std::atomic<bool> g_connection_lost{false};
thread_local bool t_handling_loss = false;

// Xlib ends the process when this returns, so it never does.
int on_connection_lost(Display* display) {
  if (t_handling_loss) sync::end_process(1);  // the shutdown itself met the dead connection
  if (g_connection_lost.exchange(true)) {
    for (;;) ::pause();  // the thread that met it first ends the process
  }
  t_handling_loss = true;
  const char* name = display ? DisplayString(display) : nullptr;
  const std::string cause =
      std::string("the connection to the X display ") + (name && *name ? name : "(unnamed)") + " broke";
  if (g_lost_handler && *g_lost_handler) (*g_lost_handler)(cause);
  sync::end_process(1);
}

}  // namespace

X11ConnectionWatch::X11ConnectionWatch(std::function<void(const std::string&)> lost) : lost_(std::move(lost)) {
  g_lost_handler = &lost_;
  previous_ = XSetIOErrorHandler(on_connection_lost);
}

X11ConnectionWatch::~X11ConnectionWatch() {
  XSetIOErrorHandler(previous_);
  g_lost_handler = nullptr;
}

std::optional<X11ButtonStamp> x11_button_stamp(const SDL_Event& e) {
  if (e.type != SDL_SYSWMEVENT || !e.syswm.msg || e.syswm.msg->subsystem != SDL_SYSWM_X11) return std::nullopt;
  const XEvent& x = e.syswm.msg->msg.x11.event;
  if (x.type != ButtonPress && x.type != ButtonRelease) return std::nullopt;
  if (x.xbutton.button < 1 || x.xbutton.button > 3) return std::nullopt;
  if (x.xbutton.time == CurrentTime) return std::nullopt;  // a synthetic event (ours, after a move)
  return X11ButtonStamp{std::uint8_t(x.xbutton.button), x.type == ButtonPress, std::uint32_t(x.xbutton.time)};
}

std::optional<X11Key> x11_key(const SDL_Event& e) {
  if (e.type != SDL_SYSWMEVENT || !e.syswm.msg || e.syswm.msg->subsystem != SDL_SYSWM_X11) return std::nullopt;
  XEvent x = e.syswm.msg->msg.x11.event;  // XLookupString takes it by pointer
  if (x.type != KeyPress && x.type != KeyRelease) return std::nullopt;
  KeySym keysym = NoSymbol;
  XLookupString(&x.xkey, nullptr, 0, &keysym, nullptr);
  return X11Key{x.type == KeyPress, x.xkey.keycode, x.xkey.state, std::uint32_t(x.xkey.time),
                std::uint32_t(keysym)};
}

}  // namespace corvina::kit
