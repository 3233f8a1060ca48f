// The title bar headless: window controls, the bar's double-click, the
// overlay buttons and the theme button.
#include <gtest/gtest.h>

#include "ui/chrome/bar.hpp"
#include "ui_frame_support.hpp"

using namespace corvina;
using K = kit::ViewportCommand::Kind;

namespace {

// Draws the title bar without a window, feeds it pointer input and looks at what comes out.
// Results leave by three ways: window commands in the output of a frame, a changed overlay in the
// draft, and entries in the action list. Bar holds the state the title bar reads and writes, and
// its callback reads that state afresh on each frame. A test that changes the palette or the
// maximized flag must therefore run a frame before it looks up a label, since labels are found in
// what was last drawn.
struct Bar {
  ui::Palette palette = ui::Palette::dark();
  bool maximized = false;
  ui::UiDraft draft;
  std::vector<ui::UiAction> actions;
  // Captures this, so a Bar must stay where it was built: a copy would go on drawing from the
  // first one's members.
  ui_testing::Frames frames{{1280, 44}, [this](kit::Ui& root) {
                              kit::Ui bar = root.child_ui({{14, 9}, {1268, 35}}, kit::Layout::left_to_right(),
                                                          kit::Id::make("bar"));
                              // Locale index 1 is English, which is why the tests look controls up
                              // by English labels.
                              ui::title_bar::show(bar, maximized, palette, ui::ui_texts_for(1), std::nullopt, draft,
                                                  actions);
                            }};
  // Draws once, so that at() can find labels before a test has sent any input.
  Bar() { frames.run(); }
  kit::Pos2 at(std::string_view label) {
    auto r = frames.find(label);
    EXPECT_TRUE(r) << label;
    // A missing label has already failed the test above; the origin is returned so that the empty
    // result is not dereferenced.
    return r ? r->center() : kit::Pos2{};
  }
};

std::vector<K> kinds(const std::vector<kit::ViewportCommand>& cmds) {
  std::vector<K> k;
  for (const auto& c : cmds) k.push_back(c.kind);
  return k;
}

}  // namespace

TEST(TitleBar, WindowControlsSendTheirViewportCommands) {
  struct Case {
    const char* label;
    bool maximized;
    K want;
  } cases[] = {
      {"Close", false, K::Close},
      {"Minimize", false, K::Minimize},
      {"Maximize", false, K::Maximize},
      {"Restore", true, K::Restore},
  };
  for (const auto& c : cases) {
    Bar b;
    b.maximized = c.maximized;
    // The constructor drew with maximized false, so "Restore" can be found only after this further
    // frame.
    b.frames.run();
    // Comparing whole lists also rules out a second command from the same click.
    EXPECT_EQ(kinds(b.frames.click(b.at(c.label))), std::vector{c.want}) << c.label;
  }
}

TEST(TitleBar, ControlsSitRightToLeftCloseOutermost) {
  Bar b;
  const float close = b.at("Close").x, max = b.at("Maximize").x, min = b.at("Minimize").x;
  // Centres lie 21 px apart: a control of 13 px and a gap of 8.
  EXPECT_FLOAT_EQ(close - max, 21.0f);
  EXPECT_FLOAT_EQ(max - min, 21.0f);
  // Half a control, 6.5 px, reaches from the last centre to the edge. Three controls and two gaps
  // make 39 + 16 = 55.
  EXPECT_NEAR(close + 6.5f, 1268.0f, 0.01f);  // the 55-px block ends at the bar's right edge
}

TEST(TitleBar, DoubleClickOnTheEmptyBarTogglesMaximiseButNotOnAButton) {
  for (bool maximized : {false, true}) {
    Bar b;
    b.maximized = maximized;
    b.frames.run();
    auto cmds = b.frames.click({600, 22});
    EXPECT_TRUE(cmds.empty());
    // The second click at the same point, right after the first, makes the double-click; the first
    // alone must send nothing.
    cmds = b.frames.click({600, 22});
    EXPECT_EQ(kinds(cmds), std::vector{maximized ? K::Restore : K::Maximize});
  }
  Bar b;
  const auto settings = b.at("Settings");
  b.frames.click(settings);
  EXPECT_EQ(b.draft.overlay, ui::OverlayKind::Settings);
  // The same two quick clicks on a button count as two presses: the overlay opens and closes
  // again, and no window command is sent.
  EXPECT_TRUE(b.frames.click(settings).empty());
  EXPECT_EQ(b.draft.overlay, ui::OverlayKind::None);
}

// Past the drag threshold on the empty bar the window manager takes over the
// move; on a button the drag stays the button's.
TEST(TitleBar, DragOnTheEmptyBarStartsTheMoveOnceButNotFromAButton) {
  using kit::Event;
  // Plays a full press, move and release, and collects the window commands of all its frames in
  // order.
  auto drag = [](Bar& b, kit::Pos2 from) {
    std::vector<K> sent;
    auto add = [&](const kit::FrameOutput& out) {
      for (const auto& c : out.viewport_commands) sent.push_back(c.kind);
    };
    add(b.frames.run({Event::pointer_moved(from)}));
    add(b.frames.run({Event::pointer_button(from, kit::PointerButton::Primary, true)}));
    add(b.frames.run({Event::pointer_moved({from.x + 3, from.y})}));  // within the threshold
    const std::size_t before_threshold = sent.size();
    // Three moves beyond the threshold, so that a start sent again on each move would show up as
    // more than one StartDrag.
    for (float dx : {20.0f, 40.0f, 60.0f}) add(b.frames.run({Event::pointer_moved({from.x + dx, from.y + 5})}));
    add(b.frames.run({Event::pointer_button({from.x + 60, from.y + 5}, kit::PointerButton::Primary, false)}));
    EXPECT_EQ(before_threshold, 0u);
    return sent;
  };
  Bar b;
  EXPECT_EQ(drag(b, {600, 22}), std::vector{K::StartDrag});
  // A fresh bar, so that no pointer state is left from the drag before.
  Bar on_button;
  EXPECT_TRUE(drag(on_button, on_button.at("Settings")).empty());
}

TEST(TitleBar, SettingsAndAboutShareTheOverlay) {
  Bar b;
  b.frames.click(b.at("Settings"));
  EXPECT_EQ(b.draft.overlay, ui::OverlayKind::Settings);
  // The other button replaces the open overlay at once; only a click on the button of the open one
  // closes it.
  b.frames.click(b.at("About"));
  EXPECT_EQ(b.draft.overlay, ui::OverlayKind::About);
  b.frames.click(b.at("About"));
  EXPECT_EQ(b.draft.overlay, ui::OverlayKind::None);
  // Opening an overlay is a change to the draft and must not be queued as an action as well.
  EXPECT_TRUE(b.actions.empty());
}

TEST(TitleBar, ThemeButtonPicksTheOppositeOfThePaletteNeverSystem) {
  struct Case {
    ui::Palette palette;
    // The button is labelled with the theme it switches to, so the dark palette shows "Light".
    const char* label;
    startup::ThemeChoice want;
  } cases[] = {
      {ui::Palette::dark(), "Light", startup::ThemeChoice::Light},
      {ui::Palette::light(), "Dark", startup::ThemeChoice::Dark},
  };
  for (const auto& c : cases) {
    Bar b;
    b.palette = c.palette;
    b.frames.run();
    b.frames.click(b.at(c.label));
    // Asserts, because the next line reads the first action; std::get throws if that is of another
    // kind.
    ASSERT_EQ(b.actions.size(), 1u) << c.label;
    EXPECT_EQ(std::get<ui::action::SetTheme>(b.actions[0]).theme, c.want);
    EXPECT_EQ(b.draft.overlay, ui::OverlayKind::None);
  }
}

TEST(TitleBar, ControlColoursByFocusPaletteAndPress) {
  namespace wc = ui::window_controls;
  using W = ui::WindowControl;
  // The flags are focus, dark palette and press, in that order.
  EXPECT_EQ(wc::fill_color(W::Close, true, true, false), kit::Color32::from_rgb(0xFF, 0x5F, 0x57));
  EXPECT_EQ(wc::fill_color(W::Minimize, true, false, false), kit::Color32::from_rgb(0xFE, 0xBC, 0x2E));
  EXPECT_EQ(wc::fill_color(W::Maximize, true, true, false), kit::Color32::from_rgb(0x28, 0xC8, 0x40));
  // Unfocused: one grey for all three, by the palette.
  for (W k : {W::Close, W::Minimize, W::Maximize}) {
    EXPECT_EQ(wc::fill_color(k, false, true, false), kit::Color32::from_rgb(85, 85, 92));
    EXPECT_EQ(wc::fill_color(k, false, false, false), kit::Color32::from_rgb(202, 206, 218));
  }
  // Pressed close: 255·0.8+0.5 → 204, 95 → 76, 87 → 70, at alpha 204.
  EXPECT_EQ(wc::fill_color(W::Close, true, true, true), kit::Color32::from_rgba_unmultiplied(204, 76, 70, 204));
}

TEST(TitleBar, MaximiseGlyphPointsOutwardsThenInwards) {
  namespace wc = ui::window_controls;
  const kit::Pos2 c{100, 50};
  // Three points, of which the middle one, index 1, is the corner.
  const auto out = wc::maximize_glyph(c, false);
  const auto in = wc::maximize_glyph(c, true);
  // The right-angle corner sits away from the centre when pointing outwards.
  EXPECT_FLOAT_EQ(out[1].x, 97.55f);
  // Outwards the corner lies 2.45 from the centre on each axis, inwards 0.55, on the same side
  // both times.
  EXPECT_FLOAT_EQ(out[1].y, 47.55f);
  EXPECT_FLOAT_EQ(in[1].x, 99.45f);
  EXPECT_FLOAT_EQ(in[1].y, 49.45f);
}
