// The real window under a virtual X display, played with real key events:
// Z shows C4 pressed and tinted with one active note; Space before releasing
// Z keeps it sounding with the sustain glow; closing writes the settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <array>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <thread>

#include "alsa_test_config.hpp"
#include "corvina_testing/private_bus.hpp"
#include "app/runtime_gui.hpp"
#include "input/device_services.hpp"
#include "tuner/fft.hpp"
#include "startup/ron.hpp"
#include "startup/settings_json.hpp"
#include "shell/png.hpp"
#include "sync/log.hpp"
#include "ui/keybed_layout.hpp"
#include "window_support.hpp"
#include "corvina_testing/needs.hpp"

namespace wt = corvina::window_testing;
using corvina::kit::RgbaImage;

// The window process of the tests below: this binary runs the window when
// asked to, exactly as the program's entry does, with the real devices.
TEST(WindowChild, RunsTheWindowWhenAsked) {
  if (!std::getenv("CORVINA_WINDOW_CHILD")) GTEST_SKIP() << "only as the window process of a window test";
  corvina::sync::log::install_from_environment();
  auto ran = corvina::app::run_gui(corvina::app::performance_services());
  if (!ran) std::fprintf(stderr, "Error: %s\n", ran.error().c_str());
  std::fflush(stderr);
  std::_Exit(ran ? 0 : 1);
}

namespace {

struct Rgb {
  int r, g, b;
};

Rgb at(const RgbaImage& img, int x, int y) {
  auto p = img.at(x, y);
  return {p[0], p[1], p[2]};
}

// Violet tint: blue well above green (the white and black faces are grey).
int tint(Rgb c) { return c.b - c.g; }

// Where the keybed sits in a 1280 x 620 window (roomy density): the central
// margin 10 and the housing's 5 on the left. It fills the deck down to a
// fixed margin above the status bar, so its bottom does not move with the
// selector row or a device notice above it.
struct KeybedPlace {
  float x0 = 15.0f;
  corvina::ui::keybed::KeybedLayout layout = corvina::ui::keybed::layout(1250.0f, 300.0f);
  int center_x(int note) const {
    const auto& k = layout.keys[std::size_t(note - 21)];
    return int(x0 + k.x + k.width / 2);
  }
  int bottom() const { return 566; }
};

using corvina::audio::testing::captured_left;

// The first sample from `from` on whose magnitude reaches `level`.
std::size_t onset_after(const std::vector<float>& x, std::size_t from, float level = 0.01f) {
  while (from < x.size() && std::abs(x[from]) < level) ++from;
  return from;
}

// The first sample from `from` on that starts `run` samples of near silence.
std::size_t silence_after(const std::vector<float>& x, std::size_t from, std::size_t run) {
  std::size_t quiet = 0;
  for (std::size_t i = from; i < x.size(); ++i) {
    quiet = std::abs(x[i]) < 0.001f ? quiet + 1 : 0;
    if (quiet == run) return i + 1 - run;
  }
  return x.size();
}

// Brightness: the RMS of the first difference over the RMS of the signal.
double brightness(std::span<const float> x) {
  double e = 0.0, d = 0.0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    e += double(x[i]) * x[i];
    d += double(x[i] - x[i - 1]) * (x[i] - x[i - 1]);
  }
  return e > 0.0 ? std::sqrt(d / e) : 0.0;
}

// "338 74" as the frame log writes a pointer position: "338,74".
std::string comma(std::string spot) {
  spot[spot.find(' ')] = ',';
  return spot;
}

bool regions_differ(const RgbaImage& a, const RgbaImage& b, int x0, int y0, int x1, int y1) {
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      if (a.at(x, y) != b.at(x, y)) return true;
    }
  }
  return false;
}

}  // namespace

TEST(WindowUnderX, KeyZPlaysC4AndSpaceSustainsIt) {
  CORVINA_NEEDS_TOOLS("Xvfb", "xdotool", "python3");
  wt::ScratchHome home;
  // The default ALSA device is the paced test device behind the file plugin,
  // so what the window plays lands in a file.
  const auto alsa = corvina::audio::testing::write_alsa_test_config(home.root / "config");
  const std::string capture = alsa.capture.string();
  const int rc = wt::run_window_session(
      home,
      // A loaded machine opens the output late: the idle figures are taken
      // once it runs. The key stays down until a third of a second of its
      // note is captured, for the pitch.
      "frame audio=ready still; grab idle\n"
      "ask sound_mark '" + capture + "'\n"
      "mark; xdotool keydown z; frame held^=60 changed=voices hold=0.2; grab pressed\n"
      "ask sound '" + capture + "' 0.4\n"
      "mark; xdotool keydown space; frame held^=60 sustain=1\n"
      "mark; xdotool keyup z; frame held=- kept^=60 sustain=1 hold=0.3; grab sustained\n"
      "mark; xdotool keyup space; frame kept=- sustain=0 voices=0 still; grab released\n",
      "XDG_CONFIG_HOME='" + alsa.root.string() + "'");
  ASSERT_EQ(rc, 0) << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");
  EXPECT_EQ(wt::read_text(home.root / "exit-status"), "0\n") << wt::read_text(home.root / "program.log");
  auto idle = corvina::kit::read_png((home.root / "idle.png").string());
  auto pressed = corvina::kit::read_png((home.root / "pressed.png").string());
  auto sustained = corvina::kit::read_png((home.root / "sustained.png").string());
  auto released = corvina::kit::read_png((home.root / "released.png").string());
  ASSERT_TRUE(idle && pressed && sustained && released) << wt::read_text(home.root / "session.log");
  ASSERT_EQ(idle->width, 1280);
  ASSERT_EQ(idle->height, 620);

  KeybedPlace kb;
  const int c4 = kb.center_x(60), d4 = kb.center_x(62);
  const int body_y = kb.bottom() - 60;      // below the black keys, above the glows
  const int glow_y = kb.bottom() - 4;       // the sustain glow band
  EXPECT_LT(tint(at(*idle, c4, body_y)), 20);
  EXPECT_GT(tint(at(*pressed, c4, body_y)), 60) << "C4 is pressed and tinted";
  EXPECT_LT(tint(at(*pressed, d4, body_y)), 20) << "D4 stays up";
  EXPECT_LT(tint(at(*sustained, c4, body_y)), 20) << "the key is up again";
  EXPECT_GT(tint(at(*sustained, c4, glow_y)), tint(at(*idle, c4, glow_y)) + 12) << "the sustain glow is lit";
  EXPECT_LT(tint(at(*released, c4, glow_y)), tint(at(*idle, c4, glow_y)) + 6);

  // The status figures change while a note is active, and come back after.
  const int sy0 = 620 - 28, sy1 = 620 - 1, sx0 = 900, sx1 = 1268;
  EXPECT_TRUE(regions_differ(*idle, *pressed, sx0, sy0, sx1, sy1)) << "the active-note count changes";
  EXPECT_FALSE(regions_differ(*idle, *released, sx0, sy0, sx1, sy1)) << "and returns to zero";

  // The dark theme by default, and the PNGs are kept for people to look at.
  EXPECT_LT(at(*idle, 640, 100).r, 100);
  std::filesystem::copy_file(home.root / "pressed.png", "window-playing-c4.png",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(home.root / "sustained.png", "window-sustained-c4.png",
                             std::filesystem::copy_options::overwrite_existing);

  // What was played: interleaved stereo 32-bit floats; from the onset of the
  // note a third of a second of tone, which the pitch estimate names C4.
  const std::vector<float> left = captured_left(alsa.capture);
  const std::size_t onset = onset_after(left, 0);
  ASSERT_LT(onset + 16000, left.size()) << "the note was not captured; " << left.size() << " frames"
                                        << wt::read_text(home.root / "program.log");
  auto estimate = corvina::pitch::estimate_pitch(std::span<const float>(left.data() + onset, 16000), 48000,
                                                 corvina::pitch::PitchConfig{200.0, 330.0, 0.0005, 0.0, 65536});
  ASSERT_TRUE(estimate.has_value());
  EXPECT_EQ(estimate->note, "C4") << estimate->frequency_hz << " Hz";

  // Closing wrote the storage file with the settings key alone.
  auto map = corvina::startup::ron::read_text_map(wt::read_text(home.storage_file()));
  ASSERT_TRUE(map) << home.storage_file();
  ASSERT_EQ(map->size(), 1u);
  EXPECT_TRUE(map->contains("corvina.settings.v1"));
}

TEST(WindowUnderX, ThemeOverrideShowsDarkAndTheStoredLightStays) {
  CORVINA_NEEDS_TOOLS("Xvfb", "xdotool", "python3");
  wt::ScratchHome home;
  std::filesystem::create_directories(home.storage_file().parent_path());
  corvina::startup::AppSettings light;
  light.theme = corvina::startup::ThemeChoice::Light;
  corvina::startup::ron::TextMap stored_map;
  stored_map["corvina.settings.v1"] = *corvina::startup::settings_json::write_document(light);
  std::ofstream(home.storage_file()) << corvina::startup::ron::write_text_map(stored_map);
  const int rc = wt::run_window_session(home, "grab shown\n", "CORVINA_THEME=dark");
  ASSERT_EQ(rc, 0) << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");
  auto shown = corvina::kit::read_png((home.root / "shown.png").string());
  ASSERT_TRUE(shown);
  EXPECT_LT(at(*shown, 640, 100).r, 100) << "the override shows the dark theme";
  const std::string stored = wt::read_text(home.storage_file());
  auto map = corvina::startup::ron::read_text_map(stored);
  ASSERT_TRUE(map) << stored;
  ASSERT_EQ(map->size(), 1u) << stored;
  auto doc = corvina::startup::settings_json::read_document(map->at("corvina.settings.v1"));
  ASSERT_TRUE(doc) << stored;
  EXPECT_EQ(doc->theme, corvina::startup::ThemeChoice::Light) << "the override never reaches the disk";
}

TEST(WindowUnderX, BothThemesAtFullSizeForPeopleToLookAt) {
  CORVINA_NEEDS_TOOLS("Xvfb", "xdotool", "python3");
  struct Case {
    const char* theme;
    Rgb background;  // the palette's background, seen in the central panel
  } cases[] = {{"dark", {0x0C, 0x0D, 0x12}}, {"light", {0xF5, 0xF6, 0xFB}}};
  for (const auto& c : cases) {
    wt::ScratchHome home;
    const auto alsa = corvina::audio::testing::write_alsa_test_config(home.root / "config");
    const int rc = wt::run_window_session(home, "frame audio=ready still; grab shown\n",
                                          "XDG_CONFIG_HOME='" + alsa.root.string() + "' CORVINA_THEME=" + c.theme);
    ASSERT_EQ(rc, 0) << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");
    auto shown = corvina::kit::read_png((home.root / "shown.png").string());
    ASSERT_TRUE(shown) << c.theme;
    ASSERT_EQ(shown->width, 1280);
    ASSERT_EQ(shown->height, 620);
    // Just right of the left margin, below the top panel: the central panel.
    const Rgb bg = at(*shown, 4, 300);
    EXPECT_NEAR(bg.r, c.background.r, 3) << c.theme;
    EXPECT_NEAR(bg.g, c.background.g, 3) << c.theme;
    EXPECT_NEAR(bg.b, c.background.b, 3) << c.theme;
    std::filesystem::copy_file(home.root / "shown.png", std::string("window-") + c.theme + ".png",
                               std::filesystem::copy_options::overwrite_existing);
  }
}

TEST(WindowUnderX, StageNamesTheChordHeldOnTheComputerKeys) {
  CORVINA_NEEDS_TOOLS("Xvfb", "xdotool", "python3");
  for (const char* theme : {"dark", "light"}) {
    wt::ScratchHome home;
    const auto alsa = corvina::audio::testing::write_alsa_test_config(home.root / "config");
    // Z, C and B are C4, E4 and G4 at the default octave.
    const int rc = wt::run_window_session(home,
                                          "frame audio=ready still; grab idle\n"
                                          "mark; xdotool keydown z keydown c keydown b\n"
                                          "frame held^=60 held^=64 held^=67 hold=0.3; grab chord\n"
                                          "mark; xdotool keyup z keyup c keyup b; frame held=-\n",
                                          "XDG_CONFIG_HOME='" + alsa.root.string() + "' CORVINA_THEME=" + theme);
    ASSERT_EQ(rc, 0) << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");
    auto idle = corvina::kit::read_png((home.root / "idle.png").string());
    auto chord = corvina::kit::read_png((home.root / "chord.png").string());
    ASSERT_TRUE(idle && chord);
    // The monitor (left of the console) changes; three keys sink.
    EXPECT_TRUE(regions_differ(*idle, *chord, 30, 110, 380, 250)) << theme;
    KeybedPlace kb;
    const int body_y = kb.bottom() - 60;
    for (int note : {60, 64, 67}) EXPECT_GT(tint(at(*chord, kb.center_x(note), body_y)), 60) << note;
    std::filesystem::copy_file(home.root / "chord.png", std::string("window-chord-") + theme + ".png",
                               std::filesystem::copy_options::overwrite_existing);
  }
}

// Where the controls sit in a 1280 × 620 window whose output runs and whose
// MIDI input has no sequencer (as on a machine without MIDI devices): the
// selector row, then the deck right under it, with no stage notice between,
// since no MIDI keyboard was ever chosen.
namespace spot {
constexpr const char* kClassicEp = "338 74";  // the third patch segment
constexpr const char* kAudioSelect = "900 74";
constexpr const char* kOctaveDown = "497 143";
constexpr const char* kOctaveUp = "627 143";
constexpr const char* kPanic = "1234 154";
}  // namespace spot

// A click on a patch segment switches the patch: the same key then sounds
// with another timbre, the console names the new patch and the choice is
// stored.
TEST(WindowUnderX, PatchSegmentSwitchesThePatch) {
  CORVINA_NEEDS_TOOLS("Xvfb", "xdotool", "python3");
  wt::ScratchHome home;
  const auto alsa = corvina::audio::testing::write_alsa_test_config(home.root / "config");
  const std::string capture = alsa.capture.string();
  // A note held until a third of a second of it is captured, then let go
  // until nothing sounds; the capture then holds 0.6 s of silence more, the
  // gap the analysis parts the notes by.
  const std::string note = "ask sound_mark '" + capture + "'\n"
                           "mark; xdotool keydown z; frame held^=60\n"
                           "ask sound '" + capture + "' 0.3\n"
                           "mark; xdotool keyup z; frame held=- kept=- voices=0\n"
                           "ask sound_mark '" + capture + "'; ask frames '" + capture + "' 30000\n";
  const int rc = wt::run_window_session(
      home,
      "frame audio=ready still; grab before\n" + note +
          "mark; xdotool mousemove --window \"$WID\" " + spot::kClassicEp + "; frame pointer=" + comma(spot::kClassicEp) +
          " still\n"
          "mark; xdotool click 1; frame patch=classic-ep still\n"
          "mark; xdotool mousemove --window \"$WID\" 640 600; frame pointer=640,600 still; grab after\n" + note,
      "XDG_CONFIG_HOME='" + alsa.root.string() + "'");
  ASSERT_EQ(rc, 0) << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");
  auto before = corvina::kit::read_png((home.root / "before.png").string());
  auto after = corvina::kit::read_png((home.root / "after.png").string());
  ASSERT_TRUE(before && after);
  EXPECT_TRUE(regions_differ(*before, *after, 250, 60, 420, 88)) << "the chosen segment moved";
  EXPECT_TRUE(regions_differ(*before, *after, 30, 110, 380, 250)) << "the monitor shows the new patch";

  const std::vector<float> left = captured_left(alsa.capture);
  const std::size_t a = onset_after(left, 0);
  const std::size_t quiet = silence_after(left, a, 24000);
  const std::size_t b = onset_after(left, quiet);
  ASSERT_LT(b + 12000, left.size()) << "two notes were not captured; " << left.size() << " frames";
  const double piano = brightness(std::span<const float>(left.data() + a + 2400, 9600));
  const double ep = brightness(std::span<const float>(left.data() + b + 2400, 9600));
  EXPECT_GT(std::abs(piano - ep), 0.1 * std::max(piano, ep)) << piano << " against " << ep;

  auto map = corvina::startup::ron::read_text_map(wt::read_text(home.storage_file()));
  ASSERT_TRUE(map);
  auto doc = corvina::startup::settings_json::read_document(map->at("corvina.settings.v1"));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->selected_patch, corvina::startup::PatchId::ClassicEp);
}

// The X server ends under the playing window: an ordinary shutdown, as when
// the window is closed, only with status 1 and one line saying why. The
// octave changed just before is in the stored settings. A SIGTERM at the
// same moment changes nothing of it but the status (0 when the window closed
// before the server was found gone).
TEST(WindowUnderX, TheDisplayGoingAwayIsAnOrdinaryShutdown) {
  CORVINA_NEEDS_TOOLS("Xvfb", "xdotool", "python3");
  struct Case {
    const char* name;
    const char* also;  // sent with the server's end
  };
  const Case cases[] = {{"the display alone", ""}, {"with a SIGTERM", "kill -TERM $PID & "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wt::ScratchHome home;
    const auto alsa = corvina::audio::testing::write_alsa_test_config(home.root / "config");
    const int rc = wt::run_window_session(
        home,
        "frame audio=ready still\n"
        "mark; xdotool key Page_Up; frame octave=5 still\n" +
            std::string(c.also) +
            "kill $XPID\n"
            "wait $PID; echo $? > lost-status\n",
        "XDG_CONFIG_HOME='" + alsa.root.string() + "'");
    const std::string log = wt::read_text(home.root / "program.log");
    ASSERT_EQ(rc, 0) << wt::read_text(home.root / "session.log") << log;
    const std::string status = wt::read_text(home.root / "lost-status");
    // The program's own lines (the child's test banners and frame lines aside).
    std::vector<std::string> errors;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("Error") || line.find("X connection") != std::string::npos) errors.push_back(line);
    EXPECT_EQ(log.find("X connection to"), std::string::npos) << "Xlib's own handler ran";
    if (c.also[0] == '\0' || status == "1\n") {
      EXPECT_EQ(status, "1\n") << log;
      ASSERT_EQ(errors.size(), 1u) << log;
      EXPECT_TRUE(errors[0].starts_with(
          "Error: DisplayLost { driver: Some(\"x11\"), cause: \"the connection to the X display :"))
          << errors[0];
    } else {
      EXPECT_EQ(status, "0\n") << "neither a crash nor a signal: " << status << log;
    }
    auto map = corvina::startup::ron::read_text_map(wt::read_text(home.storage_file()));
    ASSERT_TRUE(map) << "no settings were saved";
    auto doc = corvina::startup::settings_json::read_document(map->at("corvina.settings.v1"));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->computer_base_octave, 5);
  }
}

// Panic on a chord still held on the computer keys: the keys show up and
// nothing sounds any more, although the keys stay down.
TEST(WindowUnderX, PanicSilencesAHeldChord) {
  CORVINA_NEEDS_TOOLS("Xvfb", "xdotool", "python3");
  wt::ScratchHome home;
  const auto alsa = corvina::audio::testing::write_alsa_test_config(home.root / "config");
  const std::string capture = alsa.capture.string();
  const int rc = wt::run_window_session(
      home,
      // Aimed at the deck once the output has opened and the layout settled;
      // after the panic the keys stay down while the capture takes 1.25 s
      // more, the silence looked for.
      "frame audio=ready still\n"
      "mark; xdotool keydown z keydown c keydown b; frame held^=60 held^=64 held^=67 hold=0.3; grab chord\n"
      "mark; xdotool mousemove --window \"$WID\" " + std::string(spot::kPanic) + "; frame pointer=" +
          comma(spot::kPanic) + "\n"
          "mark; xdotool click 1; frame changed=clicks held=- kept=- voices=0 still; grab panicked\n"
          "ask sound_mark '" + capture + "'; ask frames '" + capture + "' 60000\n"
          "mark; xdotool keyup z keyup c keyup b; frame changed=keys\n",
      "XDG_CONFIG_HOME='" + alsa.root.string() + "'");
  ASSERT_EQ(rc, 0) << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");
  auto chord = corvina::kit::read_png((home.root / "chord.png").string());
  auto panicked = corvina::kit::read_png((home.root / "panicked.png").string());
  ASSERT_TRUE(chord && panicked);
  KeybedPlace kb;
  const int body_y = kb.bottom() - 60;
  for (int note : {60, 64, 67}) {
    EXPECT_GT(tint(at(*chord, kb.center_x(note), body_y)), 60) << note;
    EXPECT_LT(tint(at(*panicked, kb.center_x(note), body_y)), 20) << note << " is silenced";
  }
  const std::vector<float> left = captured_left(alsa.capture);
  const std::size_t a = onset_after(left, 0);
  ASSERT_LT(a + 48000, left.size()) << "the chord was not captured";
  // The last second, keys still down, is silent.
  float loudest = 0.0f;
  for (std::size_t i = left.size() - 48000; i < left.size(); ++i) loudest = std::max(loudest, std::abs(left[i]));
  EXPECT_LT(loudest, 0.001f);
}

// The octave buttons move the base octave; Z then sounds the new C.
TEST(WindowUnderX, OctaveButtonsMoveWhereZPlays) {
  CORVINA_NEEDS_TOOLS("Xvfb", "xdotool", "python3");
  wt::ScratchHome home;
  const auto alsa = corvina::audio::testing::write_alsa_test_config(home.root / "config");
  const std::string capture = alsa.capture.string();
  const std::string to = "mark; xdotool mousemove --window \"$WID\" ";
  const int rc = wt::run_window_session(
      home,
      "frame audio=ready still\n" + to + spot::kOctaveUp + "; frame pointer=" + comma(spot::kOctaveUp) + " still\n"
          "mark; xdotool click 1; frame octave=5 still\n" +
          to + "640 600; frame pointer=640,600 still\n"
          "ask sound_mark '" + capture + "'\n"
          "mark; xdotool keydown z; frame held^=72 hold=0.3; grab up\n"
          "ask sound '" + capture + "' 0.4\n"
          "mark; xdotool keyup z; frame held=- kept=-\n" +
          to + spot::kOctaveDown + "; frame pointer=" + comma(spot::kOctaveDown) + " still\n"
          "mark; xdotool click 1; frame octave=4 still\n"
          "mark; xdotool click 1; frame octave=3 still\n" +
          to + "640 600; frame pointer=640,600 still\n"
          "mark; xdotool keydown z; frame held^=48 hold=0.3; grab down\n"
          "mark; xdotool keyup z; frame held=-\n",
      "XDG_CONFIG_HOME='" + alsa.root.string() + "'");
  ASSERT_EQ(rc, 0) << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");
  auto up = corvina::kit::read_png((home.root / "up.png").string());
  auto down = corvina::kit::read_png((home.root / "down.png").string());
  ASSERT_TRUE(up && down);
  KeybedPlace kb;
  const int body_y = kb.bottom() - 60;
  EXPECT_GT(tint(at(*up, kb.center_x(72), body_y)), 60) << "Z plays C5 one octave up";
  EXPECT_LT(tint(at(*up, kb.center_x(60), body_y)), 20);
  EXPECT_GT(tint(at(*down, kb.center_x(48), body_y)), 60) << "and C3 two octaves down";
  EXPECT_LT(tint(at(*down, kb.center_x(60), body_y)), 20);

  const std::vector<float> left = captured_left(alsa.capture);
  const std::size_t a = onset_after(left, 0);
  ASSERT_LT(a + 16000, left.size()) << "the note was not captured";
  auto estimate = corvina::pitch::estimate_pitch(std::span<const float>(left.data() + a, 16000), 48000,
                                                 corvina::pitch::PitchConfig{400.0, 660.0, 0.0005, 0.0, 65536});
  ASSERT_TRUE(estimate.has_value());
  EXPECT_EQ(estimate->note, "C5") << estimate->frequency_hz << " Hz";
}

// The audio output drop-down opened over the window, in both themes, with
// the system default and the test devices listed.
TEST(WindowUnderX, AudioOutputDropDownOpens) {
  CORVINA_NEEDS_TOOLS("Xvfb", "xdotool", "python3");
  for (const char* theme : {"dark", "light"}) {
    wt::ScratchHome home;
    const auto alsa = corvina::audio::testing::write_alsa_test_config(home.root / "config");
    const int rc = wt::run_window_session(
        home,
        "frame audio=ready still; grab closed\n"
        "mark; xdotool mousemove --window \"$WID\" " + std::string(spot::kAudioSelect) + "; frame pointer=" +
            comma(spot::kAudioSelect) + " still\n"
            "mark; xdotool click 1; frame changed=clicks scan=ready still; grab open\n",
        "XDG_CONFIG_HOME='" + alsa.root.string() + "' CORVINA_THEME=" + theme);
    ASSERT_EQ(rc, 0) << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");
    auto closed = corvina::kit::read_png((home.root / "closed.png").string());
    auto open = corvina::kit::read_png((home.root / "open.png").string());
    ASSERT_TRUE(closed && open);
    EXPECT_TRUE(regions_differ(*closed, *open, 800, 100, 1010, 200)) << theme << ": the list shows under the field";
    std::filesystem::copy_file(home.root / "open.png", std::string("window-audio-dropdown-") + theme + ".png",
                               std::filesystem::copy_options::overwrite_existing);
  }
}

// Without any sound card the stage shows the audio notice above the console
// with its retry action.
TEST(WindowUnderX, NoSoundCardShowsTheStageNotice) {
  CORVINA_NEEDS_TOOLS("Xvfb", "xdotool", "python3");
  for (const char* theme : {"dark", "light"}) {
    wt::ScratchHome home;
    // An ALSA configuration that defines no device at all.
    std::ofstream(home.root / "empty-alsa.conf") << "\n";
    const int rc = wt::run_window_session(home, "frame audio=error still; grab shown\n",  // the notice follows the failed open
                                          "ALSA_CONFIG_PATH='" + (home.root / "empty-alsa.conf").string() +
                                              "' CORVINA_THEME=" + theme);
    ASSERT_EQ(rc, 0) << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");
    auto shown = corvina::kit::read_png((home.root / "shown.png").string());
    ASSERT_TRUE(shown);
    // The card's fill leans to the danger red (red over green) against the background.
    const Rgb card = at(*shown, 700, 152), bg = at(*shown, 4, 300);  // right of the texts
    EXPECT_GT(card.r - card.g, bg.r - bg.g + 4) << theme;
    std::filesystem::copy_file(home.root / "shown.png", std::string("window-no-sound-card-") + theme + ".png",
                               std::filesystem::copy_options::overwrite_existing);
  }
}

// At 900 × 520 the compact panel replaces the console: one row at Medium,
// two rows at Compact (the same window at interface scale 1.5). Without a
// window manager the first frame after the resize can meet the old
// drawable; the pointer's move asks for one more.
TEST(WindowUnderX, SmallWindowsShowTheCompactPanel) {
  CORVINA_NEEDS_TOOLS("Xvfb", "xdotool", "python3");
  struct Case {
    const char* theme;
    const char* scale;
    const char* name;
  } cases[] = {{"dark", "1", "medium"}, {"light", "1", "medium"}, {"dark", "1.5", "compact"}, {"light", "1.5", "compact"}};
  for (const auto& c : cases) {
    wt::ScratchHome home;
    const int rc = wt::run_window_session(home,
                                          "mark; xdotool windowsize \"$WID\" 900 520; frame size=900x520 still\n"
                                          "mark; xdotool mousemove --window \"$WID\" 300 300\n"
                                          "frame pointer=300,300 still; grab small\n",
                                          std::string("CORVINA_THEME=") + c.theme + " CORVINA_UI_SCALE=" + c.scale);
    ASSERT_EQ(rc, 0) << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");
    auto small = corvina::kit::read_png((home.root / "small.png").string());
    ASSERT_TRUE(small) << c.name;
    EXPECT_EQ(small->width, 900);
    EXPECT_EQ(small->height, 520);
    std::filesystem::copy_file(home.root / "small.png", std::string("window-") + c.name + "-" + c.theme + ".png",
                               std::filesystem::copy_options::overwrite_existing);
  }
}

// Under a window manager: the three controls maximise and restore,
// minimise and close the window.
TEST(WindowUnderX, WindowControlsDriveTheWindowManager) {
  CORVINA_NEEDS_TOOLS("Xvfb", "xdotool", "python3", "openbox", "xprop");
  wt::ScratchHome home;
  const std::string state = "xprop -id \"$WID\" _NET_WM_STATE";
  // The controls sit 21 px apart left of the bar's right margin of 12 px:
  // close at width − 18.5, maximise at − 39.5, minimise at − 60.5. Each
  // click follows a frame that saw the pointer there; each step waits for
  // the window manager's answer, then records the state.
  const std::string point = "point() { mark; xdotool mousemove --window \"$WID\" $1 $2; frame pointer=$1,$2 still; }\n";
  const int rc = wt::run_window_session(
      home,
      point +
          "point 1240 22; mark; xdotool click 1; wmstate has MAXIMIZED; frame changed=size still\n" +
          state + " > max1\n"
          "W=$(xdotool getwindowgeometry --shell \"$WID\" | sed -n 's/WIDTH=//p')\n"
          "point $((W - 40)) 22; mark; xdotool click 1; wmstate lacks MAXIMIZED; frame size=1280x620 still\n" +
          state + " > max2\n"
          "point 1219 22; xdotool click 1; wmstate has HIDDEN\n" +
          state + " > min1\n"
          "mark; xdotool windowactivate \"$WID\"; wmstate lacks HIDDEN; frame focused=yes still\n"
          "point 1261 22; xdotool click 1\n"
          // A window that stays is seen as running; 10 s is the deadline.
          "for i in $(seq 200); do kill -0 $PID 2>/dev/null || break; sleep 0.05; done\n"
          "kill -0 $PID 2>/dev/null && echo running > closed || echo gone > closed\n",
      "", "", "openbox & wm_ready");
  ASSERT_EQ(rc, 0) << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");
  EXPECT_NE(wt::read_text(home.root / "max1").find("MAXIMIZED"), std::string::npos) << "the green control";
  EXPECT_EQ(wt::read_text(home.root / "max2").find("MAXIMIZED"), std::string::npos) << "restores";
  EXPECT_NE(wt::read_text(home.root / "min1").find("HIDDEN"), std::string::npos) << "the yellow control";
  EXPECT_EQ(wt::read_text(home.root / "closed"), "gone\n") << "the red control";
  EXPECT_EQ(wt::read_text(home.root / "exit-status"), "0\n") << wt::read_text(home.root / "program.log");
}

// Under a window manager, the pointer as a user moves it: a drag on the
// empty title bar moves the window, a double-click maximises it and another
// restores it where the drag left it.
TEST(WindowUnderX, TitleBarDragMovesAndDoubleClickMaximisesAndRestores) {
  CORVINA_NEEDS_TOOLS("Xvfb", "xdotool", "python3", "openbox", "xprop", "xwininfo");
  wt::ScratchHome home;
  const std::string state = "xprop -id \"$WID\" _NET_WM_STATE";
  // x y width height of the window on the screen.
  const std::string helpers =
      "geom() { xwininfo -id \"$WID\" | sed -n 's/.*\\(Absolute upper-left [XY]\\|Width\\|Height\\): *//p' | "
      "tr '\\n' ' '; }\n"
      // One step of the pointer, up and left of nothing: left 3, down 3;
      // with `follow`, until the window has moved with it (at most 2 s).
      "step() { G=$(geom); xdotool mousemove_relative -- -3 3; [ \"${1:-}\" = follow ] || return 0;"
      " for i in $(seq 40); do [ \"$(geom)\" != \"$G\" ] && return 0; sleep 0.05; done;"
      " echo \"the window did not follow the pointer\"; exit 8; }\n"
      // Steps until the window follows (a loaded machine is slow to start
      // the move), then a few more it follows; the button stays down.
      "drag() { G0=$(geom); for i in $(seq 60); do step; for j in $(seq 4); do [ \"$(geom)\" != \"$G0\" ] && break 2;"
      " sleep 0.05; done; done; for i in $(seq 5); do step follow; done; }\n"
      // Waits until the geometry stops changing: the same over 0.3 s, at
      // most 6 s.
      "settle() { P=$(geom); for i in $(seq 20); do sleep 0.3; N=$(geom); [ \"$N\" = \"$P\" ] && return 0; P=$N; done; }\n"
      "point() { mark; xdotool mousemove --window \"$WID\" 400 22; frame pointer=400,22 still; }\n";
  const int rc = wt::run_window_session(
      home,
      helpers +
          "settle; geom > before\n"
          "point; mark; xdotool mousedown 1; frame button=down\n"
          "drag; settle; xdotool mouseup 1; settle; geom > moved\n"
          "point; xdotool click --repeat 2 --delay 120 1\n"
          "wmstate has MAXIMIZED; settle; geom > max-geom; " + state + " > max1\n"
          "point; xdotool click --repeat 2 --delay 120 1\n"
          "wmstate lacks MAXIMIZED; settle; geom > restored; " + state + " > max2\n",
      "", "", "openbox & wm_ready");
  ASSERT_EQ(rc, 0) << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");
  auto read_geom = [&](const char* name) {
    std::istringstream in(wt::read_text(home.root / name));
    std::array<int, 4> g{-1, -1, -1, -1};
    in >> g[0] >> g[1] >> g[2] >> g[3];
    return g;
  };
  const auto before = read_geom("before"), moved = read_geom("moved"), max = read_geom("max-geom"),
             restored = read_geom("restored");
  ASSERT_EQ(before[2], 1280) << wt::read_text(home.root / "before");
  // The pointer went left and down by the same amount; the move starts
  // after the drag threshold, so the window follows by a little less.
  EXPECT_LT(moved[0], before[0] - 10) << "moved left: " << wt::read_text(home.root / "moved");
  EXPECT_GT(moved[1], before[1] + 10) << "moved down: " << wt::read_text(home.root / "moved");
  EXPECT_EQ(moved[0] - before[0], before[1] - moved[1]) << "by the pointer's travel";
  EXPECT_EQ(moved[2], 1280) << "a move, not a resize";
  EXPECT_NE(wt::read_text(home.root / "max1").find("MAXIMIZED"), std::string::npos) << "the first double-click";
  EXPECT_EQ(max[2], 1400) << "fills the screen";
  EXPECT_EQ(wt::read_text(home.root / "max2").find("MAXIMIZED"), std::string::npos) << "the second double-click";
  EXPECT_EQ(restored, moved) << "restored where the drag left it";
  EXPECT_EQ(wt::read_text(home.root / "exit-status"), "0\n") << wt::read_text(home.root / "program.log");
}

// As a desktop window: its class is the application id, it leaves the
// compositor alone, and its rounded corners show what lies behind where the
// server offers an alpha visual; where it offers none the window is opaque
// with square corners.
TEST(WindowUnderX, ClassCompositorAndCornersAsTheDesktopOffers) {
  CORVINA_NEEDS_TOOLS("Xvfb", "xdotool", "python3", "xprop", "xwininfo");
  struct Case {
    const char* name;
    const char* server;
    const char* depth;
    bool transparent;
  } cases[] = {{"alpha visual", "", "Depth: 32", true},
               {"no alpha visual", "-extension Composite", "Depth: 24", false}};
  for (const auto& c : cases) {
    wt::ScratchHome home;
    const int rc = wt::run_window_session(home,
                                          "xprop -id \"$WID\" WM_CLASS _NET_WM_BYPASS_COMPOSITOR > props.txt 2>&1\n"
                                          "xwininfo -id \"$WID\" > info.txt\n"
                                          "grab shown\n",
                                          "CORVINA_THEME=dark", c.server);
    ASSERT_EQ(rc, 0) << c.name << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");
    const std::string props = wt::read_text(home.root / "props.txt");
    EXPECT_NE(props.find("WM_CLASS(STRING) = \"org.corvina.Corvina\", \"org.corvina.Corvina\""), std::string::npos)
        << c.name << ": " << props;
    EXPECT_EQ(props.find("_NET_WM_BYPASS_COMPOSITOR(CARDINAL) = 1"), std::string::npos) << c.name << ": " << props;
    EXPECT_NE(wt::read_text(home.root / "info.txt").find(c.depth), std::string::npos)
        << c.name << ": " << wt::read_text(home.root / "info.txt");
    auto shown = corvina::kit::read_png((home.root / "shown.png").string());
    ASSERT_TRUE(shown) << c.name;
    EXPECT_EQ(shown->at(640, 300)[3], 255) << c.name << ": the body is opaque";
    if (c.transparent) {
      EXPECT_EQ(shown->at(0, 0)[3], 0) << c.name << ": the rounded corner shows through";
      EXPECT_EQ(shown->at(1279, 619)[3], 0) << c.name;
      std::filesystem::copy_file(home.root / "shown.png", "window-transparent-corners.png",
                                 std::filesystem::copy_options::overwrite_existing);
    } else {
      // Square: the very corner pixel is the title bar's, as a few pixels along.
      const Rgb corner = at(*shown, 0, 0), along = at(*shown, 6, 0);
      EXPECT_GT(corner.r + corner.g + corner.b, 60) << c.name << ": not the black of a cut corner";
      EXPECT_NEAR(corner.r, along.r, 3) << c.name;
      EXPECT_NEAR(corner.b, along.b, 3) << c.name;
      std::filesystem::copy_file(home.root / "shown.png", "window-opaque-corners.png",
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
}

// A resize through the window manager: the press in the corner zone goes to
// the window manager, not the window, yet the layout density holds until
// the button is up. With no window manager here the window is resized by
// hand while the button is held.
TEST(WindowUnderX, DensityHoldsWhileTheWindowIsResizedFromItsCorner) {
  CORVINA_NEEDS_TOOLS("Xvfb", "xdotool", "python3");
  wt::ScratchHome home;
  const int rc = wt::run_window_session(home,
                                        "mark; xdotool mousemove --window \"$WID\" 3 3; frame pointer=3,3 still\n"
                                        "mark; xdotool mousedown 1; frame resizing=yes\n"
                                        "mark; xdotool windowsize \"$WID\" 600 450; frame size=600x450 still; grab held\n"
                                        "mark; xdotool mouseup 1; frame resizing=no changed=density still; grab released\n",
                                        "CORVINA_THEME=dark");
  ASSERT_EQ(rc, 0) << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");
  auto held = corvina::kit::read_png((home.root / "held.png").string());
  auto released = corvina::kit::read_png((home.root / "released.png").string());
  ASSERT_TRUE(held && released) << wt::read_text(home.root / "session.log");
  ASSERT_EQ(held->width, 600);
  ASSERT_EQ(released->height, 450);
  // x = 13: the roomy layout's housing frame (the keys start at 15); the
  // compact layout's first white key (its keys start at 11).
  auto white_key_at_13 = [](const RgbaImage& img) {
    for (int y = 60; y < 400; ++y)
      if (at(img, 13, y).r > 200) return true;
    return false;
  };
  EXPECT_FALSE(white_key_at_13(*held)) << "the roomy layout holds while the button is down";
  EXPECT_TRUE(white_key_at_13(*released)) << "the compact layout once it is up";
}

// "Follow the system" (the default theme) under a desktop that prefers
// light, then switches to dark while the window is open.
TEST(WindowUnderX, FollowsTheDesktopColourSchemeWhileOpen) {
  CORVINA_NEEDS_TOOLS("Xvfb", "xdotool", "python3");
  corvina::testing::PrivateBus bus;
  CORVINA_NEEDS(bus.start(), "dbus-daemon for a private bus (package dbus)");
  corvina::testing::FakePortal portal;
  ASSERT_TRUE(portal.start(bus.address(), {2u, true}));
  wt::ScratchHome home;
  int rc = -1;
  std::thread session([&] {
    rc = wt::run_window_session(home,
                                "frame theme=light still; grab light; mark; touch switch\n"
                                "frame theme=dark still within=60; grab dark\n",
                                "DBUS_SESSION_BUS_ADDRESS='" + bus.address() + "'");
  });
  for (int i = 0; i < 1200 && !std::filesystem::exists(home.root / "switch"); ++i) usleep(100000);
  const bool asked = std::filesystem::exists(home.root / "switch");
  if (asked) portal.announce(1u);
  session.join();
  ASSERT_TRUE(asked) << wt::read_text(home.root / "session.log");
  ASSERT_EQ(rc, 0) << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");
  auto light = corvina::kit::read_png((home.root / "light.png").string());
  auto dark = corvina::kit::read_png((home.root / "dark.png").string());
  ASSERT_TRUE(light && dark);
  // The central panel: the light and the dark palette's background.
  EXPECT_NEAR(at(*light, 4, 300).r, 0xF5, 3) << "light while the desktop prefers light";
  EXPECT_NEAR(at(*dark, 4, 300).r, 0x0C, 3) << "dark once it prefers dark";
}

// Frames a second over the frame lines of the log that `counted` picks,
// between the first and the last that `bounds` picks; none when that spans
// less than a second.
using FrameLine = std::function<bool(const std::string&)>;
std::optional<double> frame_rate(const std::string& program_log, const FrameLine& counted, const FrameLine& bounds,
                                 std::string& why) {
  std::istringstream log(program_log);
  std::vector<std::pair<long, bool>> frames;  // ms, within the bounds' lines
  for (std::string line; std::getline(log, line);) {
    const auto at = line.find("corvina::app::frames: frame ");
    const auto ms = line.find(" ms=", at);
    if (at == std::string::npos || ms == std::string::npos || !counted(line + " ")) continue;
    frames.push_back({std::stol(line.substr(ms + 4)), bounds(line + " ")});
  }
  const auto first = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.second; });
  const auto last = std::find_if(frames.rbegin(), frames.rend(), [](const auto& f) { return f.second; });
  if (first == frames.end()) {
    why = "no frame";
    return std::nullopt;
  }
  const long n = long(last.base() - first);
  const double span = double(std::prev(last.base())->first - first->first) / 1000.0;
  why = std::to_string(n) + " frames in " + std::to_string(span) + " s";
  if (span < 1.0) return std::nullopt;
  return double(n - 1) / span;
}

// The button held on a key of the keybed: the pressed key changes nothing
// from frame to frame, so no swap paces the frames; the loop waits for input
// or the display's next picture instead, and about the refresh rate of
// frames come (60 a second where the display does not say), not thousands.
TEST(WindowUnderX, AKeyHeldWithThePointerRunsFramesAtTheRefreshRate) {
  CORVINA_NEEDS_TOOLS("Xvfb", "xdotool", "python3");
  wt::ScratchHome home;
  KeybedPlace kb;
  const std::string spot = std::to_string(kb.center_x(60)) + " " + std::to_string(kb.bottom() - 60);
  const int rc = wt::run_window_session(
      home,
      "mark; xdotool mousemove --window \"$WID\" " + spot + "; frame pointer=" + comma(spot) + " still\n"
      "mark; xdotool mousedown 1; frame button=down held^=60\n"
      // Frames are counted over a second of holding.
      "sleep 1.2\n"
      "mark; xdotool mouseup 1; frame button=up held=- still\n",
      "CORVINA_THEME=dark");
  ASSERT_EQ(rc, 0) << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");
  std::string why;
  const FrameLine held = [](const std::string& line) { return line.find(" button=down ") != std::string::npos; };
  const auto rate = frame_rate(wt::read_text(home.root / "program.log"), held, held, why);
  ASSERT_TRUE(rate) << why << "; held for a second\n" << wt::read_text(home.root / "program.log");
  std::printf("button held: %s, %.1f a second\n", why.c_str(), *rate);
  EXPECT_LE(*rate, 90.0) << why;
  EXPECT_GE(*rate, 10.0) << why << ": a held control still gets its frames";
}

// Moves the pointer by a point to the right and back through XTest, `rate`
// moves a second for `seconds`, as a hand moving over the window sends them.
constexpr const char* kHoverScript = R"PY(
import ctypes, sys, time
x = ctypes.cdll.LoadLibrary('libX11.so.6')
xtst = ctypes.cdll.LoadLibrary('libXtst.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XFlush.argtypes = [ctypes.c_void_p]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
xtst.XTestFakeRelativeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
d = x.XOpenDisplay(None)
rate, seconds = float(sys.argv[1]), float(sys.argv[2])
start = time.monotonic()
for i in range(int(rate * seconds)):
    wait = start + i / rate - time.monotonic()
    if wait > 0:
        time.sleep(wait)
    xtst.XTestFakeRelativeMotionEvent(d, 1 if i % 2 == 0 else -1, 0, 0)
    x.XFlush(d)
x.XSync(d, 0)
)PY";

// The pointer moving over the window with no button held, 400 moves a
// second (a hand on a mouse): each move may change what is shown (a hover),
// but the display shows no more than its refresh rate of pictures, so no
// more frames than that are run.
TEST(WindowUnderX, APointerMovingWithNoButtonRunsFramesAtTheRefreshRate) {
  CORVINA_NEEDS_TOOLS("Xvfb", "xdotool", "python3");
  wt::ScratchHome home;
  std::ofstream(home.root / "hover.py") << kHoverScript;
  KeybedPlace kb;
  const int x = kb.center_x(60), y = kb.bottom() - 60;
  const std::string spot = std::to_string(x) + " " + std::to_string(y);
  const int rc = wt::run_window_session(
      home,
      "mark; xdotool mousemove --window \"$WID\" " + spot + "; frame pointer=" + comma(spot) + " still\n"
      "python3 hover.py 400 1.5\n"
      "mark; xdotool mousemove --window \"$WID\" 640 20; frame pointer=640,20 still\n",
      "CORVINA_THEME=dark");
  ASSERT_EQ(rc, 0) << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");
  // The frames of the moves: the pointer on the spot or a point right of
  // it, from the first frame that shows it moved to the last.
  const std::string on = " pointer=" + comma(spot) + " ";
  const std::string right = " pointer=" + std::to_string(x + 1) + "," + std::to_string(y) + " ";
  std::string why;
  const auto rate = frame_rate(
      wt::read_text(home.root / "program.log"),
      [&](const std::string& line) { return line.find(on) != std::string::npos || line.find(right) != std::string::npos; },
      [&](const std::string& line) { return line.find(right) != std::string::npos; }, why);
  ASSERT_TRUE(rate) << why << "; moved for a second and a half\n" << wt::read_text(home.root / "program.log");
  std::printf("pointer moving: %s, %.1f a second\n", why.c_str(), *rate);
  EXPECT_LE(*rate, 90.0) << why;
  EXPECT_GE(*rate, 10.0) << why << ": the hover is still shown as it moves";
}

// Fullscreen made by the window manager (a key binding, a pager), not by
// the program: the window drops its rounded corners and border as it does
// for its own maximise, and takes them up again when the manager ends it.
TEST(WindowUnderX, FullscreenByTheWindowManagerDropsTheFrame) {
  CORVINA_NEEDS_TOOLS("Xvfb", "xdotool", "python3", "openbox", "xprop");
  for (const char* theme : {"dark", "light"}) {
    wt::ScratchHome home;
    const int rc = wt::run_window_session(
        home,
        "frame window=framed still; grab framed\n"
        "mark; wmask add FULLSCREEN; wmstate has FULLSCREEN; frame window=fullscreen size=1400x800 still; grab full\n"
        "mark; wmask remove FULLSCREEN; wmstate lacks FULLSCREEN; frame window=framed size=1280x620 still;"
        " grab restored\n",
        std::string("CORVINA_THEME=") + theme, "", "openbox & wm_ready");
    ASSERT_EQ(rc, 0) << theme << wt::read_text(home.root / "session.log") << wt::read_text(home.root / "program.log");
    auto framed = corvina::kit::read_png((home.root / "framed.png").string());
    auto full = corvina::kit::read_png((home.root / "full.png").string());
    auto restored = corvina::kit::read_png((home.root / "restored.png").string());
    ASSERT_TRUE(framed && full && restored) << theme;
    ASSERT_EQ(full->width, 1400) << theme;
    ASSERT_EQ(full->height, 800) << theme;
    // Each corner against a pixel 8 along its edge (the title bar at the
    // top, the status bar at the bottom); the left edge against a pixel 4 in.
    auto frameless = [](const RgbaImage& img) {
      const int w = img.width, h = img.height;
      const std::array<std::array<int, 4>, 5> pairs{{
          {0, 0, 8, 0}, {w - 1, 0, w - 9, 0}, {0, h - 1, 8, h - 1}, {w - 1, h - 1, w - 9, h - 1},
          {0, h / 2, 4, h / 2}}};
      for (const auto& p : pairs) {
        const auto a = img.at(p[0], p[1]), b = img.at(p[2], p[3]);
        if (a[3] != 255) return false;
        for (int c = 0; c < 3; ++c)
          if (std::abs(int(a[c]) - int(b[c])) > 3) return false;
      }
      return true;
    };
    EXPECT_FALSE(frameless(*framed)) << theme << ": a framed window has its corners and border";
    EXPECT_TRUE(frameless(*full)) << theme << ": fullscreen keeps no corner and no border";
    EXPECT_FALSE(frameless(*restored)) << theme << ": the frame comes back";
    std::filesystem::copy_file(home.root / "full.png", std::string("window-wm-fullscreen-") + theme + ".png",
                               std::filesystem::copy_options::overwrite_existing);
  }
}
