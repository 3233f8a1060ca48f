// The compact panel's slider: jumps under the pointer, fine Shift drags,
// default on double-click, keyboard steps.
#include <gtest/gtest.h>

#include "ui/compact_panel.hpp"
#include "ui_frame_support.hpp"

using namespace corvina;

namespace {

struct SliderRig {
  ui::Palette palette = ui::Palette::dark();
  float value;
  float min, max, def;
  int changes = 0;
  ui_testing::Frames frames{{100, 40}, [this](kit::Ui& root) {
                              if (ui::compact_slider::show(root, {min, max, def, &value, true, &palette}).changed())
                                ++changes;
                            }};
  SliderRig(float v, float lo, float hi, float d) : value(v), min(lo), max(hi), def(d) { frames.run(); }
  // The slider sits at (0, 0)–(68, 22): its track runs from x 5 to 63.
  void key(kit::Key k, bool shift = false) {
    frames.run({kit::Event::key_press(k, 0, {false, false, shift})});
  }
};

}  // namespace

TEST(CompactSlider, ClickJumpsUnderThePointer) {
  struct Case {
    float x, want;
  } cases[] = {{5, 0.05f}, {63, 1.0f}, {4, 0.05f}, {34, 0.05f + 0.5f * 0.95f}};
  for (const auto& c : cases) {
    SliderRig r(0.5f, 0.05f, 1.0f, 0.78f);
    r.frames.click({c.x, 11});
    EXPECT_NEAR(r.value, c.want, 1e-4f) << c.x;
  }
}

TEST(CompactSlider, ShiftDragIsFine) {
  SliderRig r(0.5f, 0.0f, 1.25f, 0.72f);
  const kit::Modifiers shift{false, false, true};
  r.frames.modifiers = shift;
  r.frames.run({kit::Event::pointer_moved({20, 11})});
  r.frames.run({kit::Event::pointer_button({20, 11}, kit::PointerButton::Primary, true, shift)});
  for (int i = 1; i <= 58; ++i) r.frames.run({kit::Event::pointer_moved({20.0f + float(i), 11})});
  r.frames.run({kit::Event::pointer_button({78, 11}, kit::PointerButton::Primary, false, shift)});
  // The first few points go to the drag threshold; the rest move by 0.15 × span per track width.
  EXPECT_NEAR(r.value - 0.5f, 0.1875f, 0.02f);
  EXPECT_LT(r.value - 0.5f, 0.1875f + 1e-4f);
}

TEST(CompactSlider, DoubleClickRestoresTheDefault) {
  SliderRig r(0.78f, 0.05f, 1.0f, 0.78f);
  // The first click jumps under the pointer; the second makes a double-click.
  r.frames.click({40, 11});
  r.frames.click({40, 11});
  EXPECT_FLOAT_EQ(r.value, 0.78f);
}

TEST(CompactSlider, KeyboardStepsWhileFocused) {
  SliderRig r(0.5f, 0.0f, 1.25f, 0.72f);
  r.frames.click({5 + 58 * 0.4f, 11});  // 0.5 on this range, and focus
  ASSERT_NEAR(r.value, 0.5f, 1e-4f);
  r.key(kit::Key::ArrowRight, true);
  EXPECT_NEAR(r.value, 0.5125f, 1e-4f);
  r.key(kit::Key::ArrowRight);
  EXPECT_NEAR(r.value, 0.575f, 1e-4f);
  r.key(kit::Key::ArrowLeft);
  EXPECT_NEAR(r.value, 0.5125f, 1e-4f);
}

TEST(CompactPanel, ValuesRightAlignedInThree) {
  EXPECT_EQ(ui::compact_panel::padded3(99), " 99");
  EXPECT_EQ(ui::compact_panel::padded3(125), "125");
  EXPECT_EQ(ui::compact_panel::padded3(5), "  5");
}
