// What the window's textures hold, with a real video driver (SDL's
// off-screen one): the font atlas as one byte a pixel, other images and the
// kept frame as uploaded; and text drawn through that atlas stays grey on
// grey (every channel reads the coverage).
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/app.hpp"
#include "toolkit/painter.hpp"
#include "corvina_testing/needs.hpp"

namespace corvina::kit {
namespace {

constexpr Vec2 kSize{240, 80};
const FontId kFont{18.0f, {}};
constexpr std::string_view kText = "Corvina 440 Hz";

void draw_text(Context& ctx) {
  Painter p = ctx.layer_painter({Order::Foreground, Id::make("text")});
  p.text({10.0f, 20.0f}, Align2::left_top(), std::string(kText), kFont, Color32::from_rgb(255, 255, 255));
}

// The atlas the same frames build in a headless context.
std::pair<int, int> headless_atlas_size(int frames) {
  Context ctx;
  std::pair<int, int> size{0, 0};
  for (int i = 0; i < frames; ++i) {
    RawInput in;
    in.time = i / 60.0;
    in.screen_rect = Rect::from_min_size({0, 0}, kSize);
    in.pixels_per_point = 1.0f;
    ctx.begin_frame(std::move(in));
    draw_text(ctx);
    const FrameOutput out = ctx.end_frame();
    for (const auto& [id, image] : out.textures.set)
      if (id == TextureId::font_atlas()) size = {image->width, image->height};
  }
  return size;
}

TEST(WindowTextureMemory, TexturesAreCountedAsTheDriverHoldsThem) {
  if (!std::getenv("SDL_VIDEODRIVER")) ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
  constexpr int kFrames = 3;
  int frame = 0;
  GlTextureBytes seen;
  AppCallbacks cb;
  cb.setup = [](Context& ctx) {
    const std::uint8_t rgba[3 * 2 * 4] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,
                                          9, 9, 9, 9, 200, 100, 50, 255, 1, 2, 3, 4};
    ctx.load_texture("tiny", ColorImage::from_rgba_unmultiplied(3, 2, rgba));
  };
  cb.frame = [&](Context& ctx) {
    draw_text(ctx);
    if (++frame == kFrames) seen = gl_texture_bytes();  // after the earlier frames' uploads
  };
  auto shot = render_offscreen(kSize, 1.0f, kFrames, cb);
  CORVINA_NEEDS(shot, "an off-screen OpenGL driver (libgl1-mesa-dri, libegl-mesa0): " << shell_error_text(shot.error()));
  const auto [w, h] = headless_atlas_size(kFrames);
  ASSERT_GT(w * h, 0);
  EXPECT_EQ(seen.font_atlas, std::uint64_t(w) * std::uint64_t(h));
  EXPECT_EQ(seen.images, 3u * 2u * 4u);
  EXPECT_EQ(seen.kept_frame, std::uint64_t(kSize.x) * std::uint64_t(kSize.y) * 4u);
  EXPECT_EQ(gl_texture_bytes().font_atlas, 0u) << "the window is closed";

  // White text over the cleared (transparent) window: every pixel grey,
  // the brightest white.
  int brightest = 0;
  std::size_t coloured = 0;
  for (int y = 0; y < shot->height; ++y) {
    for (int x = 0; x < shot->width; ++x) {
      const auto px = shot->at(x, y);
      coloured += px[0] != px[1] || px[1] != px[2];
      brightest = std::max<int>(brightest, px[0]);
    }
  }
  EXPECT_EQ(coloured, 0u);
  EXPECT_EQ(brightest, 255);
}

}  // namespace
}  // namespace corvina::kit
