/*
 * Unpacks button and key events from SDL's window-system events: each function returns nothing
 * unless the wrapped X event has a fitting type, and otherwise copies its fields out.
 */
#include "shell/x11_input.hpp"

#include "shell/x11_handles.hpp"

#include <X11/Xutil.h>

namespace corvina::kit {

std::optional<X11ButtonStamp> x11_button_stamp(const SDL_Event& e) {
  const XEvent* x = x11_event(e);
  if (!x || (x->type != ButtonPress && x->type != ButtonRelease)) return std::nullopt;
  // X reports wheel steps as buttons 4 and up, which are left out here.
  if (x->xbutton.button < 1 || x->xbutton.button > 3) return std::nullopt;
  if (x->xbutton.time == CurrentTime) return std::nullopt;  // a synthetic event (ours, after a move)
  return X11ButtonStamp{std::uint8_t(x->xbutton.button), x->type == ButtonPress, std::uint32_t(x->xbutton.time)};
}

std::optional<X11Key> x11_key(const SDL_Event& e) {
  const XEvent* event = x11_event(e);
  if (!event || (event->type != KeyPress && event->type != KeyRelease)) return std::nullopt;
  XEvent x = *event;  // XLookupString takes it by pointer
  KeySym keysym = NoSymbol;
  // Only the keysym is wanted, so no text buffer is given.
  XLookupString(&x.xkey, nullptr, 0, &keysym, nullptr);
  return X11Key{x.type == KeyPress, x.xkey.keycode, x.xkey.state, std::uint32_t(x.xkey.time),
                std::uint32_t(keysym)};
}

}  // namespace corvina::kit
