/*
 * Drives the toolkit frame by frame with made-up input and checks what comes out: rectangles,
 * responses, focus, painted shapes, repaint requests and accessibility records. In most tests a
 * body lambda lays out the same widgets in each frame of one Context, because ids, focus, pop-ups
 * and scroll offsets live in the Context between frames. The order and the times of the frames are
 * therefore part of each test, and an opening frame without a click or key often just makes the
 * widgets known. A few tests go below the Ui, to input events, event times, tessellated vertices
 * and window hit zones.
 */
#include <gtest/gtest.h>

#include <thread>

#include <imgui.h>

#include "kit_test_support.hpp"
#include "shell/event_clock.hpp"
#include "shell/shown_frame.hpp"
#include "toolkit/containers.hpp"

namespace corvina::kit {
namespace {

using testing::frame;

::testing::AssertionResult rect_eq(Rect got, Rect want) {
  // An absolute tolerance of 0.0001 absorbs float rounding in layout sums. The comparisons are
  // strict and joined by "and", so a NaN coordinate fails instead of passing.
  const float e = 1e-4f;
  if (std::fabs(got.min.x - want.min.x) < e && std::fabs(got.min.y - want.min.y) < e &&
      std::fabs(got.max.x - want.max.x) < e && std::fabs(got.max.y - want.max.y) < e)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got (" << got.min.x << "," << got.min.y << ")-(" << got.max.x << ","
                                       << got.max.y << ") want (" << want.min.x << "," << want.min.y << ")-("
                                       << want.max.x << "," << want.max.y << ")";
}

// Main-axis gaps use the spacing of that axis: going down, the second item starts at 20 + 10 + 7 =
// 37; going right, at 10 + 30 + 5 = 45. The cross axis aligns in the whole region: its centre is x
// = 110, so a 30 wide item spans 95 to 125. Justifying stretches an item to the region's 200 and
// keeps its height.
TEST(UiLayout, DirectionsSpacingAndCrossAlignment) {
  struct Case {
    const char* name;
    Layout layout;
    Rect first, second;
  };
  // Region (10,20)-(210,120), spacing 5 × 7, items 30×10 then 40×20.
  const Case cases[] = {
      {"top-down, left", Layout::top_down(Align::Min), {{10, 20}, {40, 30}}, {{10, 37}, {50, 57}}},
      {"top-down, centred", Layout::top_down(Align::Center), {{95, 20}, {125, 30}}, {{90, 37}, {130, 57}}},
      {"top-down, right", Layout::top_down(Align::Max), {{180, 20}, {210, 30}}, {{170, 37}, {210, 57}}},
      {"left-to-right, centred", Layout::left_to_right(Align::Center), {{10, 65}, {40, 75}}, {{45, 60}, {85, 80}}},
      {"left-to-right, bottom", Layout::left_to_right(Align::Max), {{10, 110}, {40, 120}}, {{45, 100}, {85, 120}}},
      {"right-to-left, centred", Layout::right_to_left(Align::Center), {{180, 65}, {210, 75}}, {{135, 60}, {175, 80}}},
      {"top-down, justified", Layout::top_down(Align::Center).with_cross_justify(true), {{10, 20}, {210, 30}},
       {{10, 37}, {210, 57}}},
  };
  Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frame(ctx, 0.0, {}, [&](Ui& root) {
      Ui ui = root.child_ui({{10, 20}, {210, 120}}, c.layout);
      ui.set_item_spacing({5, 7});
      const auto [a, ra] = ui.allocate_exact_size({30, 10}, Sense::hover());
      const auto [b, rb] = ui.allocate_exact_size({40, 20}, Sense::hover());
      EXPECT_TRUE(rect_eq(a, c.first));
      EXPECT_TRUE(rect_eq(b, c.second));
      // The used area is just the union of the two items, without the spacing after the last one
      // or the unused rest of the region.
      EXPECT_TRUE(rect_eq(ui.min_rect(), a.union_with(b)));
    });
  }
}

// The parent moves on by the size that was asked for, not by what the row used: the item is 20
// high, yet the next one starts at 40 + 6 = 46.
TEST(UiLayout, ExactChildAllocationAdvancesTheParent) {
  Context ctx;
  frame(ctx, 0.0, {}, [&](Ui& root) {
    Ui ui = root.child_ui({{0, 0}, {300, 200}}, Layout::top_down());
    ui.set_item_spacing({4, 6});
    Rect inner_first;
    ui.allocate_ui_with_layout({300, 40}, Layout::right_to_left(Align::Center), [&](Ui& row) {
      EXPECT_TRUE(rect_eq(row.max_rect(), {{0, 0}, {300, 40}}));
      // Right to left starts at the far edge, 300 - 20 = 280, and centring in the 40 high row
      // leaves 10 above and below.
      inner_first = row.allocate_exact_size({20, 20}, Sense::hover()).first;
    });
    EXPECT_TRUE(rect_eq(inner_first, {{280, 10}, {300, 30}}));
    const Rect next = ui.allocate_exact_size({10, 10}, Sense::hover()).first;
    EXPECT_TRUE(rect_eq(next, {{0, 46}, {10, 56}}));
  });
}

TEST(UiLayout, SpaceAndHorizontalRows) {
  Context ctx;
  frame(ctx, 0.0, {}, [&](Ui& root) {
    Ui ui = root.child_ui({{0, 0}, {300, 200}}, Layout::top_down());
    ui.set_item_spacing({4, 6});
    ui.add_space(10);
    const Rect a = ui.allocate_exact_size({10, 10}, Sense::hover()).first;
    EXPECT_FLOAT_EQ(a.min.y, 10.0f);  // no spacing before the first item
    // The row's top is 10 of space + 10 of item + 6 of spacing = 26. Items 4 and 8 high share one
    // centre line, because the row is as high as the interaction size and not as its first item.
    ui.horizontal([&](Ui& row) {
      const Rect x = row.allocate_exact_size({10, 4}, Sense::hover()).first;
      const Rect y = row.allocate_exact_size({10, 8}, Sense::hover()).first;
      // Rows centre on the interaction height.
      const float mid = 26.0f + ui.spacing().interact_size.y / 2.0f;
      EXPECT_FLOAT_EQ((x.min.y + x.max.y) / 2.0f, mid);
      EXPECT_FLOAT_EQ((y.min.y + y.max.y) / 2.0f, mid);
      EXPECT_FLOAT_EQ(y.min.x, 14.0f);
    });
  });
}

// Children placed at the cursor and frames keep the same gap as plain items,
// in every direction (rows of cards and tiles are built this way).
TEST(UiLayout, ChildRegionsAndFramesKeepTheItemSpacing) {
  struct Case {
    const char* name;
    Layout layout;
    bool use_frame;
    Rect second;
  };
  // Region (0,0)-(300,200), spacing 10 × 6, two 40 × 20 items.
  const Case cases[] = {
      {"left-to-right children", Layout::left_to_right(Align::Min), false, {{50, 0}, {90, 20}}},
      {"right-to-left children", Layout::right_to_left(Align::Min), false, {{210, 0}, {250, 20}}},
      {"top-down children", Layout::top_down(Align::Min), false, {{0, 26}, {40, 46}}},
      {"left-to-right frames", Layout::left_to_right(Align::Min), true, {{50, 0}, {90, 20}}},
      {"right-to-left frames", Layout::right_to_left(Align::Min), true, {{210, 0}, {250, 20}}},
      {"top-down frames", Layout::top_down(Align::Min), true, {{0, 26}, {40, 46}}},
  };
  Context ctx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frame(ctx, 0.0, {}, [&](Ui& root) {
      Ui ui = root.child_ui({{0, 0}, {300, 200}}, c.layout);
      ui.set_item_spacing({10, 6});
      Rect second;
      for (int i = 0; i < 2; ++i) {
        if (c.use_frame) {
          // This overload takes a Ui and lays out a framed region; the one that takes the Context
          // runs a whole frame.
          second = frame(ui, FrameStyle{}, [&](Ui& in) { in.allocate_exact_size({40, 20}, Sense::hover()); }).rect;
        } else {
          // In a right-to-left layout the cursor is the top right corner of the next item, so the
          // rectangle has to reach left from it. The second one ends at 300 - 40 - 10 = 250.
          const Pos2 at = ui.cursor();
          const Rect r = c.layout.main_dir == Direction::RightToLeft ? Rect{{at.x - 40, at.y}, {at.x, at.y + 20}}
                                                                      : Rect::from_min_size(at, {40, 20});
          Ui child = ui.child_ui(r, Layout::top_down());
          second = child.allocate_exact_size({40, 20}, Sense::hover()).first;
          // Tells the parent about the child region. The cursor read on the next turn of the loop
          // must then stand one spacing beyond it.
          ui.advance_after(child, Sense::hover());
        }
      }
      EXPECT_TRUE(rect_eq(second, c.second));
    });
  }
}

// The first two items end at 40 + 7 + 50 = 97 and fit into 100; a third on that line would end at
// 144, so it wraps. The new line starts below the tallest item, at 24 + 5 = 29. The 120 wide item
// is neither shrunk nor cut, and runs past the region.
TEST(UiLayout, WrappedRowsBreakAtTheRightEdge) {
  Context ctx;
  frame(ctx, 0.0, {}, [&](Ui& root) {
    Ui ui = root.child_ui({{0, 0}, {100, 200}}, Layout::top_down());
    ui.set_item_spacing({7, 5});
    std::vector<Rect> items;
    ui.horizontal_wrapped([&](Ui& row) {
      for (Vec2 size : {Vec2{40, 20}, Vec2{50, 24}, Vec2{40, 20}, Vec2{120, 10}})
        items.push_back(row.allocate_exact_size(size, Sense::hover()).first);
    });
    EXPECT_TRUE(rect_eq(items[0], {{0, 0}, {40, 20}}));
    EXPECT_TRUE(rect_eq(items[1], {{47, 0}, {97, 24}}));
    EXPECT_TRUE(rect_eq(items[2], {{0, 29}, {40, 49}})) << "a new line under the tallest item";
    EXPECT_TRUE(rect_eq(items[3], {{0, 54}, {120, 64}})) << "an item wider than the row gets a line of its own";
    const Rect after = ui.allocate_exact_size({10, 10}, Sense::hover()).first;
    EXPECT_FLOAT_EQ(after.min.y, 69.0f) << "the parent moves past every line";
  });
}

// Ids tie focus, clicks and stored values to a widget across frames, so the same calls in the same
// order must give the same ids. The four are taken in different scopes (root, row, named scope,
// persistent name) and must not collide.
TEST(UiIds, StableAcrossFramesAndDistinctBySalt) {
  Context ctx;
  std::vector<Id> seen[2];
  for (int f = 0; f < 2; ++f) {
    frame(ctx, f * 0.1, {}, [&](Ui& root) {
      seen[f].push_back(root.allocate_response({10, 10}, Sense::click_only()).id);
      root.horizontal([&](Ui& row) { seen[f].push_back(row.allocate_response({10, 10}, Sense::click_only()).id); });
      root.push_id("named", [&](Ui& ui) { seen[f].push_back(ui.allocate_response({10, 10}, Sense::click_only()).id); });
      seen[f].push_back(root.make_persistent_id("popup"));
    });
  }
  EXPECT_EQ(seen[0], seen[1]);
  for (std::size_t i = 0; i < seen[0].size(); ++i)
    for (std::size_t j = i + 1; j < seen[0].size(); ++j) EXPECT_NE(seen[0][i], seen[0][j]);
  EXPECT_EQ(Id::make("a").with("b"), Id::make("a").with("b"));
  EXPECT_NE(Id::make("a").with("b"), Id::make("a").with("c"));
  EXPECT_NE(Id::make("a").with(1), Id::make("a").with(2));
  EXPECT_FALSE(Id::make("").is_null());
}

// A value is found by id and type together: the float and the int under one id do not overwrite
// each other, and removing one leaves the other. A missing value reads as a null pointer, not as a
// default.
TEST(UiMemory, ValuesAreTypedPerId) {
  Memory m;
  const Id id = Id::make("w");
  m.insert_temp<float>(id, 0.5f);
  m.insert_temp<int>(id, 7);
  ASSERT_NE(m.get_temp<float>(id), nullptr);
  EXPECT_EQ(*m.get_temp<float>(id), 0.5f);
  EXPECT_EQ(*m.get_temp<int>(id), 7);
  EXPECT_EQ(m.get_temp<double>(id), nullptr);
  EXPECT_EQ(m.get_temp<float>(id.with("other")), nullptr);
  m.remove<float>(id);
  EXPECT_EQ(m.get_temp<float>(id), nullptr);
  EXPECT_EQ(*m.get_temp<int>(id), 7);
}

// Three focusable buttons in a column; returns their responses.
std::vector<Response> buttons(Ui& root) {
  std::vector<Response> out;
  // The index in the result is the order down the column, which is also the order Tab follows in
  // the focus tests.
  for (int i = 0; i < 3; ++i) out.push_back(root.allocate_response({50, 20}, Sense::click_only()));
  return out;
}

// The steps share one context, and each starts from the focus the last one left. The first has no
// events, so the buttons are known before Tab is pressed. Two Tabs in one frame count as two
// moves, from 1 to 2 and round to 0. Enter clicks on the press and not again on its release, and
// after Escape the space bar has nothing to activate.
TEST(UiFocus, TabOrderAndKeyboardActivation) {
  Context ctx;
  // The three flags end with shift; the second one is the control key, as the clipboard test uses
  // it.
  const Modifiers shift{false, false, true};
  struct Step {
    std::vector<Event> events;
    int focused;  // -1 none
    int clicked;  // -1 none
  };
  const Step steps[] = {
      {{}, -1, -1},
      {{Event::key_press(Key::Tab)}, 0, -1},
      {{Event::key_press(Key::Tab)}, 1, -1},
      {{Event::key_press(Key::Space)}, 1, 1},
      {{Event::key_press(Key::Tab), Event::key_press(Key::Tab)}, 0, -1},  // wraps round
      {{Event::key_press(Key::Tab, 0, shift)}, 2, -1},
      {{Event::key_press(Key::Enter)}, 2, 2},
      {{Event::key_release(Key::Enter)}, 2, -1},
      {{Event::key_press(Key::Escape)}, -1, -1},
      {{Event::key_press(Key::Space)}, -1, -1},
  };
  double t = 0.0;
  for (std::size_t s = 0; s < std::size(steps); ++s) {
    SCOPED_TRACE(s);
    frame(ctx, t += 0.1, steps[s].events, [&](Ui& root) {
      const auto r = buttons(root);
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r[i].has_focus(), steps[s].focused == i) << i;
        EXPECT_EQ(r[i].clicked(), steps[s].clicked == i) << i;
      }
    });
  }
}

// Three frames are needed: one to make the buttons known, one where Tab focuses the first and it
// sets its filter, and one where the filter decides who gets the next Tab.
TEST(UiFocus, LockFilterKeepsTabForTheWidget) {
  Context ctx;
  frame(ctx, 0.0, {}, [](Ui& root) { buttons(root); });
  frame(ctx, 0.1, {Event::key_press(Key::Tab)}, [](Ui& root) {
    const auto r = buttons(root);
    EXPECT_TRUE(r[0].has_focus());
    EXPECT_TRUE(r[0].gained_focus());
    EventFilter keep_tab;
    keep_tab.tab = true;
    // Set while the widget holds the focus, and it works on the key presses of the following
    // frame.
    r[0].set_focus_lock_filter(keep_tab);
  });
  frame(ctx, 0.2, {Event::key_press(Key::Tab)}, [&](Ui& root) {
    const auto r = buttons(root);
    EXPECT_TRUE(r[0].has_focus());
    // Gaining the focus is reported just in the frame it arrives, whereas has_focus stays true as
    // long as it is held.
    EXPECT_FALSE(r[0].gained_focus());
    EXPECT_TRUE(ctx.input().key_pressed(Key::Tab));  // left for the widget
  });
}

// A widget that moves the focus while the frame is laid out (a reader's
// click on a slider, a list closing back onto its field) leaves the
// widgets before it showing the old focus. The loop waits for events, so
// the frame must ask for the next one itself, which shows the focus and
// describes it to a reader where it went.
TEST(UiFocus, AFocusMovedDuringTheFrameIsShownByTheNext) {
  struct Case {
    const char* name;
    int tabs;                         // Tab presses that focus the widget to start from
    std::optional<int> reader_click;  // a reader's press of this widget
    std::vector<Event> keys;
    int from, to;  // the widget whose click moves the focus, and where to
  };
  // In the first case one Tab focuses button 0 and the reader's click moves the focus to button 1,
  // when button 0 is already laid out as focused. In the second, three Tabs reach button 2, whose
  // Space press sends the focus back to button 0, laid out before it.
  const Case cases[] = {
      {"a reader's click on a widget that takes the focus", 1, 1, {}, 1, 1},
      {"a widget handing the focus back to one before it", 3, std::nullopt, {Event::key_press(Key::Space)}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    ctx.set_accessibility_active(true);
    std::vector<Id> ids;
    auto body = [&](Ui& root) {
      const auto r = buttons(root);
      // The body runs once a frame, so the list is refilled each time; the ids themselves stay the
      // same from frame to frame.
      ids.clear();
      for (int i = 0; i < 3; ++i) {
        r[std::size_t(i)].widget_info({});
        ids.push_back(r[std::size_t(i)].id);
      }
      // Runs after the three buttons are laid out, so their responses in this frame still carry
      // the old focus.
      if (r[std::size_t(c.from)].clicked()) ctx.move_focus(ids[std::size_t(c.to)]);
    };
    // Builds the frame by hand because a reader's actions travel in the RawInput, beside the
    // ordinary events.
    auto run = [&](double t, std::vector<Event> events, std::vector<AccessAction> actions = {}) {
      RawInput in = testing::input_at(t, std::move(events));
      in.access_actions = std::move(actions);
      ctx.begin_frame(std::move(in));
      {
        // The inner block ends the root Ui before end_frame closes the frame it belongs to.
        Ui root(ctx, LayerId::background(), Id::make("root"), ctx.screen_rect(), ctx.screen_rect());
        body(root);
      }
      return ctx.end_frame();
    };
    double t = 0.0;
    // Makes the buttons known before the first Tab, so that the given number of presses ends on
    // button tabs - 1.
    run(t, {});
    for (int i = 0; i < c.tabs; ++i) run(t += 0.1, {Event::key_press(Key::Tab)});
    ASSERT_EQ(ctx.focused(), ids[std::size_t(c.tabs - 1)]);
    std::vector<AccessAction> actions;
    if (c.reader_click) actions.push_back({AccessAction::Kind::Click, ids[std::size_t(*c.reader_click)], 0.0});
    // A repaint_after of 0 asks for the next frame at once; a larger value lets the loop wait that
    // many seconds.
    const FrameOutput moved = run(t += 0.1, c.keys, actions);
    ASSERT_EQ(ctx.focused(), ids[std::size_t(c.to)]);
    EXPECT_EQ(moved.repaint_after, 0.0) << "the widgets before the move still show the old focus";
    const FrameOutput next = run(t += 0.1, {});
    // Collects each focused record, so a reader told of two focused widgets, or of none, fails the
    // comparison as well.
    std::vector<Id> described;
    for (const AccessNode& n : next.accessibility)
      if (n.focused) described.push_back(n.id);
    EXPECT_EQ(described, std::vector<Id>{ids[std::size_t(c.to)]});
    EXPECT_GT(next.repaint_after, 0.0) << "a settled focus asks for no more frames";
  }
}

TEST(UiFocus, VanishedWidgetLosesFocus) {
  Context ctx;
  frame(ctx, 0.0, {}, [](Ui& root) { buttons(root); });
  frame(ctx, 0.1, {Event::key_press(Key::Tab)}, [](Ui& root) { buttons(root); });
  EXPECT_TRUE(ctx.focused().has_value());
  // A single frame without the buttons is enough to drop the focus. When the same ids return in
  // the next frame they do not get it back.
  frame(ctx, 0.2, {}, [](Ui&) {});
  frame(ctx, 0.3, {}, [](Ui& root) { buttons(root); });
  EXPECT_FALSE(ctx.focused().has_value());
}

// The number after the key is the physical scancode. Matching is exact in both directions: asking
// for no modifiers skips the press with shift, and releases never match. Of six events, two plain
// Space presses, the shifted one and B are consumed in turn, leaving A and the release.
TEST(InputEvents, ConsumeKeyRemovesExactlyTheMatchingPress) {
  const Modifiers none{}, shift{false, false, true};
  InputState in;
  RawInput raw;
  raw.events = {Event::key_press(Key::A, 4), Event::key_release(Key::Space, 44), Event::key_press(Key::Space, 44, shift),
                Event::key_press(Key::Space, 44), Event::key_press(Key::Space, 44), Event::key_press(Key::B, 5)};
  in.begin(std::move(raw), 0.0);
  ASSERT_TRUE(in.consume_key(none, Key::Space));
  // The list now holds A, the Space release, the shifted Space, one plain Space and B, in their
  // old order. These checks come before the next consume_key, which removes another entry.
  const auto& ev = in.events();
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_FALSE(ev[1].pressed);                   // the release stays
  EXPECT_TRUE(ev[2].modifiers.shift);            // other modifiers stay
  EXPECT_EQ(ev[3].key, Key::Space);              // the second press stays
  EXPECT_TRUE(in.consume_key(none, Key::Space));
  EXPECT_FALSE(in.consume_key(none, Key::Space));
  EXPECT_TRUE(in.consume_key(shift, Key::Space));
  EXPECT_FALSE(in.consume_scancode(none, 44));   // only the release is left
  EXPECT_TRUE(in.consume_scancode(none, 5));     // by physical position
  ASSERT_EQ(in.events().size(), 2u);
  EXPECT_EQ(in.events()[0].key, Key::A);
}

// The frames form one session, so their times matter: the second click comes 0.1 s after the first
// and counts as double, while the later presses start a second or so on, far enough away not to
// join them.
TEST(UiPointer, ClickDoubleClickAndDrag) {
  Context ctx;
  const Pos2 in{25, 10}, out{400, 300};
  auto widget = [](Ui& root) { return root.allocate_response({50, 20}, Sense::click_and_drag()); };
  // The pointer is moved over the widget in a frame of its own before the first press.
  frame(ctx, 0.0, {Event::pointer_moved(in)}, [&](Ui& root) { EXPECT_TRUE(widget(root).hovered()); });
  // Press and release arrive in the same frame and still make one click, so a quick click is not
  // lost when frames are slow.
  frame(ctx, 0.1, {Event::pointer_button(in, PointerButton::Primary, true), Event::pointer_button(in, PointerButton::Primary, false)},
        [&](Ui& root) {
          const Response r = widget(root);
          EXPECT_TRUE(r.clicked());
          EXPECT_FALSE(r.double_clicked());
          EXPECT_FALSE(r.keyboard_activated);
        });
  frame(ctx, 0.2, {Event::pointer_button(in, PointerButton::Primary, true), Event::pointer_button(in, PointerButton::Primary, false)},
        [&](Ui& root) { EXPECT_TRUE(widget(root).double_clicked()); });
  // Pressed inside, released outside: no click.
  frame(ctx, 1.0, {Event::pointer_button(in, PointerButton::Primary, true)}, [&](Ui& root) {
    EXPECT_TRUE(widget(root).is_pointer_button_down_on());
  });
  frame(ctx, 1.1, {Event::pointer_moved(out), Event::pointer_button(out, PointerButton::Primary, false)},
        [&](Ui& root) { EXPECT_FALSE(widget(root).clicked()); });
  // A press that moves past the threshold drags instead of clicking.
  frame(ctx, 2.0, {Event::pointer_moved(in), Event::pointer_button(in, PointerButton::Primary, true)}, [&](Ui& root) { widget(root); });
  // From 25 to 45 is 20 px, past the drag threshold. The same frame reports the start of the drag
  // and its movement.
  frame(ctx, 2.1, {Event::pointer_moved({45, 10})}, [&](Ui& root) {
    const Response r = widget(root);
    EXPECT_TRUE(r.drag_started());
    EXPECT_TRUE(r.dragged());
    EXPECT_FLOAT_EQ(r.drag_delta().x, 20.0f);
  });
  frame(ctx, 2.2, {Event::pointer_button({45, 10}, PointerButton::Primary, false)}, [&](Ui& root) {
    // Letting go over the widget would otherwise count as a click; once a drag has begun, the
    // release just ends it.
    const Response r = widget(root);
    EXPECT_TRUE(r.drag_stopped());
    EXPECT_FALSE(r.clicked());
  });
}

// Clicks are timed by their events, not by the frames that report them: a
// slow frame between two quick clicks keeps them a double-click.
TEST(UiPointer, DoubleClickIsTimedByTheEventsNotTheFrames) {
  struct Case {
    const char* name;
    double first_event, second_event;  // NaN: the event carries no time
    double second_frame;
    bool double_click;
  };
  // NaN marks an event without a time of its own, which then counts as happening at its frame's
  // time.
  const double none = std::numeric_limits<double>::quiet_NaN();
  // Going by event times, 0.98 to 1.10 is a double-click though the frames are 0.6 s apart, and
  // 0.70 to 1.10 is not though they are 0.1 s apart. A time later than its frame is held to the
  // frame: 5.0 becomes 1.6, which is 0.62 s after the first click.
  const Case cases[] = {
      {"events 120 ms apart, frames 600 ms apart", 0.98, 1.10, 1.6, true},
      {"events 400 ms apart, frames 600 ms apart", 0.98, 1.38, 1.6, false},
      {"events 400 ms apart, frames 100 ms apart", 0.70, 1.10, 1.1, false},
      {"no event times: the frames' 200 ms", none, none, 1.2, true},
      {"no event times: the frames' 600 ms", none, none, 1.6, false},
      {"an event time past its frame counts as the frame's", 0.98, 5.0, 1.6, false},
  };
  const Pos2 in{25, 10};
  // Press and release carry the same time, so only the gap between two clicks varies from case to
  // case.
  auto click = [&](double at) {
    return std::vector<Event>{Event::pointer_button_at(at, in, PointerButton::Primary, true),
                              Event::pointer_button_at(at, in, PointerButton::Primary, false)};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context for each case, so that a click from the last case cannot pair with the first
    // click of this one.
    Context ctx;
    Response r;
    auto widget = [&](Ui& root) { r = root.allocate_response({50, 20}, Sense::click_and_drag()); };
    frame(ctx, 0.5, {Event::pointer_moved(in)}, widget);
    frame(ctx, 1.0, click(c.first_event), widget);
    ASSERT_TRUE(r.clicked());
    EXPECT_FALSE(r.double_clicked());
    frame(ctx, c.second_frame, click(c.second_event), widget);
    ASSERT_TRUE(r.clicked());
    EXPECT_EQ(r.double_clicked(), c.double_click);
    EXPECT_DOUBLE_EQ(ctx.time(), c.second_frame);  // animations keep the frame clock
  }
}

// The shell's placing of button events: SDL's read stamps by its ticks, the
// X server's stamps by the smallest lag seen, never after their read.
TEST(EventClock, PlacesServerStampsByTheirOwnSpacing) {
  EventClock clock;
  // Pins this tick value to 10.0 s. Ticks are 32-bit milliseconds compared by wrapped difference:
  // 0x10 lies 272 ms later, across the wrap, and 0xFFFFFE00 lies 256 ms earlier.
  clock.sync_ticks(0xFFFFFF00u, 10.0);  // SDL's ticks about to wrap
  EXPECT_DOUBLE_EQ(clock.from_ticks(0xFFFFFF00u), 10.0);
  EXPECT_NEAR(clock.from_ticks(0x00000010u), 10.272, 1e-9);
  EXPECT_NEAR(clock.from_ticks(0xFFFFFE00u), 9.744, 1e-9);
  struct Step {
    std::uint32_t server_ms;
    double read_at, expected;
  };
  // The steps share one clock, so their order counts. The first read puts server time 1.000 at
  // 10.010, an offset of 9.010, which places 1.120 at 10.130. Server time 1.300 would fall at
  // 10.310, after its read at 10.305, so the offset drops to 9.005. At 4.000 that would give
  // 13.005 against a read at 20.0, seven seconds off, so the clock starts afresh from the read.
  // Across the wrap the stamps are 128 ms apart.
  const Step steps[] = {
      {1000, 10.010, 10.010},   // the first read sets the lag (10 ms)
      {1120, 10.600, 10.130},   // read after a slow frame: placed 120 ms after the first
      {1300, 10.305, 10.305},   // read at once (5 ms): a smaller lag from here on
      {4000, 20.000, 20.000},   // far behind the lag seen: the server's clock moved, the read holds
      {4100, 20.100, 20.100},
      {0xFFFFFFF0u, 30.0, 30.0},  // a jump to just before the 32-bit wrap
      {0x00000070u, 30.900, 30.128},  // across the wrap
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.server_ms);
    const double at = clock.from_server(s.server_ms, s.read_at);
    EXPECT_NEAR(at, s.expected, 1e-9);
    // An event cannot have happened after it was read; a later time would put it ahead of the
    // frame that reports it.
    EXPECT_LE(at, s.read_at);
  }
}

// The response is overwritten in each frame, so the checks see the second one, with click and Tab.
// A disabled widget is also left out of the Tab order, and with nothing else on screen the focus
// stays empty.
TEST(UiPointer, DisabledRegionSensesNothing) {
  Context ctx;
  const Pos2 in{25, 10};
  auto body = [](Ui& root, Response& r) {
    root.add_enabled_ui(false, [&](Ui& ui) { r = ui.allocate_response({50, 20}, Sense::click_only()); });
  };
  Response r;
  frame(ctx, 0.0, {Event::pointer_moved(in)}, [&](Ui& root) { body(root, r); });
  frame(ctx, 0.1, {Event::pointer_button(in, PointerButton::Primary, true), Event::pointer_button(in, PointerButton::Primary, false),
                   Event::key_press(Key::Tab)},
        [&](Ui& root) { body(root, r); });
  EXPECT_FALSE(r.hovered());
  EXPECT_FALSE(r.clicked());
  EXPECT_FALSE(ctx.focused().has_value());
}

TEST(UiLayers, PopupAboveTakesThePointerAndClosesOnOutsideClick) {
  Context ctx;
  const Id popup = Id::make("menu");
  bool below_hovered = false, popup_shown = false;
  auto body = [&](Ui& root) {
    const Response anchor = root.allocate_response({100, 20}, Sense::click_only());
    const Response under = root.allocate_response({100, 100}, Sense::click_only());
    below_hovered = under.hovered();
    // Opening comes before popup_below is called, so the pop-up is already shown in the frame of
    // the click.
    if (anchor.clicked()) ctx.open_popup(popup);
    popup_shown = popup_below(root, popup, anchor, 100, [](Ui& ui) { ui.allocate_response({90, 60}, Sense::click_only()); });
  };
  const Pos2 a{10, 10}, over{20, 40}, far{500, 500};
  frame(ctx, 0.0, {Event::pointer_moved(a)}, body);
  frame(ctx, 0.1, {Event::pointer_button(a, PointerButton::Primary, true), Event::pointer_button(a, PointerButton::Primary, false)}, body);
  EXPECT_TRUE(popup_shown);
  // This point lies on both the lower widget and the pop-up. The lower one reads its hover before
  // popup_below runs in this frame, so it has to be covered by the pop-up known from the frame
  // before.
  frame(ctx, 0.2, {Event::pointer_moved(over)}, body);
  EXPECT_FALSE(below_hovered);  // the pop-up layer is on top there
  // The press far away lands on neither the anchor nor the pop-up, and that is what closes it.
  frame(ctx, 0.3, {Event::pointer_moved(far), Event::pointer_button(far, PointerButton::Primary, true),
                   Event::pointer_button(far, PointerButton::Primary, false)},
        body);
  EXPECT_FALSE(ctx.is_popup_open(popup));
}

// A pop-up opened from inside a floating area (a list in the settings
// window) is painted above the area and takes the pointer above it too.
TEST(UiLayers, APopUpOpenedInsideAnAreaTakesThePointerOverIt) {
  Context ctx;
  const Id popup = Id::make("menu");
  bool row_clicked = false, under_clicked = false;
  auto body = [&](Ui&) {
    AreaOptions o;
    o.id = Id::make("window");
    o.pos = {0, 0};
    show_area(ctx, o, [&](Ui& ui) {
      const Response anchor = ui.allocate_response({100, 20}, Sense::click_only());
      // Both flags gather with "or" because the body runs four times for one click, and a plain
      // assignment would lose the click in the next frame. This widget reaches under the pop-up,
      // so the second click could land on either.
      under_clicked |= ui.allocate_response({300, 300}, Sense::click_only()).clicked();
      if (anchor.clicked()) ctx.open_popup(popup);
      popup_below(ui, popup, anchor, 100,
                  [&](Ui& p) { row_clicked |= p.allocate_response({90, 60}, Sense::click_only()).clicked(); });
    });
  };
  double t = 0.0;
  // Move, press and release get a frame each, as with a real mouse, and an empty frame follows so
  // that whatever the click changed has settled.
  auto click = [&](Pos2 p) {
    frame(ctx, t += 0.1, {Event::pointer_moved(p)}, body);
    frame(ctx, t += 0.1, {Event::pointer_button(p, PointerButton::Primary, true)}, body);
    frame(ctx, t += 0.1, {Event::pointer_button(p, PointerButton::Primary, false)}, body);
    frame(ctx, t += 0.1, {}, body);
  };
  click({10, 10});
  ASSERT_TRUE(ctx.is_popup_open(popup));
  click({20, 50});  // on the pop-up's row, over the area's own widget
  EXPECT_TRUE(row_clicked);
  EXPECT_FALSE(under_clicked) << "the click went through the pop-up";
}

TEST(UiTooltip, ShowsAfterTheDelayAndAsksForARepaintUntilThen) {
  Context ctx;
  const Pos2 p{10, 10};
  auto body = [](Ui& root) { root.allocate_response({50, 20}, Sense::click_only()).on_hover_text("Hint"); };
  // Looks for painted shapes and not just for a layer, since a tooltip layer may be there with
  // nothing in it.
  auto has_tooltip = [&](const FrameOutput& out) {
    for (const auto& l : out.layers)
      if (l.layer.order == Order::Tooltip && !l.shapes.empty()) return true;
    return false;
  };
  frame(ctx, 0.0, {Event::pointer_moved(p)}, body);
  const FrameOutput early = frame(ctx, 0.2, {}, body);
  EXPECT_FALSE(has_tooltip(early));
  // The pointer rests and no more events come, so the frame must itself ask to be run again no
  // later than the delay, or a waiting loop would never show the hint.
  EXPECT_LE(early.repaint_after, ctx.style()->interaction.tooltip_delay);
  EXPECT_TRUE(has_tooltip(frame(ctx, 1.0, {}, body)));
}

// A hover text stays inside the window wherever the pointer rests: 5 px
// from each edge and corner of a wide window, and of one narrower than the
// tooltip's width (a small window at a large scale). Its frame keeps 4 px
// from every edge and never lies under the pointer.
TEST(UiTooltip, StaysInsideTheWindowAtEveryEdge) {
  const std::string text = "Click to latch sustain · hold Space for momentary sustain";
  struct Case {
    const char* name;
    Vec2 screen;
    Pos2 pointer;
  } cases[] = {
      {"middle", {1280, 620}, {640, 300}},
      {"5 px from the left", {1280, 620}, {5, 300}},
      {"5 px from the right", {1280, 620}, {1275, 300}},
      {"5 px from the top", {1280, 620}, {640, 5}},
      {"5 px from the bottom", {1280, 620}, {640, 615}},
      {"top-right corner", {1280, 620}, {1275, 5}},
      {"bottom-right corner", {1280, 620}, {1275, 615}},
      {"bottom-left corner", {1280, 620}, {5, 615}},
      {"narrow window, right edge", {260, 346}, {255, 20}},
      {"narrow window, bottom-left", {260, 346}, {5, 341}},
  };
  for (const Case& c : cases) {
    Context ctx;
    const Rect screen = Rect::from_min_size({0, 0}, c.screen);
    // The widget fills the window, so the pointer is over it in each of the cases, corners
    // included.
    auto body = [&](Ui& root) { root.allocate_response(c.screen, Sense::click_only()).on_hover_text(text); };
    double t = 0.0;
    auto run = [&](std::vector<Event> events) {
      // Built by hand because each case has its own window size. The step of 0.3 s takes the four
      // idle frames 1.2 s past the move.
      RawInput in = testing::input_at(t += 0.3, std::move(events));
      in.screen_rect = screen;
      ctx.begin_frame(std::move(in));
      {
        Ui root(ctx, LayerId::background(), Id::make("root"), screen, screen);
        body(root);
      }
      return ctx.end_frame();
    };
    run({Event::pointer_moved(c.pointer)});
    FrameOutput out;
    for (int i = 0; i < 4; ++i) out = run({});  // past the delay and the measuring frame
    std::optional<Rect> tip;
    std::string shown;
    for (const auto& l : out.layers) {
      if (l.layer.order != Order::Tooltip) continue;
      for (const auto& sh : l.shapes) {
        // The first rectangle in the tooltip layer is taken as its frame. The text is joined from
        // the laid-out shapes, so a hint cut short to fit a narrow window would fail the last
        // check.
        if (const auto* r = std::get_if<RectShape>(&sh.shape); r && !tip) tip = r->rect;
        if (const auto* tx = std::get_if<TextShape>(&sh.shape)) shown += tx->galley->text;
      }
    }
    // Stops the test here if no frame was painted, since the checks that follow read through the
    // optional.
    ASSERT_TRUE(tip) << c.name;
    EXPECT_GE(tip->min.x, 4.0f) << c.name;
    EXPECT_GE(tip->min.y, 4.0f) << c.name;
    EXPECT_LE(tip->max.x, c.screen.x - 4.0f) << c.name;
    EXPECT_LE(tip->max.y, c.screen.y - 4.0f) << c.name;
    EXPECT_FALSE(tip->contains(c.pointer)) << c.name << ": under the pointer";
    EXPECT_EQ(shown, text) << c.name << ": the whole text";
  }
}

TEST(UiScroll, WheelMovesTheOffsetWithinTheContent) {
  Context ctx;
  ScrollAreaOutput out;
  auto body = [&](Ui& root) {
    ScrollAreaOptions o;
    o.id_salt = "list";
    o.max_height = 100;
    out = scroll_area(root, o, [](Ui& ui) {
      for (int i = 0; i < 10; ++i) ui.allocate_exact_size({50, 30}, Sense::hover());
    });
  };
  // Puts the pointer over the list before the wheel turns, and gives the area one frame to lay out
  // its content.
  frame(ctx, 0.0, {Event::pointer_moved({10, 10})}, body);
  EXPECT_FLOAT_EQ(out.inner_rect.height(), 100.0f);
  // A wheel movement of -50 adds 50 to the offset. The next one, far too large, stops at the
  // content's height less the 100 px view, so the last row ends at the lower edge.
  frame(ctx, 0.1, {Event::scroll({0, -50})}, body);
  EXPECT_FLOAT_EQ(out.offset, 50.0f);
  frame(ctx, 0.2, {Event::scroll({0, -5000})}, body);
  EXPECT_FLOAT_EQ(out.offset, out.content_size.y - 100.0f);
}

// A row that asks to be seen moves the view just far enough, both ways; a
// row already in view moves nothing.
TEST(UiScroll, ARowAskingToBeShownIsScrolledIntoView) {
  // Ten rows of 30 in a view of 100; each step asks for one row.
  struct Case {
    // Row 8 spans 240 to 270, so showing it under the lower edge needs 270 - 100 = 170. Row 1 then
    // lies above the view and brings it up to 30. Row 2, at 60 to 90, is already inside 30 to 130
    // and changes nothing. Row 9 gives 200, the largest offset possible.
    std::vector<int> asks;
    float offset;
  } cases[] = {{{8}, 170}, {{8, 1}, 30}, {{8, 1, 2}, 30}, {{9}, 200}, {{0}, 0}};
  for (const auto& c : cases) {
    Context ctx;
    ScrollAreaOutput out;
    // -1 stands for no request, as it matches no row.
    int reveal = -1;
    auto body = [&](Ui& root) {
      ScrollAreaOptions o;
      o.id_salt = "list";
      o.max_height = 100;
      out = scroll_area(root, o, [&](Ui& ui) {
        // Without gaps, row i spans 30i to 30i + 30, which is what the expected offsets are worked
        // from.
        ui.set_item_spacing({0, 0});
        for (int i = 0; i < 10; ++i) {
          const Rect r = ui.allocate_exact_size({50, 30}, Sense::hover()).first;
          if (i == reveal) ui.scroll_to_rect(r);
        }
      });
    };
    double t = 0.0;
    frame(ctx, t, {}, body);
    for (int row : c.asks) {
      reveal = row;
      const float before = out.offset;
      const FrameOutput asked = frame(ctx, t += 0.1, {}, body);
      // The request lasts one frame. The next runs without it, so the offset has to stay where the
      // request put it.
      reveal = -1;
      frame(ctx, t += 0.1, {}, body);
      // A row already in view moves nothing, and then the test makes no demand on the repaint
      // time.
      if (out.offset != before) {
        EXPECT_EQ(asked.repaint_after, 0.0) << "the moved view is drawn at once";
      }
    }
    EXPECT_FLOAT_EQ(out.offset, c.offset) << "last ask " << c.asks.back();
  }
}

// The bar of a sideways area: its look at rest, hovered and dragged comes
// from the style (widget fills, not the text colour); the handle follows the
// pointer it was taken by, and a press on the track brings it there.
TEST(UiScroll, SidewaysBarDragsJumpsAndTakesTheStyleColours) {
  Context ctx;
  // A copy of the current style with plainly different colours and opacities for rest, hover and
  // drag, so a painted colour tells which state the bar took it from.
  auto style = std::make_shared<Style>(*ctx.style());
  auto& sc = style->spacing.scroll;
  sc.floating = true;
  sc.bar_width = 7;
  sc.floating_width = 5;
  sc.floating_allocated_width = 7;
  sc.bar_outer_margin = 0;
  sc.dormant_background_opacity = 0.1f, sc.active_background_opacity = 0.2f, sc.interact_background_opacity = 0.36f;
  sc.dormant_handle_opacity = 0.78f, sc.active_handle_opacity = 0.88f, sc.interact_handle_opacity = 1.0f;
  sc.foreground_color = false;
  style->visuals.widgets.inactive.bg_fill = Color32::from_rgb(200, 0, 0);
  style->visuals.widgets.hovered.bg_fill = Color32::from_rgb(0, 200, 0);
  style->visuals.widgets.active.bg_fill = Color32::from_rgb(0, 0, 200);
  style->visuals.extreme_bg_color = Color32::from_rgb(100, 100, 100);
  ctx.set_style(style);
  ScrollAreaOutput out;
  auto body = [&](Ui& root) {
    Ui area = root.child_ui({{0, 0}, {200, 100}}, Layout::top_down());
    ScrollAreaOptions o;
    o.id_salt = "sideways";
    o.horizontal = true;
    o.max_height = 47;  // content 40 + the bar's 7
    out = scroll_area(area, o, [](Ui& ui) { ui.allocate_exact_size({600, 40}, Sense::hover()); });
  };
  // The last two rectangles painted are the track and the handle.
  auto bar = [](const FrameOutput& f) {
    std::vector<RectShape> rects;
    for (const auto& l : f.layers)
      for (const auto& cs : l.shapes)
        if (const auto* r = std::get_if<RectShape>(&cs.shape)) rects.push_back(*r);
    // With fewer than two rectangles the index wraps to a huge number and at() throws, so a
    // missing bar ends the test instead of reading past the list.
    return std::pair{rects.at(rects.size() - 2), rects.back()};
  };
  // The handle takes the visible share of the track: 200 × 200 / 600 = 66.7 px, which leaves 133.3
  // px of travel for 400 px of content offset.
  const float handle_len = 200.0f * 200.0f / 600.0f, travel = 200.0f - handle_len;
  struct Step {
    const char* name;
    std::vector<Event> events;
    float want_offset;
    Color32 handle_color;
    float handle_opacity;
    float track_opacity;
    float width;
  };
  const Color32 red = style->visuals.widgets.inactive.bg_fill, green = style->visuals.widgets.hovered.bg_fill,
                blue = style->visuals.widgets.active.bg_fill;
  // The bar lies at y 40 to 47. Taken at x = 20 and moved to 70, the handle shifts 50 px, which is
  // 50 / 133.3 × 400 = 150 of offset. Once taken it follows x even when the pointer leaves the
  // strip. A press on the track centres the handle there and then stops at the ends: 190 - 33.3 is
  // past the travel of 133.3, so the offset is 400.
  const Step steps[] = {
      {"at rest", {Event::pointer_moved({100, 20})}, 0.0f, red, 0.78f, 0.1f, 5.0f},
      {"hovered", {Event::pointer_moved({20, 44})}, 0.0f, green, 0.88f, 0.2f, 7.0f},
      {"taken 20 px into the handle", {Event::pointer_button({20, 44}, PointerButton::Primary, true)}, 0.0f, blue,
       1.0f, 0.36f, 7.0f},
      {"dragged 50 px", {Event::pointer_moved({70, 44})}, 50.0f / travel * 400.0f, blue, 1.0f, 0.36f, 7.0f},
      {"dragged off the bar", {Event::pointer_moved({90, 90})}, 70.0f / travel * 400.0f, blue, 1.0f, 0.36f, 7.0f},
      {"released", {Event::pointer_button({90, 90}, PointerButton::Primary, false)}, 70.0f / travel * 400.0f, red,
       0.78f, 0.1f, 5.0f},
      {"press on the track near the end", {Event::pointer_moved({190, 44}),
        Event::pointer_button({190, 44}, PointerButton::Primary, true)}, 400.0f, blue, 1.0f, 0.36f, 7.0f},
      {"press on the track at the start", {Event::pointer_button({190, 44}, PointerButton::Primary, false),
        Event::pointer_moved({5, 44}), Event::pointer_button({5, 44}, PointerButton::Primary, true)}, 0.0f, blue,
       1.0f, 0.36f, 7.0f},
  };
  frame(ctx, 0.0, {}, body);  // the first frame learns the content's size
  double t = 0.1;
  for (const Step& st : steps) {
    // The steps run in one context, so a step inherits the held button, the pointer and the offset
    // from the one before it.
    const FrameOutput f = frame(ctx, t += 0.1, st.events, body);
    EXPECT_NEAR(out.offset, st.want_offset, 1e-3) << st.name;
    const auto [track, handle] = bar(f);
    EXPECT_EQ(handle.fill, st.handle_color.gamma_multiply(st.handle_opacity)) << st.name;
    EXPECT_EQ(track.fill, style->visuals.extreme_bg_color.gamma_multiply(st.track_opacity)) << st.name;
    EXPECT_FLOAT_EQ(handle.rect.height(), st.width) << st.name;
    // The lower edge stays at 47 in each state, so the bar thickens upwards, from 5 px at rest to
    // 7 px when hovered.
    EXPECT_FLOAT_EQ(handle.rect.max.y, 47.0f) << st.name;
    EXPECT_NEAR(handle.rect.width(), handle_len, 1e-3) << st.name;
  }
  EXPECT_FLOAT_EQ(out.inner_rect.height(), 40.0f) << "the bar keeps its own strip below the content";
}

TEST(UiAccessibility, RecordsAreCollectedPerFrame) {
  Context ctx;
  const FrameOutput first = frame(ctx, 0.0, {}, [](Ui& root) {
    AccessNode node;
    node.role = AccessRole::Button;
    node.label = "Play";
    // The record is given a role and a label only; its rectangle comes from the response it is
    // attached to, hence the width of 50 below.
    root.allocate_response({50, 20}, Sense::click_only()).widget_info(node);
  });
  ASSERT_EQ(first.accessibility.size(), 1u);
  EXPECT_EQ(first.accessibility[0].label, "Play");
  EXPECT_EQ(first.accessibility[0].role, AccessRole::Button);
  EXPECT_FLOAT_EQ(first.accessibility[0].rect.width(), 50.0f);
  // Records belong to one frame: with no widget laid out the list is empty, not left over from the
  // last one.
  EXPECT_TRUE(frame(ctx, 0.1, {}, [](Ui&) {}).accessibility.empty());
}

TEST(Painter, RecordsClippedFadedShapesAndReservedSlots) {
  Context ctx;
  const FrameOutput out = frame(ctx, 0.0, {}, [](Ui& root) {
    Painter p = root.painter().with_clip_rect({{0, 0}, {100, 100}});
    // Takes the first place in the layer now and is filled after the rectangle is painted, so the
    // late shape still lies below it.
    const ShapeIdx slot = p.add_reserved();
    p.set_opacity(0.5f);
    p.rect_filled({{10, 10}, {20, 20}}, CornerRadius::same(3), Color32::from_rgb(200, 100, 50));
    p.set(slot, RectShape{{{0, 0}, {50, 50}}, {}, Color32::white(), {}, StrokeKind::Inside});
    p.set_opacity(0.0f);
    p.circle_filled({5, 5}, 3, Color32::white());  // invisible painter adds nothing visible
  });
  ASSERT_EQ(out.layers.size(), 1u);
  const auto& shapes = out.layers[0].shapes;
  // The shape painted at zero opacity still takes a place, as an empty one, so the positions of
  // the others do not depend on opacity.
  ASSERT_EQ(shapes.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<RectShape>(shapes[0].shape));  // the slot keeps its place below
  const auto& faded = std::get<RectShape>(shapes[1].shape);
  // Half opacity scales the four premultiplied channels alike: 200, 100, 50 become 100, 50, 25,
  // and alpha 127.5 rounds to 128.
  EXPECT_EQ(faded.fill, Color32::from_rgba_premultiplied(100, 50, 25, 128));
  EXPECT_TRUE(rect_eq(shapes[1].clip, {{0, 0}, {100, 100}}));
  EXPECT_TRUE(std::holds_alternative<NoopShape>(shapes[2].shape));
}

// Soft edges are triangles that fade to alpha 0. In premultiplied colours no channel may exceed
// alpha, so a vertex with alpha 0 must be fully zero; leftover colour there would show as a tinted
// rim. The shapes cover a filled and stroked rectangle, a shadow, a translucent circle and text.
TEST(Tessellation, FringesFadeToZeroNotToColouredTransparency) {
  Context ctx;
  const FrameOutput out = frame(ctx, 0.0, {}, [](Ui& root) {
    Painter& p = root.painter();
    p.rect({{10, 10}, {110, 60}}, {2, 8, 16, 0}, Color32::from_rgb(240, 200, 40), {2, Color32::from_rgb(10, 200, 250)},
           StrokeKind::Outside);
    p.shadow({{10, 80}, {110, 130}}, CornerRadius::same(8), {{0, 4}, 16, 0, Color32{0, 0, 0, 120}});
    p.circle_filled({200, 50}, 20, Color32::from_rgba_unmultiplied(255, 0, 0, 128));
    p.text({150, 150}, Align2::left_top(), "Text", FontId{14, FontFamily::proportional()}, Color32::white());
  });
  auto t = ctx.tessellate(out);
  // Borrowed from the tessellation, which has to stay alive while the vertices are read.
  auto* data = static_cast<ImDrawData*>(t->native());
  ASSERT_GT(t->vertex_count(), 0u);
  std::size_t transparent = 0;
  for (int l = 0; l < data->CmdListsCount; ++l)
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
      // Red is in the lowest byte and alpha in the highest, the default packing of ImGui's vertex
      // colours.
      const std::uint32_t a = v.col >> 24, r = v.col & 0xFF, g = (v.col >> 8) & 0xFF, b = (v.col >> 16) & 0xFF;
      EXPECT_LE(r, a);  // premultiplied
      EXPECT_LE(g, a);
      EXPECT_LE(b, a);
      transparent += a == 0;
    }
  EXPECT_GT(transparent, 0u);  // there were fringes to check
  EXPECT_FLOAT_EQ(data->FramebufferScale.x, 1.0f);
}

// A frame that paints what is already on screen is not painted again; a
// change of any pixel source, of the size or of the textures is.
TEST(ShownFrame, RepaintsOnlyWhatWouldLookDifferent) {
  Context ctx;
  auto paint = [&](double t, Color32 fill, Pos2 text_at) {
    return frame(ctx, t, {}, [&](Ui& root) {
      root.painter().rect_filled({{10, 10}, {110, 60}}, CornerRadius::same(4), fill);
      root.painter().text(text_at, Align2::left_top(), "Text", FontId{14, FontFamily::proportional()},
                          Color32::white());
    });
  };
  const Color32 red = Color32::from_rgb(200, 0, 0), blue = Color32::from_rgb(0, 0, 200);
  // One tracker goes through the whole table, so each row is judged against the frame before it:
  // blue counts as a change after red, and the same blue counts as a change again only for another
  // reason.
  ShownFrame shown;
  struct Step {
    const char* what;
    Color32 fill;
    Pos2 text_at;
    int width;
    bool textures_changed, forget, painted;
  } steps[] = {
      {"the first frame", red, {150, 150}, 200, false, false, true},
      {"the same frame again", red, {150, 150}, 200, false, false, false},
      {"and again", red, {150, 150}, 200, false, false, false},
      {"another colour", blue, {150, 150}, 200, false, false, true},
      {"text moved by a pixel", blue, {151, 150}, 200, false, false, true},
      {"another drawable size", blue, {151, 150}, 300, false, false, true},
      {"a texture changed", blue, {151, 150}, 300, true, false, true},
      {"the window was exposed", blue, {151, 150}, 300, false, true, true},
      {"unchanged after all that", blue, {151, 150}, 300, false, false, false},
  };
  double t = 0.0;
  for (int i = 0; i < 3; ++i) ctx.tessellate(paint(t += 0.1, red, {150, 150}));  // the font's glyphs rasterised
  for (const Step& s : steps) {
    const FrameOutput out = paint(t += 0.1, s.fill, s.text_at);
    auto tess = ctx.tessellate(out);
    // Drops what is known to be on screen. The frame itself is the same as the one before, but it
    // must be painted again because the window's content may be gone.
    if (s.forget) shown.forget();
    // The call both compares and remembers: a frame reported as changed becomes the one the next
    // call is measured against. Changed textures force a repaint even when the shapes are equal.
    EXPECT_EQ(shown.changed(*tess, s.width, 150, s.textures_changed), s.painted) << s.what;
  }
}

// The zones overlap, so their order decides: resize borders first, then widgets, then the drag
// area. At (1212, 3) the edge wins, because the button starts at y = 8; at (1210, 20) the button
// wins over the title bar. The corner squares are 12 px, so (1270, 615) lies in one, past 1268 and
// 608. A maximised window has no borders, and its top rows drag.
TEST(WindowHitTest, ResizeBordersDragZonesAndWidgetsInThem) {
  WindowZones z;
  z.drag = {{{0, 0}, {1280, 40}}};
  z.interactive = {{{1200, 8}, {1230, 32}}};
  z.resize_corner = 12;
  z.resize_edge = 6;
  const Vec2 size{1280, 620};
  struct Case { Pos2 p; bool maximized; HitZone want; };
  const Case cases[] = {
      {{2, 2}, false, HitZone::ResizeTopLeft},
      {{11, 3}, false, HitZone::ResizeTopLeft},      // the corner square reaches past the edge band
      {{1270, 615}, false, HitZone::ResizeBottomRight},
      {{1212, 3}, false, HitZone::ResizeTop},
      {{640, 2}, false, HitZone::ResizeTop},
      {{1279, 300}, false, HitZone::ResizeRight},
      {{1279, 619}, false, HitZone::ResizeBottomRight},
      {{2, 619}, false, HitZone::ResizeBottomLeft},
      {{640, 20}, false, HitZone::Draggable},
      {{1210, 20}, false, HitZone::Normal},   // a button in the title bar
      {{640, 300}, false, HitZone::Normal},
      {{640, 2}, true, HitZone::Draggable},   // maximised: no border
  };
  for (const Case& c : cases) EXPECT_EQ(hit_test(z, c.p, size, c.maximized), c.want) << c.p.x << "," << c.p.y;
}

TEST(WindowHitTest, ZonesComeFromTheFrame) {
  Context ctx;
  const FrameOutput out = frame(ctx, 0.0, {}, [&](Ui& root) {
    ctx.add_window_drag_zone({{0, 0}, {1280, 40}});
    // Nobody registers this button as a zone: sensing clicks is enough for the frame to list it as
    // interactive, which takes it out of the drag area.
    root.allocate_response({30, 20}, Sense::click_only());
  });
  EXPECT_EQ(hit_test(out.zones, {20, 15}, {1280, 620}, false), HitZone::Normal);
  EXPECT_EQ(hit_test(out.zones, {100, 30}, {1280, 620}, false), HitZone::Draggable);
}

TEST(Waker, WakesAWaitingLoopFromAnotherThread) {
  Context ctx;
  auto waker = ctx.waker();
  // With no wake pending, a wait of zero seconds returns false at once.
  EXPECT_FALSE(waker->wait_for(0.0));
  // The thread captures its own copy of the waker handle. Whether it wakes before or after the
  // wait below begins, the wake must not be lost.
  std::thread t([waker] { waker->wake(); });
  // The 30 s are an upper limit for a slow machine; the wait returns as soon as the wake arrives.
  EXPECT_TRUE(waker->wait_for(30.0));
  t.join();
  waker->wake();
  // The first wake was used up by the wait, so this frame answers the second. The frame after has
  // nothing pending, and its infinite repaint_after lets the loop sleep until an event.
  EXPECT_EQ(frame(ctx, 0.0, {}, [](Ui&) {}).repaint_after, 0.0);  // a pending wake repaints
  EXPECT_TRUE(std::isinf(frame(ctx, 0.1, {}, [](Ui&) {}).repaint_after));
}

TEST(TextEdit, TypingEditsTheFieldAndStaysAwayFromLaterReaders) {
  Context ctx;
  std::string text = "ab";
  bool changed = false;
  bool space_seen = false;
  auto body = [&](Ui& root) {
    TextEditOptions o;
    o.id = Id::make("field");
    o.font = {13, FontFamily::proportional()};
    o.text_color = Color32::white();
    o.width = 120;
    Response r = text_edit_singleline(root, text, o);
    // Gathered over the frames, because the change is reported in the frame of the typing and the
    // body runs again after it.
    changed |= r.changed();
    space_seen = ctx.input().key_pressed(Key::Space);
  };
  frame(ctx, 0.0, {}, body);
  // Asked for from outside the frame, by the same id the field is given in its options. The two
  // frames that follow let the field take the focus before anything is typed.
  ctx.request_focus(Id::make("field"));
  frame(ctx, 0.1, {}, body);
  frame(ctx, 0.15, {}, body);
  // A keystroke arrives twice, as a key press and as the text it produces. The field must insert
  // the text once, at the end of what it holds: "ab" and " c" give "ab c".
  FrameOutput out = frame(ctx, 0.2, {Event::key_press(Key::Space), Event::text_input(" c")}, body);
  frame(ctx, 0.3, {Event::key_release(Key::Space)}, body);
  EXPECT_TRUE(out.wants_text_input);
  EXPECT_FALSE(space_seen);
  EXPECT_TRUE(changed);
  EXPECT_EQ(text, "ab c");
}

}  // namespace
}  // namespace corvina::kit

namespace corvina::kit {
namespace {

// The field reaches the clipboard through the context in both directions: pasting calls the reader
// installed by the host, and copying leaves the text in the frame's output for the shell to pass
// on.
TEST(TextEdit, PasteReadsTheClipboardAndCopyReachesTheShell) {
  Context ctx;
  ctx.set_clipboard_reader([] { return std::string("pasted"); });
  std::string text = "x";
  auto body = [&](Ui& root) {
    TextEditOptions o;
    o.id = Id::make("field");
    o.font = {13, FontFamily::proportional()};
    o.text_color = Color32::white();
    text_edit_singleline(root, text, o);
  };
  const Modifiers ctrl{false, true, false};
  testing::frame(ctx, 0.0, {}, body);
  ctx.request_focus(Id::make("field"));
  testing::frame(ctx, 0.1, {}, body);
  testing::frame(ctx, 0.2, {}, body);
  // Press and release go in separate frames, as a real key would, and the pasted text lands after
  // the "x" already there.
  testing::frame(ctx, 0.3, {Event::key_press(Key::V, 25, ctrl)}, body);
  testing::frame(ctx, 0.4, {Event::key_release(Key::V, 25, ctrl)}, body);
  EXPECT_EQ(text, "xpasted");
  // Selects the whole text, since copying takes the selection. The output is then kept from the
  // very frame of the Ctrl+C press, which is where the copied text is handed over.
  testing::frame(ctx, 0.5, {Event::key_press(Key::A, 4, ctrl)}, body);
  testing::frame(ctx, 0.6, {Event::key_release(Key::A, 4, ctrl)}, body);
  const FrameOutput out = testing::frame(ctx, 0.7, {Event::key_press(Key::C, 6, ctrl)}, body);
  EXPECT_EQ(out.copied_text, "xpasted");
}

}  // namespace
}  // namespace corvina::kit
