#pragma once
// What the shell asks of the X server beyond SDL: the visual with an alpha
// channel (32-bit TrueColor), which a compositor blends with what lies under
// the window, a window move by the window manager, and what happens when the
// connection to the server breaks.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct SDL_Window;
struct _XDisplay;  // Xlib's Display
union SDL_Event;

namespace corvina::kit {

// The visual id on the default screen of the display SDL opens (DISPLAY),
// or none when the server offers no such visual or cannot be reached.
std::optional<std::uint32_t> x11_alpha_visual();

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

// A round trip on the connection SDL and GL draw through: whatever the last
// swap sent has reached the server. Nothing off X11.
void x11_sync(SDL_Window* window);

// The window's state as the window manager keeps it in _NET_WM_STATE,
// whichever side changed it (SDL sees only its own fullscreen requests).
// None off X11 and where no window manager keeps the property (it is not
// in _NET_SUPPORTED).
struct X11WindowState {
  bool maximized = false;  // both ways, as SDL counts it
  bool fullscreen = false;
};
std::optional<X11WindowState> x11_window_state(SDL_Window* window);
// Whether a window-system event SDL hands on is a change of a window's
// _NET_WM_STATE.
bool x11_is_wm_state_change(const SDL_Event& e);

// The X server's stamp of a press or release of buttons 1-3 (SDL's left,
// middle, right), from the window-system event SDL hands on just before the
// button event it makes of it (with SDL_SYSWMEVENT enabled).
struct X11ButtonStamp {
  std::uint8_t button = 0;
  bool pressed = false;
  std::uint32_t server_ms = 0;
};
std::optional<X11ButtonStamp> x11_button_stamp(const SDL_Event& e);

// A key press or release as the X server reported it, from the same event
// SDL hands on just before its key event: the keycode, the modifier mask,
// the server's stamp and the keysym the keyboard map gives it.
struct X11Key {
  bool pressed = false;
  std::uint32_t keycode = 0;
  std::uint32_t state = 0;
  std::uint32_t server_ms = 0;
  std::uint32_t keysym = 0;
};
std::optional<X11Key> x11_key(const SDL_Event& e);

// While it lives, a broken connection to an X server (the server ended, the
// socket closed) calls `lost` with a one-line cause, then ends the process
// with status 1 through sync::end_process. Xlib's own handler would print its
// line and call exit(), which runs static destructors under threads that
// still work; Xlib allows no return from there. `lost` runs once, on the
// thread that met the break (in this program the GUI thread, the only one
// that talks to the display); a break met again inside it ends the process
// at once, one met by another thread meanwhile waits for the end.
class X11ConnectionWatch {
 public:
  explicit X11ConnectionWatch(std::function<void(const std::string& cause)> lost);
  ~X11ConnectionWatch();
  X11ConnectionWatch(const X11ConnectionWatch&) = delete;
  X11ConnectionWatch& operator=(const X11ConnectionWatch&) = delete;

 private:
  std::function<void(const std::string&)> lost_;
  int (*previous_)(::_XDisplay*) = nullptr;
};

}  // namespace corvina::kit
