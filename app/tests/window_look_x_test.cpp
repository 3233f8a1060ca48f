// The real window under a virtual X display in both themes, at 100 % and
// 150 %, in German and Japanese: the main window, the Close control's
// tooltip at the right edge, the settings window with its language list
// open, and the About page on both tabs, written as PNGs for people to look
// at; and the main window at 125 %, whose keybed scrolls. Each step waits
// until the window has drawn what it asked for and stopped changing.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "alsa_test_config.hpp"
#include "shell/png.hpp"
#include "corvina_testing/needs.hpp"
#include "window_support.hpp"

namespace wt = corvina::window_testing;

namespace {

// A point of the title bar's right-hand group, in window pixels: the
// group's buttons are 30 points wide with 3 between them, right of them
// the 15-point divider and the 55-point window controls, 12 from the edge.
std::string button_at(float scale, int from_right) {
  const float width_pt = 1280.0f / scale;
  const float x_pt = width_pt - 12.0f - 55.0f - 3.0f - 15.0f - 3.0f - 15.0f - float(from_right) * 33.0f;
  return std::to_string(int(std::lround(x_pt * scale))) + " " + std::to_string(int(std::lround(22.0f * scale)));
}

// The Close control, the last of the window controls: 6.5 points wide
// either side of its centre, 12 from the right edge.
std::string close_control_at(float scale) {
  const float x_pt = 1280.0f / scale - 12.0f - 6.5f;
  return std::to_string(int(std::lround(x_pt * scale))) + " " + std::to_string(int(std::lround(22.0f * scale)));
}

}  // namespace

TEST(WindowUnderX, MainSettingsAndAboutInBothThemesScalesAndLanguages) {
  CORVINA_NEEDS_TOOLS("Xvfb", "xdotool", "python3");
  struct Case {
    const char* theme;
    float scale;
    const char* locale;
    const char* language_select;  // where the settings window shows it, in window pixels; null: main window only
  } cases[] = {
      {"dark", 1.0f, "german", "868 362"},    {"light", 1.0f, "japanese", "868 362"},
      {"dark", 1.5f, "japanese", "980 504"},  {"light", 1.5f, "german", "980 504"},
      {"dark", 1.25f, "english", nullptr},
  };
  for (const auto& c : cases) {
    wt::ScratchHome home;
    const auto alsa = corvina::audio::testing::write_alsa_test_config(home.root / "config");
    std::string steps = "frame audio=ready still; grab main\n";
    std::vector<std::string> shots{"main"};
    std::string close_at = close_control_at(c.scale), close_word = close_at;
    close_word[close_word.find(' ')] = ',';
    steps += "mark; xdotool mousemove --window \"$WID\" " + close_at + "; frame pointer=" + close_word +
             " tooltip=yes still; grab tooltip\n";
    shots.push_back("tooltip");
    if (c.language_select) {
      steps += "mark; xdotool mousemove --window \"$WID\" " + button_at(c.scale, 0) + " click 1\n"
               "frame changed=clicks overlay=settings still; grab settings\n"
               "mark; xdotool mousemove --window \"$WID\" " + std::string(c.language_select) + " click 1\n"
               "frame changed=clicks still; grab language\n"
               "mark; xdotool key Escape; frame changed=keys still; grab closed\n"
               "mark; xdotool mousemove --window \"$WID\" " + button_at(c.scale, 1) + " click 1\n"
               "frame changed=clicks overlay=about still; grab about\n"
               // The keyboard to the tab strip (the dialog's close button
               // first) and on to the second tab.
               "mark; xdotool key Tab Tab Right; frame tab=1 still; grab about-apps\n";
      shots.insert(shots.end(), {"settings", "language", "about", "about-apps"});
    }
    char scale[16];
    std::snprintf(scale, sizeof scale, "%.2f", c.scale);
    const int rc = wt::run_window_session(home, steps,
                                          "XDG_CONFIG_HOME='" + alsa.root.string() + "' CORVINA_THEME=" + c.theme +
                                              " CORVINA_UI_SCALE=" + scale + " CORVINA_LOCALE=" + c.locale);
    ASSERT_EQ(rc, 0) << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");
    const std::string tag = std::string(c.theme) + "-" + std::to_string(int(std::lround(c.scale * 100))) + "-" + c.locale;
    for (const std::string& shot : shots) {
      auto image = corvina::kit::read_png((home.root / (shot + ".png")).string());
      ASSERT_TRUE(image) << tag << " " << shot;
      EXPECT_EQ(image->width, 1280) << tag;
      std::filesystem::copy_file(home.root / (shot + ".png"), "window-look-" + tag + "-" + shot + ".png",
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
}
