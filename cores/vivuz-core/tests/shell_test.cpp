// The window shell with a real video driver (SDL's off-screen one): it
// leaves the screensaver to the desktop while its window is open.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>

#include "gallery/kit_gallery.hpp"
#include "shell/app.hpp"
#include "toolkit/painter.hpp"
#include "corvina_testing/needs.hpp"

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
  CORVINA_NEEDS(shot, "an off-screen OpenGL driver (libgl1-mesa-dri, libegl-mesa0): " << shell_error_text(shot.error()));
  EXPECT_EQ(frames, 1);
  EXPECT_TRUE(enabled);
}

// Frames painted only where they changed leave the same pixels as frames
// painted whole: the gallery with a translucent card, a ring and a line of
// text moving over it a little each frame, at a whole and a fractional scale.
TEST(WindowShell, RepaintingOnlyTheChangesLeavesTheSamePixels) {
  if (!std::getenv("SDL_VIDEODRIVER")) ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
  for (const float scale : {1.0f, 1.5f}) {
    SCOPED_TRACE(scale);
    auto shoot = [&](Repaint repaint) {
      int frame = 0;
      AppCallbacks cb;
      cb.setup = [](Context& ctx) { gallery::setup(ctx, true); };
      cb.frame = [&](Context& ctx) {
        gallery::paint(ctx);
        Painter p = ctx.layer_painter({Order::Foreground, Id::make("moving")});
        const float x = 60.0f + 37.3f * float(frame);
        p.rect_filled(Rect::from_min_size({x, 80.0f}, {120.0f, 50.0f}), CornerRadius::same(9.0f),
                      Color32::from_rgba_premultiplied(40, 20, 60, 140));
        p.circle_stroke({700.0f - 23.7f * float(frame), 400.0f}, 30.0f, {2.5f, Color32::from_rgb(250, 200, 60)});
        p.text({x, 150.0f}, Align2::left_top(), "frame " + std::to_string(frame), FontId{14.0f, {}},
               Color32::from_rgb(230, 230, 240));
        ++frame;
      };
      return render_offscreen({480, 360}, scale, 6, cb, repaint);
    };
    auto changes = shoot(Repaint::Changes);
    CORVINA_NEEDS(changes, "an off-screen OpenGL driver (libgl1-mesa-dri, libegl-mesa0): " << shell_error_text(changes.error()));
    auto whole = shoot(Repaint::Whole);
    ASSERT_TRUE(whole.has_value());
    ASSERT_EQ(changes->rgba.size(), whole->rgba.size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < whole->rgba.size(); ++i) differ += changes->rgba[i] != whole->rgba[i];
    EXPECT_EQ(differ, 0u) << "bytes that differ";
  }
}

}  // namespace
}  // namespace corvina::kit
