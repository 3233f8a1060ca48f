// Tabs, stat tiles and the modal dialog headless: tab widths that shrink in
// proportion, dropped badges, clamping, pointer and arrow selection over
// enabled tabs; sparkline geometry and gaps; modal sizing floors, the
// footer's measured height and the scrim's press-and-release rule.
#include <gtest/gtest.h>

#include <cmath>

#include "components/modal/widget.hpp"
#include "components/select/select.hpp"
#include "components/stat_tile/stat_tile.hpp"
#include "components/tabs/widget.hpp"
#include "kit_test_support.hpp"

namespace corvina::kit {
namespace {

using testing::Kit;

// --- Tabs

TEST(TabWidths, NaturalWhileTheyFitThenInProportionOrEqualWhenFilling) {
  // The natural widths add up to 200, so a room of 100 must halve each of them and the expected
  // numbers can be checked by eye.
  const std::vector<float> natural = {100, 60, 40};
  struct Case {
    TabsStyle style;
    float strip;
    bool fill;
    std::vector<float> widths;
  } cases[] = {
      {TabsStyle::Underline, 208, false, {100, 60, 40}},        // 200 + 2 gaps of 4
      {TabsStyle::Underline, 108, false, {50, 30, 20}},         // room 100 of 200
      {TabsStyle::Contained, 300, true, {96, 96, 96}},          // (300 - 6 - 4) / 3 = 96.67
      {TabsStyle::Contained, 210, false, {100, 60, 40}},        // 200 + 4 + 6
      {TabsStyle::Contained, 110, false, {50, 30, 20}},         // room 100
  };
  for (const auto& c : cases) {
    const auto w = tabs::tab_widths(natural, c.strip, c.style, c.fill);
    // A wrong count stops the test here, since the loop below indexes three widths.
    ASSERT_EQ(w.size(), 3u);
    // The tolerance of 0.7 admits widths rounded to whole points: 290 / 3 = 96.67 passes against
    // 96 whether it is floored or not.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(w[i], c.widths[i], 0.7f) << c.strip << " tab " << i;
  }
}

// Drives one strip through successive frames. Each run writes the strip's id and the response, and
// the strip changes selected through a pointer, so a test sets fields, calls run and then reads
// them back.
struct TabsRig {
  Kit kit;
  // Index 2 is disabled, which leaves 0, 1 and 3 to step over, and only index 1 carries a badge,
  // whose text the badge test searches for.
  std::vector<TabItem> items = {
      {.label = "Appearance", .icon = IconKind::Palette},
      {.badge = "11", .label = "Audio"},
      {.label = "Overlays", .enabled = 0},
      {.label = "Diagnostics"},
  };
  std::size_t selected = 0;
  float area_width = 900;
  bool enabled = true;
  std::uint8_t fill = 0;
  Response last;
  Id strip;
  void run(std::vector<Event> events = {}) {
    kit.frame(
        [&](Ui& root) {
          Ui area = root.child_ui(Rect{{20, 20}, {20 + area_width, 300}}, Layout::top_down(Align::Min), Id::make("a"));
          area.set_enabled(enabled);
          // The id is asked of the same region and with the same salt that show gets below. If
          // either differed, tab() would look for the wrong records.
          strip = tabs::strip_id(area, Id::make("settings-section"));
          last = tabs::show({.items = items, .id_salt = Id::make("settings-section"), .selected = &selected,
                             .fill_width = fill},
                            area);
        },
        std::move(events));
  }
  // Gives null when the tab was not reported in the last frame. The pointer leads into the frame's
  // own records, so it is no longer valid once run has been called again.
  const AccessNode* tab(std::size_t i) const { return kit.node(tabs::tab_id(strip, i)); }
  // Needs an earlier run, because the tab's place comes from the record of the frame before. Press
  // and release go in separate frames, so last holds the response of the release frame.
  void click(std::size_t i) {
    // Copied before the first run, which replaces the records that tab() points into.
    const Pos2 p = tab(i)->rect.center();
    run(Kit::press(p));
    run(Kit::release(p));
  }
};

TEST(Tabs, ClampsWithoutReportingAChangeAndSelectsByPointer) {
  TabsRig rig;
  // Past the end of four items, so it must come back as 3, the last index. The correction is not
  // the user's doing, hence no change is reported.
  rig.selected = 9;
  rig.run();
  EXPECT_EQ(rig.selected, 3u);
  EXPECT_FALSE(rig.last.changed());
  rig.click(1);
  EXPECT_EQ(rig.selected, 1u);
  EXPECT_TRUE(rig.last.changed());
  rig.click(1);  // already selected: focus, no change
  EXPECT_FALSE(rig.last.changed());
  EXPECT_TRUE(rig.kit.ctx.has_focus(tabs::tab_id(rig.strip, 1)));
  rig.click(2);  // disabled
  EXPECT_EQ(rig.selected, 1u);
  for (std::size_t i = 0; i < rig.items.size(); ++i) {
    const AccessNode* n = rig.tab(i);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->role, AccessRole::RadioButton);
    EXPECT_EQ(n->enabled, i != 2);
    // Compared with a filled optional: an unselected tab must say false explicitly, and a record
    // without a selected state would fail.
    EXPECT_EQ(n->selected, std::optional<bool>(i == 1));
  }
}

TEST(Tabs, ArrowsWrapOverEnabledTabs) {
  TabsRig rig;
  rig.run();
  // Tab 0 is selected from the start, so this click only gives it the focus from which the keys
  // below step.
  rig.click(0);
  // The steps run on from one another: from 0 left wraps to 3, right wraps back to 0, then 1, then
  // over the disabled 2 to 3. ArrowUp belongs to no step and leaves 3 in place.
  struct Step {
    Key key;
    std::size_t selected;
  } steps[] = {{Key::ArrowLeft, 3}, {Key::ArrowRight, 0}, {Key::ArrowRight, 1}, {Key::ArrowRight, 3},
               {Key::Home, 0},      {Key::End, 3},        {Key::ArrowUp, 3}};
  for (const auto& s : steps) {
    rig.run({Event::key_press(s.key)});
    EXPECT_EQ(rig.selected, s.selected) << int(s.key);
    EXPECT_EQ(rig.last.changed(), s.key != Key::ArrowUp) << int(s.key);
  }
}

TEST(Tabs, ShrunkTabsDropTheirBadgeAndFillingSharesTheWidth) {
  // Looks for a painted text that is exactly the badge's. No tab label reads the same, so a hit
  // can only be the badge.
  auto badge_drawn = [](const Kit& kit) {
    for (const auto& t : kit.shapes<TextShape>())
      if (t.galley && t.galley->text == "11") return true;
    return false;
  };
  TabsRig wide;
  wide.run();
  wide.run();
  EXPECT_TRUE(badge_drawn(wide.kit));
  TabsRig narrow;
  // Too little room for four tabs at their natural widths, so they shrink, and the strip must
  // still stay within the 150 it was given.
  narrow.area_width = 150;
  narrow.run();
  narrow.run();
  EXPECT_FALSE(badge_drawn(narrow.kit));
  EXPECT_LE(narrow.last.rect.width(), 150.0f);
  TabsRig filled;
  filled.fill = 1;
  filled.run();
  // Tab 0 has an icon and tab 3 has none, so equal widths show that the room was shared out rather
  // than taken from the contents.
  EXPECT_NEAR(filled.tab(0)->rect.width(), filled.tab(3)->rect.width(), 0.01f);
  EXPECT_NEAR(filled.last.rect.width(), 900.0f, 0.01f);
}

TEST(Tabs, ADisabledRegionIgnoresClicksAndEmptyItemsTouchNothing) {
  TabsRig rig;
  rig.enabled = false;
  rig.run();
  // The run above is needed for the tab's record: a strip in a disabled region still reports where
  // its tabs are, and the click is aimed there.
  rig.click(3);
  EXPECT_EQ(rig.selected, 0u);
  rig.items.clear();
  // With no items there is no last index to clamp to, so the 7 must be left as it is, unlike the 9
  // in the clamping test.
  rig.selected = 7;
  rig.run();
  EXPECT_EQ(rig.selected, 7u);
  EXPECT_EQ(rig.last.rect.width(), 0.0f);
}

// --- Stat tile

struct SparkShapes {
  // One path for each unbroken run of two or more values; a gap ends one run and starts another.
  std::vector<PathShape> lines;
  std::vector<CircleShape> dots;
  std::size_t meshes = 0;
};
// Paints one curve in a context of its own, so no other widget's shapes mix in, and returns copies
// that outlive that context.
SparkShapes spark(std::vector<float> values, Rect rect = Rect{{0, 0}, {100, 24}}) {
  Kit kit;
  kit.frame([&](Ui& ui) { stat_tile::paint_sparkline(ui.painter(), rect, values, kit.theme.accent, true); });
  SparkShapes s;
  s.lines = kit.shapes<PathShape>();
  s.dots = kit.shapes<CircleShape>();
  s.meshes = kit.shapes<MeshShape>().size();
  return s;
}

TEST(Sparkline, PlacesPointsInTheBandAndBreaksAtGaps) {
  const float nan = std::nanf("");
  {
    // In a box of 100 by 24 the points keep 1.5 from the sides and 2.5 from top and bottom. Y
    // grows downwards, so the smallest value sits at 24 - 2.5 = 21.5 and the largest at 2.5.
    const SparkShapes s = spark({1, 3});
    ASSERT_EQ(s.lines.size(), 1u);
    ASSERT_EQ(s.lines[0].points.size(), 2u);
    EXPECT_FLOAT_EQ(s.lines[0].points[0].x, 1.5f);
    EXPECT_FLOAT_EQ(s.lines[0].points[0].y, 21.5f);
    EXPECT_FLOAT_EQ(s.lines[0].points[1].x, 98.5f);
    EXPECT_FLOAT_EQ(s.lines[0].points[1].y, 2.5f);
    // A single dot marks the last value, here also the highest.
    ASSERT_EQ(s.dots.size(), 1u);
    EXPECT_FLOAT_EQ(s.dots[0].center.y, 2.5f);
    EXPECT_EQ(s.meshes, 1u);
  }
  {
    // Equal values have a range of zero, which cannot be divided by. The line runs at half height
    // instead, midway between 2.5 and 21.5.
    const SparkShapes s = spark({2, 2, 2});
    ASSERT_EQ(s.lines.size(), 1u);
    for (const Pos2 p : s.lines[0].points) EXPECT_FLOAT_EQ(p.y, 12.0f);
  }
  {
    const SparkShapes s = spark({1, nan, 2, 3});
    ASSERT_EQ(s.lines.size(), 1u);  // the lone first point draws nothing
    EXPECT_EQ(s.lines[0].points.size(), 2u);
    ASSERT_EQ(s.dots.size(), 1u);
    // The dot belongs to the 3 at the end, which is the largest value and so lies at the top of
    // the band.
    EXPECT_FLOAT_EQ(s.dots[0].center.y, 2.5f);
  }
  {
    // The curve ends in a gap: the run of two is still drawn, but there is no last value to put a
    // dot on.
    const SparkShapes s = spark({1, 2, nan});
    EXPECT_EQ(s.lines.size(), 1u);
    EXPECT_TRUE(s.dots.empty());
  }
  {
    const SparkShapes s = spark({-3e38f, 3e38f});  // the range overflows a float
    ASSERT_EQ(s.lines.size(), 1u);
    // Subtracted as floats, the two values differ by infinity and the second point would come out
    // as infinity over infinity. Both must land where the plain two-value curve puts them.
    EXPECT_NEAR(s.lines[0].points[0].y, 21.5f, 0.01f);
    EXPECT_NEAR(s.lines[0].points[1].y, 2.5f, 0.01f);
  }
  // A single value, nothing but gaps, and no values at all: none of these has two neighbouring
  // points to join.
  for (const auto& values : std::vector<std::vector<float>>{{1}, {nan, nan}, {}}) {
    const SparkShapes s = spark(values);
    EXPECT_TRUE(s.lines.empty() && s.dots.empty() && s.meshes == 0);
  }
  // A width of 2 is less than the two side margins of 1.5 together, so there is no room for a
  // curve.
  EXPECT_TRUE(spark({1, 2}, Rect{{0, 0}, {2, 24}}).lines.empty());
}

TEST(StatTile, WidthFloorToneAndTheStripOnlyForTwoValues) {
  Kit kit;
  // Shows one tile in a column 580 wide and returns its response. Each call replaces the last
  // frame, so shapes read afterwards belong to the latest tile.
  auto tile = [&](StatTileOptions o) {
    Response r;
    kit.frame([&](Ui& ui) {
      Ui col = ui.child_ui(Rect{{20, 20}, {600, 400}}, Layout::top_down(Align::Min));
      r = stat_tile::show(o, col);
    });
    return r;
  };
  // The two cases fit a content width of the given width less 30, but at least 80, with 28 added
  // around it: 100 gives 70, raised to 80, so 108; 200 gives 170, so 198.
  EXPECT_NEAR(tile({.width = 100.0f, .caption = "CPU", .value = "12%"}).rect.width(), 80.0f + 28.0f, 0.01f);
  EXPECT_NEAR(tile({.width = 200.0f, .caption = "CPU", .value = "12%"}).rect.width(), 170.0f + 28.0f, 0.01f);
  EXPECT_GE(tile({.width = 200.0f, .min_height = 86.0f, .caption = "CPU", .value = "1"}).rect.height(), 60.0f + 24.0f);
  // Without a width: the whole width in a column, the natural width in a row.
  EXPECT_NEAR(tile({.caption = "CPU", .value = "12%", .icon = IconKind::Cpu}).rect.width(), 580.0f, 0.01f);
  Response in_row;
  kit.frame([&](Ui& ui) {
    Ui row = ui.child_ui(Rect{{20, 20}, {600, 400}}, Layout::left_to_right(Align::Min));
    in_row = stat_tile::show({.caption = "CPU", .value = "12%", .icon = IconKind::Cpu}, row);
  });
  // Loose bounds, since the natural width depends on measured text. Staying under 200 in a region
  // of 580 is enough to show that the row did not stretch the tile.
  EXPECT_LT(in_row.rect.width(), 200.0f);
  EXPECT_GT(in_row.rect.width(), 28.0f + 16.0f);
  // Named vectors, because a span does not own its values and these must still exist while the
  // frame runs.
  const std::vector<float> one = {1}, two = {1, 2};
  tile({.caption = "Load", .value = "1", .sparkline = std::span<const float>(one)});
  EXPECT_TRUE(kit.shapes<MeshShape>().empty());
  tile({.caption = "Load", .value = "1", .sparkline = std::span<const float>(two)});
  ASSERT_FALSE(kit.shapes<CircleShape>().empty());
  // The circle painted last is taken as the curve's dot. Without a badge it has the accent colour;
  // with a badge, the case below expects the badge's tone.
  EXPECT_EQ(kit.shapes<CircleShape>().back().fill, kit.theme.accent);
  tile({.badge = BadgeOptions{.text = "High", .tone = Tone::Danger}, .caption = "Load", .value = "1",
        .sparkline = std::span<const float>(two)});
  EXPECT_EQ(kit.shapes<CircleShape>().back().fill, kit.theme.danger);
}

// --- Modal

TEST(ModalSizing, FloorsOfWidthHeightAndContent) {
  // The region a screen of 1280 by 620 leaves: 1280 - 24 = 1256 and 620 - 16 = 604.
  const Rect wide = Rect::from_min_size({12, 8}, {1256, 604});
  const Rect narrow = Rect::from_min_size({12, 8}, {170, 604});
  struct Case {
    Rect avail;
    float width;
    std::optional<float> max_height;
    // The content is the card's width less 36, so 780 gives 744. For the card of 40 that would
    // leave 4, and 40 is expected instead.
    float w, h, content;
  } cases[] = {
      {wide, 780, 520.0f, 780, 520, 744},
      {narrow, 780, std::nullopt, 170, 604, 134},  // narrower than 180 + 24
      {wide, 100, 50.0f, 180, 120, 144},
      {Rect::from_min_size({0, 0}, {40, 100}), 40, 50.0f, 40, 100, 40},
      {wide, std::nanf(""), std::nanf(""), 1256, 604, 1220},
  };
  for (const auto& c : cases) {
    // A request of 100 by 50 is raised to the floors of 180 and 120, but the available region wins
    // over the floors, as the 40 by 100 case shows. A size that is not a number, or a missing
    // height, takes all there is.
    const auto s = modal::sizing(c.avail, c.width, c.max_height);
    EXPECT_EQ(s.card_width, c.w);
    EXPECT_EQ(s.card_height, c.h);
    EXPECT_EQ(s.content_width, c.content);
  }
}

TEST(ModalSizing, AvailableRectInsetsByATenthUpToTwelveAndEight) {
  Kit kit;
  // A tenth of 1280 is 128, cut to 12, and a tenth of 620 is 62, cut to 8. On a screen of 20 the
  // inset is 2 and only 16 would be left, so the far edge moves out to 2 + 32 = 34, beyond the
  // screen.
  struct Case {
    Vec2 screen;
    Rect avail;
  } cases[] = {
      {{1280, 620}, Rect{{12, 8}, {1268, 612}}},
      {{60, 40}, Rect{{6, 4}, {54, 36}}},
      {{20, 20}, Rect{{2, 2}, {34, 34}}},  // kept 32 beyond the minimum
  };
  for (const auto& c : cases) {
    // The frame is driven by hand because Kit::frame builds its own input and has no way to set
    // the screen's size. Time must then be moved on here, and each begin_frame paired with an
    // end_frame.
    RawInput in = testing::input_at(kit.time += 0.1);
    in.screen_rect = Rect::from_min_size({0, 0}, c.screen);
    kit.ctx.begin_frame(std::move(in));
    EXPECT_EQ(modal::available_rect(kit.ctx), c.avail);
    kit.ctx.end_frame();
  }
}

// Shows the same dialog in every run, even after it has reported closed, so one rig can go through
// several ways of closing. Tests change the options and switches between runs and read last.
struct ModalRig {
  Kit kit;
  ModalOptions options{.max_height = 520.0f, .id = Id::make("about"), .title = "About Corvina",
                       .close_label = "Close", .width = 600, .icon = IconKind::Piano, .tone = Tone::Info};
  bool with_footer = false;
  float footer_extra = 0;
  bool with_select = false;
  std::size_t choice = 0;
  ModalResult last;
  void run(std::vector<Event> events = {}) {
    kit.frame(
        [&](Ui&) {
          // Left empty, the function stands for a dialog without a footer.
          std::function<void(Ui&)> footer;
          if (with_footer) footer = [&](Ui& f) { f.allocate_space({100, 24 + footer_extra}); };
          last = modal::show(
              kit.ctx, options,
              [&](Ui& b) {
                if (with_select) {
                  // Static, so the options outlive the call and keep one address from frame to
                  // frame.
                  static const std::vector<SelectOption> opts = {{.label = "One"}, {.label = "Two"}};
                  select::show({.id_salt = Id::make("pick")}, b, choice, opts);
                } else {
                  b.allocate_space({200, 80});
                }
              },
              footer);
        },
        std::move(events));
  }
  // The body shrinks to its content and the card centres on its new size.
  void settle() {
    for (int i = 0; i < 4; ++i) run();
  }
};

TEST(Modal, ScrimClosesOnlyOnAPressAndReleaseOutsideTheCard) {
  ModalRig rig;
  rig.settle();
  // Taken after settling, since the card still moves and shrinks in its first frames and points
  // computed earlier could miss it.
  const Rect card = rig.last.card;
  ASSERT_GT(card.width(), 100.0f);
  // The outside point lies 6 to the left of the card at half its height, so it is on the scrim.
  const Pos2 inside = card.center(), outside{card.min.x - 6.0f, card.center().y};
  struct Case {
    const char* what;
    Pos2 press, release;
    bool closed;
  } cases[] = {
      {"inside, released outside", inside, outside, false},
      {"outside, released inside", outside, inside, false},
      {"inside", inside, inside, false},
      {"on the scrim", outside, outside, true},
  };
  for (const auto& c : cases) {
    rig.run(Kit::press(c.press));
    // The press alone must not close, wherever it falls; the decision waits for the release.
    EXPECT_FALSE(rig.last.closed) << c.what;
    // The pointer is moved first, so that a release elsewhere arrives as the end of a drag and not
    // as a jump.
    rig.run({Event::pointer_moved(c.release), Event::pointer_button(c.release, PointerButton::Primary, false)});
    EXPECT_EQ(rig.last.closed, c.closed) << c.what;
    // An idle frame separates the cases, so that each starts with the button up and its events
    // handled.
    rig.run();
  }
}

// The click that opens a dialog (a button under where the scrim will be)
// can reach the frame that first shows it, press and release together; it
// must not close the dialog again.
TEST(Modal, TheClickThatOpensItDoesNotCloseIt) {
  ModalRig rig;
  const Pos2 corner{8.0f, 8.0f};
  // The press goes to a frame that has no dialog yet; the release then arrives in the first frame
  // that shows it.
  rig.kit.frame([](Ui&) {}, Kit::press(corner));
  rig.run(Kit::release(corner));
  EXPECT_FALSE(rig.last.closed) << "released in the first frame";
  // Frames without the dialog, so that the next run counts as a first showing again.
  for (int i = 0; i < 3; ++i) rig.kit.frame([](Ui&) {});
  rig.run({Event::pointer_moved(corner), Event::pointer_button(corner, PointerButton::Primary, true),
           Event::pointer_button(corner, PointerButton::Primary, false)});
  EXPECT_FALSE(rig.last.closed) << "pressed and released in the first frame";
  rig.settle();
  rig.run(Kit::press(corner));
  rig.run(Kit::release(corner));
  EXPECT_TRUE(rig.last.closed) << "a whole click on the scrim still closes";
}

TEST(Modal, EscapeAndTheCloseButtonClose) {
  ModalRig rig;
  rig.run();
  rig.run({Event::key_press(Key::Escape)});
  EXPECT_TRUE(rig.last.closed);
  // The rig still shows the dialog after the first Escape, so the same key can be tried again with
  // the option off.
  rig.options.close_on_escape = 0;
  rig.run({Event::key_press(Key::Escape)});
  EXPECT_FALSE(rig.last.closed);
  // The close button sits at the card's top right.
  rig.settle();
  const Rect card = rig.last.card;
  bool closed = false;
  for (const auto& n : rig.kit.last.accessibility) {
    if (n.label != "Close" || !card.contains(n.rect.center())) continue;
    rig.run(Kit::press(n.rect.center()));
    rig.run(Kit::release(n.rect.center()));
    closed = rig.last.closed;
  }
  EXPECT_TRUE(closed);
}

TEST(Modal, APopUpOverTheDialogKeepsEscapeAndItsClicks) {
  ModalRig rig;
  rig.with_select = true;
  rig.settle();
  const AccessNode* field = nullptr;
  for (const auto& n : rig.kit.last.accessibility)
    if (n.role == AccessRole::ComboBox) field = &n;
  ASSERT_NE(field, nullptr);
  // The position is copied, because field points into records that the next run replaces.
  const Pos2 at = field->rect.center();
  rig.run(Kit::press(at));
  rig.run(Kit::release(at));
  // Without an open list the Escape below would go to the dialog and the test would prove nothing.
  ASSERT_TRUE(rig.kit.ctx.any_popup_open());
  // One key press has one taker: the list closes and the dialog stays.
  rig.run({Event::key_press(Key::Escape)});
  EXPECT_FALSE(rig.last.closed);
  EXPECT_FALSE(rig.kit.ctx.any_popup_open());
}

TEST(Modal, TheFooterHeightIsMeasuredForTheNextFrame) {
  ModalRig rig;
  rig.with_footer = true;
  rig.footer_extra = 55;  // a footer of 12 + 79 + 12 + 1 = 104
  rig.run();
  // The height is kept under the dialog's own id and is there for the next frame's layout. Here
  // the content is 24 + 55 = 79 high.
  const float* stored = rig.kit.ctx.memory().get_temp<float>(rig.options.id.with("footer-height"));
  ASSERT_NE(stored, nullptr);
  EXPECT_NEAR(*stored, 104.0f, 0.5f);
  // The layout just shown did not yet use the measured height, so another frame is asked for at
  // once.
  EXPECT_EQ(rig.kit.last.repaint_after, 0.0);
  rig.footer_extra = 0;  // 24 + 24 + 1 = 49, raised to 64
  rig.run();
  EXPECT_NEAR(*rig.kit.ctx.memory().get_temp<float>(rig.options.id.with("footer-height")), 64.0f, 0.5f);
}

TEST(Modal, FadesInWhenFirstShownUnlessMotionIsReduced) {
  // Gives -1 when no rectangle covers the whole screen.
  auto scrim_alpha = [](Kit& kit) {  // the darkest screen-sized fill
    int alpha = -1;
    for (const auto& r : kit.shapes<RectShape>())
      if (r.rect == kit.ctx.screen_rect()) alpha = std::max(alpha, int(r.fill.a));
    return alpha;
  };
  for (std::uint8_t reduced : {0, 1}) {
    ModalRig rig;
    rig.kit.theme.reduced_motion = reduced;
    // The rig's constructor has already installed the theme, so the changed flag takes effect only
    // when it is installed again.
    install_theme(rig.kit.theme, rig.kit.ctx);
    rig.run();
    const int first = scrim_alpha(rig.kit);
    // Twenty frames of 1/60 s make a third of a second, enough for the fade to end at its full
    // alpha of 156.
    for (int i = 0; i < 20; ++i) rig.run();
    EXPECT_EQ(scrim_alpha(rig.kit), 156) << int(reduced);
    if (reduced) EXPECT_EQ(first, 156);
    else EXPECT_LT(first, 40);
  }
}

// Square where the window fills the screen, maximised or fullscreen alike.
TEST(Modal, ScrimCornersFollowTheWindowState) {
  struct Case {
    const char* name;
    bool maximized, fullscreen;
    float radius;
  } cases[] = {{"framed", false, false, 10.0f},
               {"maximised", true, false, 0.0f},
               {"fullscreen", false, true, 0.0f},
               {"both", true, true, 0.0f}};
  for (const Case& c : cases) {
    // Reduced motion puts the scrim at full alpha in its first frame. With a fade, the comparison
    // with alpha 156 below would find no scrim.
    Kit kit(true, 1, /*reduced_motion=*/1);
    RawInput in = testing::input_at(0.1);
    in.viewport.maximized = c.maximized;
    in.viewport.fullscreen = c.fullscreen;
    kit.ctx.begin_frame(std::move(in));
    modal::show(kit.ctx, {.id = Id::make("d"), .title = "T", .close_label = "Close"}, [](Ui&) {});
    // Stored by hand because this test bypasses Kit::frame, and shapes() reads from last.
    kit.last = kit.ctx.end_frame();
    const auto rects = kit.shapes<RectShape>();
    // Makes sure the loop found a scrim at all; otherwise the radius would go unchecked and the
    // test still pass.
    bool scrim = false;
    for (const auto& r : rects)
      if (r.rect == kit.ctx.screen_rect() && r.fill == (Color32{0, 0, 0, 156})) {
        scrim = true;
        EXPECT_EQ(r.radius.nw, c.radius) << c.name;
      }
    EXPECT_TRUE(scrim) << c.name;
  }
}

}  // namespace
}  // namespace corvina::kit
