#include "shell/x11_connection.hpp"

#include "sync/end_process.hpp"
#include "shell/x11_handles.hpp"

#include <unistd.h>

#include <atomic>

namespace corvina::kit {

void x11_sync(SDL_Window* window) {
  if (const auto x = x11_handles(window)) XSync(x->display, False);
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

}  // namespace corvina::kit
