// The settings window and the About page in the real window under a
// virtual X display, driven by real pointer events: every section wide and
// narrow in both themes for people to look at, the theme and language
// choices stored, a buffer preset reopening the output, and "Open bundled
// NOTICE" starting the xdg-open found first on PATH.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "alsa_test_config.hpp"
#include "bank_fixture_support.hpp"
#include "shell/png.hpp"
#include "startup/ron.hpp"
#include "startup/settings_json.hpp"
#include "window_support.hpp"
#include "corvina_testing/needs.hpp"

namespace wt = corvina::window_testing;
namespace fs = std::filesystem;

namespace {

// Where things sit in the 1280 x 620 window (the settings window at
// (268, 67.5), its rail 172 wide) and in the 627-wide one (tabs). Each
// click waits for a still frame that took it and shows `then` (words of the
// frame log).
std::string click(int x, int y, const std::string& then = "") {
  return "mark; xdotool mousemove --window $WID " + std::to_string(x) + " " + std::to_string(y) +
         " click 1; frame changed=clicks " + then + " still\n";
}
std::string key(const char* name, const std::string& then = "") {
  return std::string("mark; xdotool key ") + name + "; frame changed=keys " + then + " still\n";
}
const std::string kOpenSettings = click(1177, 22, "overlay=settings");
const std::string kOpenAbout = click(1144, 22, "overlay=about");
const std::string kClose = key("Escape", "overlay=none");
std::string rail(int section) { return click(356, 144 + 38 * section, "section=" + std::to_string(section)); }
std::string tab(int section) { return click(90 + 110 * section, 139, "section=" + std::to_string(section)); }
const std::string kLanguageSelect = click(868, 362);
// The list opens above the field, where there is more room, its first row
// at y 105 while the first option is the chosen one.
std::string language_option(int index, const char* lang) {
  return click(800, 105 + 30 * index, std::string("lang=") + lang);
}

corvina::startup::AppSettings stored(const wt::ScratchHome& home) {
  const std::string text = wt::read_text(home.storage_file());
  auto map = corvina::startup::ron::read_text_map(text);
  EXPECT_TRUE(map) << text;
  if (!map || !map->count("corvina.settings.v1")) return {};
  auto doc = corvina::startup::settings_json::read_document(map->at("corvina.settings.v1"));
  EXPECT_TRUE(doc) << text;
  return doc ? *doc : corvina::startup::AppSettings{};
}

void keep(const wt::ScratchHome& home, const std::string& name, const std::string& as) {
  ASSERT_TRUE(fs::exists(home.root / (name + ".png"))) << name;
  fs::copy_file(home.root / (name + ".png"), as + ".png", fs::copy_options::overwrite_existing);
}

}  // namespace

TEST(SettingsUnderX, EverySectionWideAndNarrowAndAboutInBothThemes) {
  CORVINA_NEEDS_TOOLS("Xvfb", "xdotool", "python3");
  for (const char* theme : {"dark", "light"}) {
    wt::ScratchHome home;
    std::string steps = kOpenSettings;
    steps += "grab wide-0\n" + kLanguageSelect + "grab wide-0-language\n" + key("Escape", "overlay=settings");
    for (int s = 1; s < 4; ++s) steps += rail(s) + "grab wide-" + std::to_string(s) + "\n";
    steps += kClose + kOpenAbout;
    steps += "grab about\n" + kClose;
    steps += "mark; xdotool windowsize $WID 627 620; frame size=627x620 still\n"
             "mark; xdotool mousemove --window $WID 300 300; frame pointer=300,300 still\n";
    steps += click(524, 22, "overlay=settings");  // the Settings button of the narrow title bar
    steps += "grab narrow-opened\n";
    for (int s = 0; s < 4; ++s) steps += tab(s) + "grab narrow-" + std::to_string(s) + "\n";
    const int rc = wt::run_window_session(home, steps, std::string("CORVINA_THEME=") + theme);
    ASSERT_EQ(rc, 0) << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");
    const std::string t = theme;
    for (int s = 0; s < 4; ++s) {
      keep(home, "wide-" + std::to_string(s), "settings-wide-" + std::to_string(s) + "-" + t);
      keep(home, "narrow-" + std::to_string(s), "settings-narrow-" + std::to_string(s) + "-" + t);
    }
    keep(home, "wide-0-language", "settings-language-open-" + t);
    keep(home, "about", "about-" + t);
    // The window's frame colour shows at its top-left corner in each picture.
    auto wide = corvina::kit::read_png((home.root / "wide-0.png").string());
    auto narrow = corvina::kit::read_png((home.root / "narrow-0.png").string());
    auto about = corvina::kit::read_png((home.root / "about.png").string());
    ASSERT_TRUE(wide && narrow && about);
    EXPECT_EQ(narrow->width, 627);
    const auto strip = narrow->at(300, 150);  // between the tabs and the rule under them
    if (std::string(theme) == "dark") { EXPECT_LT(strip[0], 100) << "the narrow window shows the settings"; }
    const auto frame = wide->at(300, 200);  // inside the rail, below its rows
    const auto scrim = about->at(20, 600);  // the status bar under the scrim
    const auto bare = wide->at(20, 600);
    EXPECT_LT(int(scrim[0]) + scrim[1] + scrim[2], int(bare[0]) + bare[1] + bare[2]) << "the scrim dims the window";
    if (t == "dark") EXPECT_LT(frame[0], 100);
    else EXPECT_GT(frame[0], 200);
  }
}

TEST(SettingsUnderX, ThemeLanguageAndBufferChoicesTakeEffectAndAreStored) {
  CORVINA_NEEDS_TOOLS("Xvfb", "xdotool", "python3");
  wt::ScratchHome home;
  const auto alsa = corvina::audio::testing::write_alsa_test_config(home.root / "config");
  std::string steps = "frame audio=ready still\n";
  steps += kOpenSettings;
  steps += "grab before\n" + click(909, 250, "theme=light") + "grab light\n";
  steps += kLanguageSelect + language_option(6, "german") + "grab german\n";
  // The open list steps its choice with the arrow keys: Deutsch, 한국어, 日本語.
  steps += kLanguageSelect + key("Up", "lang=korean") + key("Up", "lang=japanese") + key("Escape");
  steps += "grab japanese\n";
  steps += kLanguageSelect + key("Up", "lang=traditional-chinese") + key("Up", "lang=simplified-chinese") +
           key("Up", "lang=english") + key("Escape");
  steps += "grab english\n";
  steps += rail(1) + "grab audio-512\n" + click(793, 400, "audio=ready buffer=1024") + "grab audio-1024\n";
  steps += kClose;
  const int rc = wt::run_window_session(home, steps, "XDG_CONFIG_HOME='" + alsa.root.string() + "'");
  ASSERT_EQ(rc, 0) << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");
  auto before = corvina::kit::read_png((home.root / "before.png").string());
  auto light = corvina::kit::read_png((home.root / "light.png").string());
  ASSERT_TRUE(before && light);
  EXPECT_LT(before->at(640, 580)[0], 100) << "the system look of the virtual display is dark";
  EXPECT_GT(light->at(640, 580)[0], 200) << "the light theme repaints the window";
  for (const char* name : {"german", "japanese", "english", "audio-512", "audio-1024"})
    keep(home, name, std::string("settings-choice-") + name);
  // German, Japanese and English draw different header texts.
  auto german = corvina::kit::read_png((home.root / "german.png").string());
  auto japanese = corvina::kit::read_png((home.root / "japanese.png").string());
  auto english = corvina::kit::read_png((home.root / "english.png").string());
  ASSERT_TRUE(german && japanese && english);
  auto header_differs = [](const corvina::kit::RgbaImage& a, const corvina::kit::RgbaImage& b) {
    for (int y = 78; y < 106; ++y)
      for (int x = 318; x < 700; ++x)
        if (a.at(x, y) != b.at(x, y)) return true;
    return false;
  };
  EXPECT_TRUE(header_differs(*german, *english));
  EXPECT_TRUE(header_differs(*japanese, *english));
  EXPECT_TRUE(header_differs(*japanese, *german));
  const auto s = stored(home);
  EXPECT_EQ(s.theme, corvina::startup::ThemeChoice::Light);
  EXPECT_EQ(s.locale, corvina::startup::LocaleChoice::English);
  EXPECT_EQ(s.audio_buffer_frames, 1024u);
  // The rail footer follows the reopened output: "48.0 kHz · 1024".
  auto at512 = corvina::kit::read_png((home.root / "audio-512.png").string());
  auto at1024 = corvina::kit::read_png((home.root / "audio-1024.png").string());
  ASSERT_TRUE(at512 && at1024);
  bool footer_changed = false;
  for (int y = 496; y < 512 && !footer_changed; ++y)
    for (int x = 296; x < 420; ++x)
      if (at512->at(x, y) != at1024->at(x, y)) footer_changed = true;
  EXPECT_TRUE(footer_changed);
}

namespace {

// The words of the last frame the program logged that holds every `want`
// ("k=v"), or none.
std::map<std::string, std::string> last_frame(const std::string& log, const std::vector<std::string>& wants) {
  std::map<std::string, std::string> found;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("corvina::app::frames: frame ");
    if (at == std::string::npos) continue;
    std::map<std::string, std::string> words;
    std::istringstream in(line.substr(at + 28));
    for (std::string w; in >> w;)
      if (const auto eq = w.find('='); eq != std::string::npos) words[w.substr(0, eq)] = w.substr(eq + 1);
    bool all = true;
    for (const auto& want : wants) {
      const auto eq = want.find('=');
      all = all && words.count(want.substr(0, eq)) && words[want.substr(0, eq)] == want.substr(eq + 1);
    }
    if (all) found = std::move(words);
  }
  return found;
}

// The latency the window tells of a buffer of `frames` at `rate`, as the
// frame log writes it ("~42.7_ms").
std::string ms(std::uint32_t frames, std::uint32_t rate) {
  char text[32];
  std::snprintf(text, sizeof text, "~%.1f_ms", double(frames) * 1000.0 / rate);
  return text;
}

}  // namespace

// The latency texts of the settings window follow the stream that runs:
// the paced test device is no direct hardware, so it runs four periods of at
// least 512 frames, and the footer, the signal path and the cards say what it
// holds, whichever size was asked for; the environment's size wins over the
// stored one and is the card shown chosen.
TEST(SettingsUnderX, LatencyTextsAreTheRunningStreams) {
  CORVINA_NEEDS_TOOLS("Xvfb", "xdotool", "python3");
  struct Case {
    std::uint32_t asked, period, buffer;
    int card_x;
  } cases[] = {{256, 512, 2048, 521}, {1024, 1024, 4096, 793}, {512, 512, 2048, 657}};
  const std::string cards_shown = ms(2048, 48000) + "," + ms(2048, 48000) + "," + ms(4096, 48000) + "," +
                                  ms(8192, 48000);
  {
    wt::ScratchHome home;
    const auto alsa = corvina::audio::testing::write_alsa_test_config(home.root / "config");
    std::string steps = "frame audio=ready buffer=512 still\n" + kOpenSettings + rail(1);
    for (const Case& c : cases) {
      const std::string n = std::to_string(c.asked);
      steps += click(c.card_x, 400, "audio=ready buffer=" + n + " chosen=" + n) + "grab latency-" + n + "\n";
    }
    steps += rail(3) + "grab latency-diagnostics\n" + kClose;
    const int rc = wt::run_window_session(home, steps, "XDG_CONFIG_HOME='" + alsa.root.string() + "'");
    ASSERT_EQ(rc, 0) << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");
    const std::string log = wt::read_text(home.root / "program.log");
    keep(home, "latency-diagnostics", "settings-latency-diagnostics-dark");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.asked);
      keep(home, "latency-" + std::to_string(c.asked), "settings-latency-" + std::to_string(c.asked));
      auto f = last_frame(log, {"audio=ready", "buffer=" + std::to_string(c.asked), "section=1"});
      ASSERT_FALSE(f.empty()) << log;
      EXPECT_EQ(f["device"], std::to_string(c.period) + "/" + std::to_string(c.buffer) + "@48000");
      const std::string p = std::to_string(c.period);
      EXPECT_EQ(f["footer"], "48.0_kHz_·_" + p + "|" + ms(c.buffer, 48000) + "_·_default");
      EXPECT_EQ(f["summary"], "48.0_kHz_·_" + p + "_frames_(" + ms(c.buffer, 48000).substr(1) + ")");
      EXPECT_EQ(f["cards"], cards_shown);
      EXPECT_EQ(f["chosen"], std::to_string(c.asked));
    }
  }
  // The environment's 1024 over the stored default, in the light theme.
  wt::ScratchHome home;
  const auto alsa = corvina::audio::testing::write_alsa_test_config(home.root / "config");
  const std::string steps = "frame audio=ready buffer=1024 still\n" + kOpenSettings + rail(3) +
                            "grab override-diagnostics\n" + rail(1) + "grab override\n" + kClose;
  const int rc = wt::run_window_session(
      home, steps, "XDG_CONFIG_HOME='" + alsa.root.string() + "' CORVINA_AUDIO_BUFFER_FRAMES=1024 CORVINA_THEME=light");
  ASSERT_EQ(rc, 0) << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");
  keep(home, "override", "settings-latency-override-light");
  keep(home, "override-diagnostics", "settings-latency-diagnostics-light");
  auto f = last_frame(wt::read_text(home.root / "program.log"), {"audio=ready", "section=1"});
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f["device"], "1024/4096@48000");
  EXPECT_EQ(f["footer"], "48.0_kHz_·_1024|" + ms(4096, 48000) + "_·_default");
  EXPECT_EQ(f["summary"], "48.0_kHz_·_1024_frames_(85.3_ms)");
  EXPECT_EQ(f["chosen"], "1024");
}

// Runs with the generated bank, so the About page has a NOTICE path.
TEST(BankFixtureWindow, OpenBundledNoticeStartsTheXdgOpenFirstOnPath) {
  CORVINA_REQUIRE_TEST_BANK();
  CORVINA_NEEDS_TOOLS("Xvfb", "xdotool", "python3");
  wt::ScratchHome home;
  fs::create_directories(home.root / "bin");
  {
    std::ofstream opener(home.root / "bin" / "xdg-open");
    opener << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (home.root / "opened").string()
           << "'\n";
  }
  fs::permissions(home.root / "bin" / "xdg-open", fs::perms::owner_all);
  std::string steps = "frame bank=ready still within=60\n";
  steps += kOpenAbout;
  steps += "grab about-notice\n" + click(330, 512);
  // The opener runs apart from the window: its file is there within 10 s.
  steps += "for i in $(seq 200); do [ -s opened ] && break; sleep 0.05; done\n";
  steps += "grab about-notice-opened\n";
  const int rc = wt::run_window_session(home, steps,
                                        "PATH='" + (home.root / "bin").string() + "':\"$PATH\" CORVINA_RESOURCE_DIR='" +
                                            std::string(corvina::testing_bank::test_bank()) + "'");
  ASSERT_EQ(rc, 0) << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");
  keep(home, "about-notice", "about-notice");
  const std::string opened = wt::read_text(home.root / "opened");
  EXPECT_EQ(opened, (fs::path(corvina::testing_bank::test_bank()) / "NOTICE").string() + "\n")
      << "one argument, the NOTICE path";
}

// The main window, the settings window and the About page in each of the ten
// languages, for people to look at; the program logs any character its fonts
// have no glyph for, and none may be logged.
TEST(SettingsUnderX, TenLanguagesWithNoMissingGlyph) {
  CORVINA_NEEDS_TOOLS("Xvfb", "xdotool", "python3");
  const char* const locales[] = {"en", "zh_CN", "zh_TW", "ja", "ko", "de", "fr", "es", "pt", "ru"};
  std::optional<corvina::kit::RgbaImage> english;
  for (const char* locale : locales) {
    wt::ScratchHome home;
    std::string steps = "grab main\n";
    steps += kOpenSettings;
    steps += "grab settings\n" + kClose;
    steps += kOpenAbout;
    steps += "grab about\n";
    const int rc = wt::run_window_session(home, steps, std::string("CORVINA_LOCALE=") + locale);
    ASSERT_EQ(rc, 0) << locale << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");
    const std::string log = wt::read_text(home.root / "program.log");
    EXPECT_EQ(log.find("have no glyph"), std::string::npos) << locale << ": " << log;
    for (const char* screen : {"main", "settings", "about"})
      keep(home, screen, std::string("language-") + locale + "-" + screen);
    auto settings = corvina::kit::read_png((home.root / "settings.png").string());
    ASSERT_TRUE(settings) << locale;
    if (!english) {
      english = std::move(*settings);
      continue;
    }
    // Each language's texts change the settings window's pixels.
    std::size_t differing = 0;
    for (int y = 70; y < 300; ++y)
      for (int x = 270; x < 1010; ++x)
        if (english->at(x, y)[0] != settings->at(x, y)[0]) ++differing;
    EXPECT_GT(differing, 500u) << locale << " looks like English";
  }
}
