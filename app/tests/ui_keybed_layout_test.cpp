// The keybed's geometry, hit test, velocity and pointer state machine.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "ui/keybed_layout.hpp"

namespace kb = corvina::ui::keybed;

namespace {

// Checks the on-screen piano without drawing it: the place and size of its keys, the hit test,
// strike velocity, note names, and how a held pointer becomes note events. The geometry tests
// build a layout from a width and a height and query it. The pointer tests first settle when a
// press counts as captured, then feed positions step by step through one key state and compare the
// packed words that come out. The last test follows such words into the commands sent to the app.
struct Word {
  bool off;
  int note;
  float velocity;
  friend bool operator==(const Word&, const Word&) = default;
};

// Bit 0 marks a release, bits 8 to 15 hold the note and the upper 32 bits are the velocity's float
// pattern. A strike of note 60 at 0.5 is 0x3F00000000003C00: 0x3C is 60 and 0x3F000000 is 0.5f.
std::vector<Word> decode(const std::vector<std::uint64_t>& words) {
  std::vector<Word> out;
  for (auto w : words) {
    out.push_back({bool(w & 1), int((w >> 8) & 0xFF), std::bit_cast<float>(std::uint32_t(w >> 32))});
  }
  return out;
}

// Keys are stored from note 21 up, so note 61 is at index 40. Pass only 21 to 108; the result
// refers into the layout, which must outlive it.
const kb::KeyRect& key(const kb::KeybedLayout& l, int note) { return l.keys[std::size_t(note - 21)]; }

}  // namespace

TEST(KeybedLayout, SizesFollowTheMinimumsAndNonFiniteInput) {
  struct Case {
    float w, h, want_w, want_h;
  } cases[] = {
      {600, 240, 1040, 240},
      {1248, 80, 1248, 96},
      {std::numeric_limits<float>::quiet_NaN(), 200, 1040, 200},
      {2000, std::numeric_limits<float>::infinity(), 2000, 96},
  };
  // The least size is 1040 by 96, and a NaN or infinite side falls back to that minimum. 1040 over
  // 52 white keys gives 20 each.
  for (const auto& c : cases) {
    auto l = kb::layout(c.w, c.h);
    EXPECT_FLOAT_EQ(l.width, c.want_w) << c.w;
    EXPECT_FLOAT_EQ(l.height, c.want_h) << c.h;
    EXPECT_FLOAT_EQ(l.white_width, c.want_w / 52);
    EXPECT_FLOAT_EQ(l.black_width, 0.62f * l.white_width);
    EXPECT_FLOAT_EQ(l.black_height, 0.62f * l.height);
  }
  EXPECT_FLOAT_EQ(kb::layout(600, 240).white_width, 20.0f);
}

TEST(KeybedLayout, WhiteKeysTileAndBlackKeysStraddleTheirBoundary) {
  auto l = kb::layout(1040, 200);
  int whites = 0;
  for (const auto& k : l.keys) {
    if (k.black) {
      EXPECT_FLOAT_EQ(k.height, 124.0f);
    } else {
      // whites counts the white keys passed so far, so this holds only if they follow one another
      // without gap or overlap.
      EXPECT_FLOAT_EQ(k.x, whites * 20.0f) << int(k.note);
      EXPECT_FLOAT_EQ(k.height, 200.0f);
      ++whites;
    }
  }
  EXPECT_EQ(whites, 52);
  EXPECT_EQ(key(l, 21).note, 21);
  EXPECT_EQ(key(l, 108).note, 108);
  // A#0 sits on the boundary between A0 and B0.
  EXPECT_FLOAT_EQ(key(l, 22).x, 20.0f - 0.62f * 20.0f / 2);
  EXPECT_TRUE(key(l, 61).black);
  EXPECT_FALSE(key(l, 60).black);
}

TEST(KeybedLayout, HitTestPrefersBlackKeysWhereTheyOverlap) {
  auto l = kb::layout(1040, 200);
  // C4 spans 460 to 480. A black key is 12.4 wide and centred on the boundary, so C#4 starts at
  // 480 - 6.2 = 473.8 and x is 474.8, within both keys.
  const auto& cs4 = key(l, 61);
  const float x = cs4.x + 1.0f;  // inside C#4 and over the right end of C4
  struct Case {
    float dx, dy;
    std::optional<int> want;
  } cases[] = {
      {x, 10.0f, 61},
      {x, 124.0f, 61},                        // exactly at the black height
      {x, 130.0f, 60},                        // below the black keys: the white key
      {key(l, 60).x + 2.0f, 199.0f, 60},
      {-0.5f, 10.0f, std::nullopt},           // left of the keybed
      {1040.5f, 10.0f, std::nullopt},         // right of it
      {100.0f, -1.0f, std::nullopt},
      {100.0f, 200.5f, std::nullopt},
      {100.0f, std::numeric_limits<float>::quiet_NaN(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto hit = kb::hit_test(l, c.dx, c.dy);
    if (c.want) {
      ASSERT_TRUE(hit) << c.dx << "," << c.dy;
      EXPECT_EQ(*hit, *c.want) << c.dx << "," << c.dy;
    } else {
      EXPECT_FALSE(hit) << c.dx << "," << c.dy;
    }
  }
}

TEST(KeybedLayout, VelocityGrowsTowardsTheBottomOfTheKey) {
  // The values follow 0.35 + 0.65 * dy / height: halfway down gives 0.675. Results are held to
  // 0.05 and 1.0, so -100, which would give 0.025, comes out as 0.05.
  struct Case {
    float dy, want;
  } cases[] = {{0, 0.35f}, {100, 0.675f}, {200, 1.0f}, {400, 1.0f}, {-100, 0.05f}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(kb::velocity_at(c.dy, 200), c.want) << c.dy;
}

TEST(KeybedLayout, NoteLabelsAreA0AndTheCs) {
  std::vector<std::string> labelled;
  for (int n = 21; n <= 108; ++n) {
    if (kb::has_note_label(std::uint8_t(n))) labelled.push_back(kb::note_name(std::uint8_t(n)));
  }
  EXPECT_EQ(labelled, (std::vector<std::string>{"A0", "C1", "C2", "C3", "C4", "C5", "C6", "C7", "C8"}));
  EXPECT_EQ(kb::note_name(61), "C#4");
  EXPECT_EQ(kb::note_name(108), "C8");
}

TEST(KeybedPointer, CaptureNeedsAPressThatStartedOnTheKeybed) {
  kb::CaptureInput press{.primary_down = true, .press_started_here = true, .primary_pressed = true};
  EXPECT_TRUE(kb::next_capture(false, press));
  kb::CaptureInput held = press;
  held.primary_pressed = false;
  EXPECT_TRUE(kb::next_capture(true, held));
  // A press elsewhere dragged onto the keys never captures.
  kb::CaptureInput dragged_in = held;
  dragged_in.press_started_here = false;
  EXPECT_FALSE(kb::next_capture(false, dragged_in));
  EXPECT_FALSE(kb::next_capture(false, held));  // not captured before, no fresh press

  // Each case spoils one flag of an input that kept its capture above, so that flag alone explains
  // the loss.
  struct Case {
    const char* name;
    void (*spoil)(kb::CaptureInput&);
  } losses[] = {
      {"released", [](kb::CaptureInput& i) { i.primary_down = false; }},
      {"window unfocused", [](kb::CaptureInput& i) { i.window_focused = false; }},
      {"pointer gone", [](kb::CaptureInput& i) { i.pointer_gone = true; }},
      {"escape", [](kb::CaptureInput& i) { i.escape_pressed = true; }},
      {"disabled", [](kb::CaptureInput& i) { i.enabled = false; }},
  };
  for (const auto& c : losses) {
    kb::CaptureInput in = held;
    c.spoil(in);
    EXPECT_FALSE(kb::next_capture(true, in)) << c.name;
  }
}

TEST(KeybedPointer, SlidesReStrikesAndReleases) {
  auto l = kb::layout(1040, 200);
  // The steps on these keys use heights of 150 and 180, below the black keys' 124, so the white
  // keys are hit.
  const float c4 = key(l, 60).x + 3.0f, d4 = key(l, 62).x + 8.0f;
  // Carried from step to step, so the steps depend on their order. On a slide the old key's
  // release must come before the new key's strike.
  kb::PointerKeyState st;
  std::vector<std::uint64_t> words;
  struct Step {
    bool captured;
    std::optional<float> dx, dy;
    std::vector<Word> want;
  } steps[] = {
      {true, c4, 180.0f, {{false, 60, kb::velocity_at(180, 200)}}},
      {true, c4, 150.0f, {}},  // same key: nothing
      {true, d4, 150.0f, {{true, 60, 0.0f}, {false, 62, kb::velocity_at(150, 200)}}},
      {true, c4, 150.0f, {{true, 62, 0.0f}, {false, 60, kb::velocity_at(150, 200)}}},  // back: re-strike
      {true, 2000.0f, 150.0f, {{true, 60, 0.0f}}},   // out of the keybed
      {true, c4, 150.0f, {{false, 60, kb::velocity_at(150, 200)}}},  // back in, still held
      {true, std::nullopt, std::nullopt, {{true, 60, 0.0f}}},  // position unknown
      {false, c4, 150.0f, {}},  // not captured: nothing plays
  };
  int i = 0;
  for (const auto& s : steps) {
    // Emptied so that a step is compared with its own words only.
    words.clear();
    kb::track_pointer(st, l, s.captured, s.dx, s.dy, 200.0f, words);
    EXPECT_EQ(decode(words), s.want) << "step " << i;
    ++i;
  }
  EXPECT_FALSE(st.playing);
}

TEST(KeybedPointer, WordsBecomeKeybedPointerCommands) {
  // The 0.9 given with the release does not survive: the NoteOff command carries velocity 0.
  auto cmds = kb::pointer_commands({kb::pointer_word(false, 60, 0.5f), kb::pointer_word(true, 60, 0.9f)});
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].kind, corvina::app::CommandKind::NoteOn);
  EXPECT_EQ(cmds[0].note, 60);
  EXPECT_FLOAT_EQ(cmds[0].velocity, 0.5f);
  EXPECT_EQ(cmds[1].kind, corvina::app::CommandKind::NoteOff);
  EXPECT_FLOAT_EQ(cmds[1].velocity, 0.0f);
  for (const auto& c : cmds) {
    EXPECT_EQ(c.source.tag, corvina::app::CommandSource::Tag::OnScreen);
    EXPECT_EQ(c.source.control, 0u);
  }
}
