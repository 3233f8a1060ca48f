#pragma once
// The connection to the X server that SDL and GL draw through: a round trip
// on it, and what happens when it breaks.
#include <functional>
#include <string>

struct SDL_Window;
struct _XDisplay;  // Xlib's Display

namespace corvina::kit {

// A round trip on the window's connection: whatever the last swap sent has
// reached the server. Nothing off X11.
void x11_sync(SDL_Window* window);

// While it lives, a broken connection to an X server (the server ended, the
// socket closed) calls `lost` with a one-line cause, then ends the process
// with status 1 through sync::end_process. Xlib's own handler would print
// its line and call exit(), which runs static destructors under threads that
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
