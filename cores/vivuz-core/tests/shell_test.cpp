// The window shell with a real video driver (SDL's off-screen one): it
// leaves the screensaver to the desktop while its window is open.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>

#include "shell/app.hpp"

namespace corvina::kit {
namespace {

TEST(WindowShell, TheScreensaverStaysEnabledWhileTheWindowIsOpen) {
  if (!std::getenv("SDL_VIDEODRIVER")) ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
  int frames = 0;
  bool enabled = false;
  AppCallbacks cb;
  cb.frame = [&](Context&) {
    ++frames;
    enabled = SDL_IsScreenSaverEnabled() == SDL_TRUE;
  };
  auto shot = render_offscreen({64, 32}, 1.0f, 1, cb);
  if (!shot) GTEST_SKIP() << "no off-screen video driver with OpenGL: " << shell_error_text(shot.error());
  EXPECT_EQ(frames, 1);
  EXPECT_TRUE(enabled);
}

}  // namespace
}  // namespace corvina::kit
