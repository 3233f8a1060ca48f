// Renders the widget gallery through the real GL path in a child process,
// dark and light at two scales, leaves the PNGs in the build tree for
// people to look at, and samples a few pixels of known places.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <tuple>

#include "gallery/kit_gallery.hpp"
#include "shell/png.hpp"

namespace corvina::kit {
namespace {

// Runs the gallery program through the shell and reads back the PNG it was told to write; the
// tests below sample pixels of that picture. Theme and scale go into the file name, and so does
// the page unless it is "widgets", so the cases do not overwrite one another: the modal page in
// dark at 1.0 gives kit-gallery-modal-dark-1.0.png. When no try yields a picture, the caller gets
// an error naming the path.
std::expected<RgbaImage, std::string> render_gallery(float scale, bool dark, const char* page = "widgets") {
  char name[96];
  if (std::string(page) == "widgets")
    std::snprintf(name, sizeof name, "/kit-gallery-%s-%.1f.png", dark ? "dark" : "light", scale);
  else
    std::snprintf(name, sizeof name, "/kit-gallery-%s-%s-%.1f.png", page, dark ? "dark" : "light", scale);
  const std::string out = std::string(KIT_CARD_OUTPUT_DIR) + name;
  // A picture left by an earlier run must not pass for this one's if the program exits with
  // success but writes nothing.
  std::remove(out.c_str());
  char tail[64];
  std::snprintf(tail, sizeof tail, " %.1f %s %s", scale, dark ? "dark" : "light", page);
  const std::string args = std::string(" '") + KIT_GALLERY_BINARY + "' '" + out + "'" + tail;
  // The offscreen driver needs no display and goes first; a virtual X server is the fallback. A
  // run longer than 120 seconds is ended by timeout with a non-zero status, which counts as a
  // failed try.
  const std::string tries[] = {
      "SDL_VIDEODRIVER=offscreen timeout 120" + args,
      "SDL_VIDEODRIVER=x11 timeout 120 xvfb-run -a -s '-screen 0 2000x1600x24'" + args,
  };
  for (const std::string& cmd : tries) {
    if (std::system((cmd + " 2>/dev/null").c_str()) != 0) continue;
    // Success of the command is not enough: a file that cannot be read sends the loop on to the
    // next try.
    if (auto img = read_png(out)) return *img;
  }
  return std::unexpected("the gallery could not be rendered: " + out);
}

class Gallery : public ::testing::TestWithParam<std::tuple<float, bool>> {};

TEST_P(Gallery, RendersEveryWidgetInTheTheme) {
  const auto [scale, dark] = GetParam();
  auto rendered = render_gallery(scale, dark);
  ASSERT_TRUE(rendered.has_value()) << rendered.error();
  const RgbaImage& img = *rendered;
  // The size is asserted before sampling, so that the scaled points below land inside the picture.
  ASSERT_EQ(img.width, int(gallery::kSize.x * scale));
  ASSERT_EQ(img.height, int(gallery::kSize.y * scale));
  const Theme t = gallery::gallery_theme(dark);
  // Points are given in layout units and scaled here, so one set of places serves both scales:
  // {10, 20} at 1.5 reads pixel (15, 30). The tolerance is per channel.
  auto expect_near = [&](Pos2 p, Color32 c, int tol, const char* what) {
    const auto px = img.at(int(p.x * scale), int(p.y * scale));
    EXPECT_NEAR(px[0], c.r, tol) << what;
    EXPECT_NEAR(px[1], c.g, tol) << what;
    EXPECT_NEAR(px[2], c.b, tol) << what;
  };
  // The Medium row's Primary button: accent fill just inside its left edge.
  const float medium_cy = gallery::kButtonRowTop + 2 * gallery::kButtonRowStep + 18;
  expect_near({gallery::kLeft + 3, medium_cy}, t.accent, 3, "primary fill");
  // Eight units left of the button, at the same height, so a fill that spills past its edge fails
  // here.
  expect_near({gallery::kLeft - 8, medium_cy}, t.background, 2, "background beside it");
  expect_near({gallery::kSize.x - 10, 30}, t.background, 2, "empty corner");
}

class ChooserGallery : public ::testing::TestWithParam<bool> {};

// The second page shows a select opened under its field.
TEST_P(ChooserGallery, ShowsTheOpenedSelectInTheTheme) {
  const bool dark = GetParam();
  auto rendered = render_gallery(1.0f, dark, "choosers");
  ASSERT_TRUE(rendered.has_value()) << rendered.error();
  const Theme t = gallery::gallery_theme(dark);
  auto at = [&](int x, int y) { return rendered->at(x, y); };
  const auto inside = at(200, 236);  // the pop-up's fill beside a disabled row
  EXPECT_NEAR(inside[0], t.raised_surface.r, 3);
  EXPECT_NEAR(inside[2], t.raised_surface.b, 3);
  const auto beyond = at(600, 600);
  EXPECT_NEAR(beyond[0], t.background.r, 2);
}

class ModalGallery : public ::testing::TestWithParam<bool> {};

// The third page: the dialog's card in the middle, the page dimmed around it.
TEST_P(ModalGallery, ShowsTheCardOverADimmingScrim) {
  const bool dark = GetParam();
  auto rendered = render_gallery(1.0f, dark, "modal");
  ASSERT_TRUE(rendered.has_value()) << rendered.error();
  const Theme t = gallery::gallery_theme(dark);
  const auto card = rendered->at(900, 500);
  EXPECT_NEAR(card[0], t.raised_surface.r, 3);
  EXPECT_NEAR(card[2], t.raised_surface.b, 3);
  const auto dimmed = rendered->at(1100, 900);
  // The expected values are those of black laid over the background with this alpha: the light
  // theme keeps 167/255 of each channel, so a background channel of 240 would come out near 157,
  // and the dark theme keeps 99/255.
  const int alpha = dark ? 156 : 88;
  EXPECT_NEAR(dimmed[0], t.background.r * (255 - alpha) / 255, 3);
  EXPECT_NEAR(dimmed[2], t.background.b * (255 - alpha) / 255, 3);
}

INSTANTIATE_TEST_SUITE_P(Themes, ModalGallery, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "dark" : "light"); });

INSTANTIATE_TEST_SUITE_P(Themes, ChooserGallery, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "dark" : "light"); });

INSTANTIATE_TEST_SUITE_P(ThemesAndScales, Gallery,
                         ::testing::Combine(::testing::Values(1.0f, 1.5f), ::testing::Bool()),
                         [](const auto& info) {
                           // Test names may not hold a dot, hence 1_0 for 1.0. Any scale other
                           // than 1.0 is named 1_5, so a third scale needs its own name here or
                           // two cases would share one.
                           return std::string(std::get<1>(info.param) ? "dark" : "light") +
                                  (std::get<0>(info.param) == 1.0f ? "_scale_1_0" : "_scale_1_5");
                         });

}  // namespace
}  // namespace corvina::kit
