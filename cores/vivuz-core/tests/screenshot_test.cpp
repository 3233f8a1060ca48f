// Renders the kit's test card through the real GL path in a child process
// (SDL's off-screen driver, or a virtual X display) and samples the pixels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "card/test_card.hpp"
#include "shell/png.hpp"

namespace corvina::kit {
namespace {

// Tries the off-screen driver first, then a private Xvfb.
std::expected<RgbaImage, std::string> render_card(float scale) {
  char name[64];
  std::snprintf(name, sizeof name, "/kit-card-%.1f.png", scale);
  const std::string out = std::string(KIT_CARD_OUTPUT_DIR) + name;
  std::remove(out.c_str());
  const std::string args = std::string(" '") + KIT_CARD_BINARY + "' '" + out + "' " + std::to_string(scale);
  const std::string tries[] = {
      "SDL_VIDEODRIVER=offscreen timeout 120" + args,
      "SDL_VIDEODRIVER=x11 timeout 120 xvfb-run -a -s '-screen 0 1600x1200x24'" + args,
  };
  for (const std::string& cmd : tries) {
    if (std::system((cmd + " 2>/dev/null").c_str()) != 0) continue;
    if (auto img = read_png(out)) return *img;
  }
  return std::unexpected("the test card could not be rendered: " + out);
}

struct Rgb {
  int r, g, b;
};
Rgb sample(const RgbaImage& img, Pos2 p, float scale) {
  const auto px = img.at(int(p.x * scale), int(p.y * scale));
  return {px[0], px[1], px[2]};
}

class TestCard : public ::testing::TestWithParam<float> {};

TEST_P(TestCard, PixelsMatchTheCard) {
  const float scale = GetParam();
  auto rendered = render_card(scale);
  ASSERT_TRUE(rendered.has_value()) << rendered.error();
  const RgbaImage& img = *rendered;
  ASSERT_EQ(img.width, int(card::kSize.x * scale));
  ASSERT_EQ(img.height, int(card::kSize.y * scale));

  for (const card::Probe& p : card::probes()) {
    const Rgb got = sample(img, p.at, scale);
    EXPECT_NEAR(got.r, p.expected.r, p.tolerance) << p.name;
    EXPECT_NEAR(got.g, p.expected.g, p.tolerance) << p.name;
    EXPECT_NEAR(got.b, p.expected.b, p.tolerance) << p.name;
  }

  // The fade: every pixel lies between the background and the fill colour,
  // channel by channel (a dark fringe would dip below both), and red falls
  // steadily from left to right.
  const Rect f = card::kFadeRect;
  const Color32 bg = card::kBackground, c = card::kFade;
  int last_red = 256;
  for (float x = f.min.x + 1; x < f.max.x - 1; x += 1.0f / scale) {
    const Rgb px = sample(img, {x, f.center().y}, scale);
    EXPECT_GE(px.r, std::min<int>(bg.r, c.r) - 2) << x;
    EXPECT_GE(px.g, std::min<int>(bg.g, c.g) - 2) << x;
    EXPECT_GE(px.b, std::min<int>(bg.b, c.b) - 2) << x;
    EXPECT_LE(px.r, last_red + 1) << x;
    last_red = px.r;
  }

  // The soft shadow: darker than the background just below the panel,
  // lightening smoothly back to the background further down.
  const float x = card::kShadowPanel.center().x;
  const float y0 = card::kShadowPanel.max.y;
  const int d1 = bg.r - sample(img, {x, y0 + 4}, scale).r;
  const int d2 = bg.r - sample(img, {x, y0 + 12}, scale).r;
  const int d3 = bg.r - sample(img, {x, y0 + 40}, scale).r;
  EXPECT_GT(d1, 4);
  EXPECT_GT(d1, d2);
  EXPECT_GE(d2, d3);
  EXPECT_LE(std::abs(d3), 2);

  // Text: each row has ink near white, and heavier faces put down more ink.
  double ink[4] = {};
  for (std::size_t i = 0; i < card::text_rows().size(); ++i) {
    const Rect r = card::text_rows()[i].rect;
    int brightest = 0;
    for (int py = int(r.min.y * scale); py < int(r.max.y * scale); ++py)
      for (int px = int(r.min.x * scale); px < int(r.max.x * scale); ++px) {
        const int v = img.at(px, py)[1];
        brightest = std::max(brightest, v);
        ink[i] += std::max(0, v - int(bg.g));
      }
    EXPECT_GT(brightest, 200) << card::text_rows()[i].face;
  }
  EXPECT_LT(ink[0], ink[1]);
  EXPECT_LT(ink[1], ink[2]);
  EXPECT_GT(ink[3], 0.0);
}

std::string run_card(const std::string& arg) {
  const std::string tries[] = {
      std::string("SDL_VIDEODRIVER=offscreen timeout 120 '") + KIT_CARD_BINARY + "' " + arg,
      std::string("SDL_VIDEODRIVER=x11 timeout 120 xvfb-run -a '") + KIT_CARD_BINARY + "' " + arg,
  };
  for (const std::string& cmd : tries) {
    FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!p) continue;
    char buf[256] = {};
    std::string report = fgets(buf, sizeof buf, p) ? buf : "";
    if (pclose(p) == 0 && !report.empty()) return report;
  }
  return {};
}

// The application window: undecorated, 1280 × 620, never smaller than
// 900 × 520, as the window system reports it during the first frame.
TEST(WindowShell, OpensUndecoratedAtItsSize) {
  EXPECT_EQ(run_card("--window"), "inner 1280x620 min 900x520 decorated 0\n");
}

// Idle, the loop sleeps: over most of a second with two wake-ups from
// another thread it paints a handful of frames, not one per display refresh
// or faster. The bounds leave room for a loaded machine, where start-up
// frames stretch and wake-ups may coalesce; a loop that never slept would
// still paint far more.
TEST(WindowShell, ReactiveLoopPaintsOnlyWhenAsked) {
  const std::string report = run_card("--idle");
  int frames = -1;
  ASSERT_EQ(std::sscanf(report.c_str(), "frames %d", &frames), 1) << report;
  EXPECT_GE(frames, 1);
  EXPECT_LE(frames, 25);
}

INSTANTIATE_TEST_SUITE_P(Scales, TestCard, ::testing::Values(1.0f, 1.5f),
                         [](const auto& info) { return info.param == 1.0f ? "scale_1_0" : "scale_1_5"; });

}  // namespace
}  // namespace corvina::kit
