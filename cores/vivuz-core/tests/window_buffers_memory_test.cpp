// The window's GL context holds a colour buffer only: the kit never tests
// depth or stencil, so a window-sized depth buffer (SDL's default asks for
// one) would be memory nobody reads. Checked on a real video driver, both
// the hidden window the off-screen renders use and with a picture that
// still comes out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "shell/app.hpp"
#include "toolkit/painter.hpp"
#include "corvina_testing/needs.hpp"

namespace corvina::kit {
namespace {

TEST(WindowBuffersMemory, TheContextHasNoDepthStencilOrMultisampleBuffer) {
  if (!std::getenv("SDL_VIDEODRIVER") && !std::getenv("DISPLAY")) ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
  std::optional<GlWindowBuffers> seen;
  AppCallbacks cb;
  cb.frame = [&](Context& ctx) {
    Painter p = ctx.layer_painter({Order::Foreground, Id::make("square")});
    p.rect_filled(Rect::from_min_size({4, 4}, {8, 8}), CornerRadius{}, Color32::from_rgb(255, 255, 255));
    seen = gl_window_buffers();
  };
  auto shot = render_offscreen({32, 24}, 1.0f, 2, cb);
  CORVINA_NEEDS(shot, "an off-screen OpenGL driver (libgl1-mesa-dri, libegl-mesa0): " << shell_error_text(shot.error()));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->depth_bits, 0);
  EXPECT_EQ(seen->stencil_bits, 0);
  EXPECT_EQ(seen->samples, 0);
  EXPECT_EQ(shot->at(8, 8)[0], 255) << "the square is painted without a depth buffer";
  EXPECT_EQ(shot->at(20, 20)[0], 0);
  const GlWindowBuffers closed = gl_window_buffers();
  EXPECT_EQ(closed.depth_bits + closed.stencil_bits + closed.samples, 0) << "no window is open";
}

}  // namespace
}  // namespace corvina::kit
