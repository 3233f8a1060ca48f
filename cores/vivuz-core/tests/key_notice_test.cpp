// Keys as a screen reader hears them before the window acts on them: what
// the notice says of a key, and which events the frame still gets once the
// reader has answered.
#include <gtest/gtest.h>

#include <SDL.h>

#include <optional>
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

// Which keys a reader is told of, asked about, or hears nothing of, and
// which reach the frame, with Z and T the keys the frame plays (the notes of
// the focused keybed) and the reader consuming what it is asked about as
// the row says.
TEST(KeyGate, NotesPlayAtOnceAndOnlyTheOtherKeysWaitForTheReader) {
  using N = KeyGate::Notice;
  constexpr std::uint32_t kZ = SDL_SCANCODE_Z, kT = SDL_SCANCODE_T, kX = SDL_SCANCODE_X, kIns = SDL_SCANCODE_INSERT;
  struct Step {
    std::uint32_t scancode;
    std::int32_t keysym;
    bool pressed;
    bool repeat = false;
    std::uint16_t mods = 0;
    std::optional<N> notice = std::nullopt;  // none: a key SDL made up, with no notice
    bool consumed = false;                   // the verdict, when asked
    bool passes = true;
    bool plays_nothing = false;              // the frame stops playing the keys before this step
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a note: told, and its release", {{kZ, 'z', true, false, 0, N::Told}, {kZ, 'z', false, false, 0, N::Told}}},
      {"its auto-repeats are heard by nobody",
       {{kZ, 'z', true, false, 0, N::Told}, {kZ, 'z', true, true, 0, N::Unheard}, {kZ, 'z', true, true, 0, N::Unheard},
        {kZ, 'z', false, false, 0, N::Told}}},
      {"Caps Lock and Num Lock on are no modifiers held",
       {{kZ, 'Z', true, false, LockMask | Mod2Mask, N::Told}}},
      {"with Shift held a note waits for the reader", {{kZ, 'Z', true, false, ShiftMask, N::Asked}}},
      {"so with Control, which the reader may take",
       {{kZ, 'z', true, false, ControlMask, N::Asked, true, false}, {kZ, 'z', false, false, 0, N::Asked, false, false}}},
      {"a key that plays nothing waits", {{kX, 'x', true, false, 0, N::Asked}, {kX, 'x', false, false, 0, N::Asked}}},
      {"the reader's modifier held: a note waits, and the reader takes its command (Insert+T)",
       {{kIns, XK_Insert, true, false, 0, N::Asked, true, false},
        {kT, 't', true, false, 0, N::Asked, true, false},
        {kT, 't', true, true, 0, N::Unheard, false, false},
        {kT, 't', false, false, 0, N::Asked, true, false},
        {kIns, XK_Insert, false, false, 0, N::Asked, true, false},
        {kZ, 'z', true, false, 0, N::Told}}},
      {"the laptop layout's Caps Lock too",
       {{SDL_SCANCODE_CAPSLOCK, XK_Caps_Lock, true, false, 0, N::Asked, true, false},
        {kZ, 'z', true, false, 0, N::Asked}}},
      {"the reader's modifier let go unheard (the focus went): notes are told again",
       {{kIns, XK_Insert, true, false, 0, N::Asked, true, false},
        {kIns, XK_Insert, false, false, 0, std::nullopt, false, false},
        {kZ, 'z', true, false, 0, N::Told}}},
      {"a note told, then the focus leaves the keybed: its repeats and release go as its press did",
       {{kZ, 'z', true, false, 0, N::Told}, {kZ, 'z', true, true, 0, N::Unheard, false, true, true},
        {kZ, 'z', false, false, 0, N::Told}, {kZ, 'z', true, false, 0, N::Asked}}},
  };
  for (const auto& c : cases) {
    KeyGate gate;
    gate.set_played({kZ, kT});
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      if (s.plays_nothing) gate.set_played({});
      std::optional<bool> consumed = false;
      if (s.notice) {
        const KeyNotice n{s.pressed, s.keysym, 0, s.mods, 0, "", false};
        const N got = gate.notice_for(s.scancode, s.pressed, s.repeat, n);
        EXPECT_EQ(int(got), int(*s.notice)) << c.name << ", step " << i;
        if (got == N::Unheard) consumed.reset();
        if (got == N::Asked) consumed = s.consumed;
      }
      EXPECT_EQ(gate.pass(s.scancode, s.pressed, consumed), s.passes) << c.name << ", step " << i;
    }
  }
}

}  // namespace
}  // namespace corvina::kit
