// The real window under a virtual X display in both themes, at 100 % and
// 150 %, in German and Japanese: the main window, the settings window and
// the About page, written as PNGs for people to look at. Each step waits
// until the window has drawn what the click asked for and stopped changing.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "alsa_test_config.hpp"
#include "shell/png.hpp"
#include "window_support.hpp"

namespace wt = corvina::window_testing;

namespace {

// Grabs into NAME.png until it differs from BEFORE.png and two grabs in a
// row agree; polled every 50 ms for at most 10 s.
constexpr const char* kSettledGrab = R"SH(
settled() {
  end=$(( $(date +%s) + 10 ))
  prev=""
  while [ "$(date +%s)" -lt "$end" ]; do
    grab "$1"
    now=$(md5sum "$1.png" | cut -d' ' -f1)
    if [ -n "$2" ] && [ "$now" = "$(md5sum "$2.png" | cut -d' ' -f1)" ]; then prev=""; sleep 0.05; continue; fi
    [ "$now" = "$prev" ] && return 0
    prev="$now"
    sleep 0.05
  done
  return 1
}
)SH";

// A point of the title bar's right-hand group, in window pixels: the
// group's buttons are 30 points wide with 3 between them, right of them
// the 15-point divider and the 55-point window controls, 12 from the edge.
std::string button_at(float scale, int from_right) {
  const float width_pt = 1280.0f / scale;
  const float x_pt = width_pt - 12.0f - 55.0f - 3.0f - 15.0f - 3.0f - 15.0f - float(from_right) * 33.0f;
  return std::to_string(int(std::lround(x_pt * scale))) + " " + std::to_string(int(std::lround(22.0f * scale)));
}

}  // namespace

TEST(WindowUnderX, MainSettingsAndAboutInBothThemesScalesAndLanguages) {
  if (!wt::can_run_under_x()) GTEST_SKIP() << "xvfb-run, xdotool or python3 missing";
  struct Case {
    const char* theme;
    float scale;
    const char* locale;
  } cases[] = {
      {"dark", 1.0f, "german"}, {"light", 1.0f, "japanese"}, {"dark", 1.5f, "japanese"}, {"light", 1.5f, "german"},
  };
  for (const auto& c : cases) {
    wt::ScratchHome home;
    const auto alsa = corvina::audio::testing::write_alsa_test_config(home.root / "config");
    const std::string steps = std::string(kSettledGrab) +
                              "settled main '' || exit 4\n"
                              "xdotool mousemove --window \"$WID\" " + button_at(c.scale, 0) + " click 1\n"
                              "settled settings main || exit 5\n"
                              "xdotool mousemove --window \"$WID\" " + button_at(c.scale, 1) + " click 1\n"
                              "settled about settings || exit 6\n";
    char scale[16];
    std::snprintf(scale, sizeof scale, "%.2f", c.scale);
    const int rc = wt::run_window_session(home, steps,
                                          "XDG_CONFIG_HOME='" + alsa.root.string() + "' CORVINA_THEME=" + c.theme +
                                              " CORVINA_UI_SCALE=" + scale + " CORVINA_LOCALE=" + c.locale);
    ASSERT_EQ(rc, 0) << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");
    const std::string tag = std::string(c.theme) + "-" + (c.scale > 1.2f ? "150" : "100") + "-" + c.locale;
    for (const char* shot : {"main", "settings", "about"}) {
      auto image = corvina::kit::read_png((home.root / (std::string(shot) + ".png")).string());
      ASSERT_TRUE(image) << tag << " " << shot;
      EXPECT_EQ(image->width, 1280) << tag;
      std::filesystem::copy_file(home.root / (std::string(shot) + ".png"), "window-look-" + tag + "-" + shot + ".png",
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
}
