/*
 * Opens a short-lived connection of its own to look up a 32-bit TrueColor visual, and keeps only
 * the id once that connection is closed.
 */
#include "shell/x11_visual.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

}  // namespace corvina::kit
