// Keys as a screen reader hears them before the window acts on them: what
// the notice says of a key, and which events the frame still gets once the
// reader has answered.
#include <gtest/gtest.h>

#include <SDL.h>

#include <string>
#include <vector>

#include "shell/key_notice.hpp"
// After the kit's headers: X's macros (None) would clash with their names.
#include <X11/X.h>
#include <X11/keysym.h>

namespace corvina::kit {
namespace {

TEST(KeyNotice, ATypedKeyIsItsTextAndAnyOtherKeyItsName) {
  const struct {
    std::uint32_t keysym;
    const char* text;
    bool is_text;
  } cases[] = {
      {'z', "z", true},
      {'Z', "Z", true},
      {0xe9, "é", true},              // Latin-1: the keysym is the code point
      {0x100044f, "я", true},         // beyond Latin-1: the code point above 0x1000000
      {' ', "space", false},          // white space goes by name, as the toolkits send it
      {0xa0, "nobreakspace", false},
      {XK_Return, "Return", false},
      {XK_KP_Enter, "KP_Enter", false},  // a reader's "where am I"
      {XK_Insert, "Insert", false},      // a reader's own modifier
      {XK_Page_Up, "Page_Up", false},    // not X's own name, Prior: readers know Page_Up
      {XK_KP_Page_Down, "KP_Page_Down", false},
      {XK_Home, "Home", false},
      {XK_Tab, "Tab", false},
      {0, "", false},
  };
  for (const auto& c : cases) {
    const KeyText t = key_text(c.keysym);
    EXPECT_EQ(t.text, c.text) << std::hex << c.keysym;
    EXPECT_EQ(t.is_text, c.is_text) << std::hex << c.keysym;
  }
}

TEST(KeyNotice, TheXEventGivesCodeModifiersAndStampAndSdlAloneNoCode) {
  // Shift with button 1 held, in keyboard group 2: only the keyboard's
  // eight modifiers are a key's.
  const KeyNotice x = key_notice(X11Key{true, 52, ShiftMask | Button1Mask | (1u << 13), 123456, 'Z'});
  EXPECT_TRUE(x.pressed);
  EXPECT_EQ(x.keysym, 'Z');
  EXPECT_EQ(x.keycode, 52);
  EXPECT_EQ(x.modifiers, ShiftMask);
  EXPECT_EQ(x.time_ms, 123456);
  EXPECT_EQ(x.text, "Z");
  EXPECT_TRUE(x.is_text);

  const struct {
    SDL_Keycode key;
    std::uint16_t mods;
    std::int32_t keysym;
    std::uint16_t x_mods;
    const char* text;
  } cases[] = {
      {SDLK_z, KMOD_LSHIFT, 'z', ShiftMask, "z"},
      {SDLK_KP_ENTER, KMOD_NONE, XK_KP_Enter, 0, "KP_Enter"},
      {SDLK_INSERT, KMOD_RCTRL | KMOD_LALT, XK_Insert, ControlMask | Mod1Mask, "Insert"},
      {SDLK_PAGEDOWN, KMOD_NUM, XK_Page_Down, Mod2Mask, "Page_Down"},
      {SDLK_F5, KMOD_LGUI, XK_F5, Mod4Mask, "F5"},
      {SDLK_SPACE, KMOD_CAPS, ' ', LockMask, "space"},
      {0x44f, KMOD_NONE, 0x100044f, 0, "я"},
  };
  for (const auto& c : cases) {
    const KeyNotice n = key_notice_from_sdl(c.key, c.mods, false, 77);
    EXPECT_FALSE(n.pressed);
    EXPECT_EQ(n.keysym, c.keysym) << c.text;
    EXPECT_EQ(n.modifiers, c.x_mods) << c.text;
    EXPECT_EQ(n.text, c.text);
    EXPECT_EQ(n.keycode, 0) << "SDL alone knows no hardware code";
    EXPECT_EQ(n.time_ms, 77);
  }
}

// Sequences of one key's events with the reader's verdicts, and which of
// them reach the frame.
TEST(KeyGate, TheFrameSeesNothingTheReaderTookAndEveryReleaseOfWhatItSaw) {
  struct Step {
    bool pressed, consumed, passes;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"played", {{true, false, true}, {false, false, true}}},
      {"a reader's command", {{true, true, false}, {false, true, false}}},
      {"taken, let go unheard", {{true, true, false}, {false, false, false}}},
      {"the release of what the frame holds, taken", {{true, false, true}, {false, true, true}}},
      {"a release never pressed here", {{false, false, true}}},
      {"a release never pressed here, taken", {{false, true, false}}},
      {"a repeat taken while held", {{true, false, true}, {true, true, false}, {false, true, true}}},
      {"a repeat let through after a taken press", {{true, true, false}, {true, false, true}, {false, false, true}}},
      {"pressed again after a taken one", {{true, true, false}, {false, false, false}, {true, false, true},
                                           {false, false, true}}},
  };
  for (const auto& c : cases) {
    KeyGate gate;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(gate.pass(SDL_SCANCODE_Z, s.pressed, s.consumed), s.passes) << c.name << ", step " << i;
    }
    // Another key is its own.
    EXPECT_TRUE(gate.pass(SDL_SCANCODE_X, true, false)) << c.name;
  }
}

}  // namespace
}  // namespace corvina::kit
