// The keybed widget and its housing headless: what a key looks like for the
// view it shows, its accessible description, and the housing's placeholder
// that releases the pointer's note.
#include <gtest/gtest.h>

#include "app/runtime_theme.hpp"
#include "theme/theme.hpp"
#include "toolkit/context.hpp"
#include "ui/keybed.hpp"

using namespace corvina;
namespace kb = ui::keybed;

namespace {

// Checks the keybed at three depths: pure functions that turn a key's state into a label or a
// look, the widget alone, and the housing around it. Frame-based tests set the input, call
// begin_frame, build a root Ui, show the widget and call end_frame, then read the accessibility
// records or the painted shapes. The housing tests own the pointer state and the command list and
// pass them in, so what a frame sends or releases can be checked afterwards. The helper here takes
// state before held, while the entry stores level, held, state.
performance::KeybedKey key(std::uint8_t state, std::uint8_t held, float level = 0.7f) { return {level, held, state}; }

// Runs body once as a complete frame of the given size. No time and no events are set, so the body
// sees a frame without pointer or key input.
kit::FrameOutput frame(kit::Context& ctx, kit::Vec2 size, const std::function<void(kit::Ui&)>& body) {
  kit::RawInput in;
  in.screen_rect = kit::Rect::from_min_size({0, 0}, size);
  ctx.begin_frame(std::move(in));
  {
    // The root Ui lives in its own block so that it is destroyed before end_frame collects the
    // output.
    kit::Ui root(ctx, kit::LayerId::background(), kit::Id::make("root"), ctx.screen_rect(), ctx.screen_rect());
    body(root);
  }
  return ctx.end_frame();
}

}  // namespace

TEST(KeybedWidget, AccessibleKeyDescriptions) {
  const auto& en = ui::ui_texts_for(1);
  // State 0 reads as held or sounding depending on the held byte, 1 as sustained and 2 as idle.
  struct Case {
    std::uint8_t note;
    performance::KeybedKey entry;
    const char* want;
  } cases[] = {
      {60, key(0, 1), "Piano key C4 · held"},
      {60, key(0, 0), "Piano key C4 · sounding"},
      {61, key(1, 0), "Piano key C#4 · sustained"},
      {21, key(2, 1), "Piano key A0 · idle"},  // an idle entry's held byte is ignored
  };
  for (const auto& c : cases) EXPECT_EQ(kb::key_semantics_label(en, c.note, c.entry), c.want);
}

TEST(KeybedWidget, PressedKeysSinkAndTintWhileSustainedKeysOnlyGlow) {
  const auto colors = kb::KeybedColors::from(ui::Palette::dark());
  const auto layout = kb::layout(1040, 200);
  // The layout stores keys from A0, note 21, upwards, so a note's index is the note minus 21: C4
  // is 60 - 21 = 39.
  const auto& c4 = layout.keys[60 - 21];
  // The last three arguments are level, press amount and sustain amount. The three looks differ in
  // nothing else, so a difference between them comes from the press or the sustain.
  const auto up = kb::key_look(c4, {0, 0}, colors, 0.0f, 0.0f, 0.0f);
  const auto down = kb::key_look(c4, {0, 0}, colors, 0.78f, 1.0f, 0.0f);
  const auto sustained = kb::key_look(c4, {0, 0}, colors, 0.78f, 0.0f, 1.0f);
  EXPECT_EQ(up.face_color, colors.white_face);
  EXPECT_FLOAT_EQ(down.face.min.y, 5.0f);  // white keys sink 5 px, the bottom stays
  EXPECT_FLOAT_EQ(down.face.max.y, 200.0f);
  // The press tint is checked by its direction, blue more than 60 steps above green, so the exact
  // shade may change without breaking the test.
  EXPECT_GT(int(down.face_color.b) - int(down.face_color.g), 60);
  EXPECT_FLOAT_EQ(down.edge_width, 1.3f);
  EXPECT_GT(down.press_glow_alpha, 0.0f);
  // Sustain must leave the face colour and the press glow untouched; its own glow grows with the
  // level, here 0.16 + 0.16 * 0.78 = 0.2848.
  EXPECT_EQ(sustained.face_color, colors.white_face);
  EXPECT_FLOAT_EQ(sustained.press_glow_alpha, 0.0f);
  EXPECT_FLOAT_EQ(sustained.sustain_glow_alpha, 0.16f + 0.16f * 0.78f);
  // C#4 is a black key, index 40, and sinks 3 px where a white key sinks 5.
  const auto& cs4 = layout.keys[61 - 21];
  EXPECT_FLOAT_EQ(kb::key_look(cs4, {0, 0}, colors, 1.0f, 1.0f, 0.0f).face.min.y, 3.0f);
}

TEST(KeybedHousing, TooLowForKeysShowsTheMiniatureAndStillReleasesThePointer) {
  kit::Context ctx;
  ctx.set_accessibility_active(true);  // the keys are found by their records
  performance::KeybedView view;
  const app::KeyboardMap map;
  const auto& texts = ui::ui_texts_for(1);
  // The same housing is shown at two heights: 100 px gives the miniature, 400 px the playable
  // keys.
  struct Case {
    float height;
    kit::AccessRole want_role;  // the miniature is a picture, the keybed a group of keys
  } cases[] = {{100.0f, kit::AccessRole::Image}, {400.0f, kit::AccessRole::Group}};
  for (const auto& c : cases) {
    // The pointer state claims that note 64 is playing while the frame carries no pressed button,
    // so the housing has to end the note at both heights. State and commands are fresh for each
    // case; the context is shared.
    kb::PointerKeyState pointer{true, 64};
    std::vector<app::PerformanceCommand> commands;
    auto out = frame(ctx, {800, c.height}, [&](kit::Ui& ui) {
      ui::keybed_housing::show(ui, ui::Palette::light(), texts, view, map, pointer, true, true, true, commands,
                               ui::keybed_housing::Mode::Normal);
    });
    EXPECT_FALSE(pointer.playing) << c.height;
    // Exactly one command is allowed, and the assertion stops the test before commands[0] is read
    // from an empty list.
    ASSERT_EQ(commands.size(), 1u) << c.height;
    EXPECT_EQ(commands[0].kind, app::CommandKind::NoteOff);
    EXPECT_EQ(commands[0].note, 64);
    EXPECT_EQ(commands[0].source.tag, app::CommandSource::Tag::OnScreen);
    bool found = false;
    for (const auto& node : out.accessibility) {
      // A missing record and a record with the wrong role both leave found false, so the one check
      // below covers both.
      if (node.label == texts.keybed_accessible_label) found = node.role == c.want_role;
    }
    EXPECT_TRUE(found) << c.height;
  }
}

// A screen reader plays a key through its press action: down at once at
// the middle velocity, up again a moment later; pressed again while down,
// it is struck anew.
TEST(KeybedWidget, AReaderPlaysAKeyThroughItsAction) {
  kit::Context ctx;
  ctx.set_accessibility_active(true);
  performance::KeybedView view;
  const app::KeyboardMap map;
  const auto& texts = ui::ui_texts_for(1);
  kb::PointerKeyState pointer{};
  std::vector<app::PerformanceCommand> commands;
  double time = 1.0;
  kit::FrameOutput out;
  // Advances the clock by dt and shows one housing frame with the given reader actions. The
  // pointer, commands, time and last output live outside the lambda, so successive calls form one
  // continuous session.
  auto run = [&](double dt, std::vector<kit::AccessAction> actions = {}) {
    time += dt;
    kit::RawInput in;
    in.screen_rect = kit::Rect::from_min_size({0, 0}, {1200, 400});
    in.time = time;
    in.access_actions = std::move(actions);
    ctx.begin_frame(std::move(in));
    {
      kit::Ui root(ctx, kit::LayerId::background(), kit::Id::make("root"), ctx.screen_rect(), ctx.screen_rect());
      ui::keybed_housing::show(root, ui::Palette::dark(), texts, view, map, pointer, true, true, true, commands,
                               ui::keybed_housing::Mode::Normal);
    }
    out = ctx.end_frame();
  };
  run(0.0);
  kit::Id c4;
  for (const auto& n : out.accessibility)
    if (n.label == "Piano key C4 · idle") {
      c4 = n.id;
      EXPECT_EQ(n.verb, kit::AccessVerb::Press);
    }
  // The loop leaves c4 at the default id when no record matches; the presses below would then
  // address no key.
  ASSERT_NE(c4, kit::Id{});
  run(0.05, {{kit::AccessAction::Kind::Press, c4, 0.0}});
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].kind, app::CommandKind::NoteOn);
  EXPECT_EQ(commands[0].note, 60);
  EXPECT_FLOAT_EQ(commands[0].velocity, 0.675f);
  // The release depends on time and no further input announces it, so the frame itself must ask
  // for a repaint within 0.3 s, or a sleeping loop would leave the note on.
  EXPECT_LE(out.repaint_after, 0.3) << "a frame is asked for the release";
  EXPECT_FALSE(pointer.playing) << "the pointer's own note is left alone";
  // The second press comes 0.1 s after the first, while the key is still down. The old note must
  // end before the new one starts, so this one frame adds a NoteOff and then a NoteOn.
  run(0.1, {{kit::AccessAction::Kind::Press, c4, 0.0}});
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[1].kind, app::CommandKind::NoteOff);
  EXPECT_EQ(commands[2].kind, app::CommandKind::NoteOn);
  // Now 0.30 s have passed since the first strike but 0.20 s since the second, so the second press
  // must have restarted the hold.
  run(0.2);
  EXPECT_EQ(commands.size(), 3u) << "still held";
  // At 0.35 s after the second strike the hold is over and one NoteOff follows.
  run(0.15);
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[3].kind, app::CommandKind::NoteOff);
  EXPECT_EQ(commands[3].note, 60);
  // A later frame must not release the same note twice.
  run(1.0);
  EXPECT_EQ(commands.size(), 4u);
}

TEST(KeybedHousing, NarrowFramesScrollTheKeybedSidewaysByWheelAndBar) {
  kit::Context ctx;
  ctx.set_accessibility_active(true);  // the keys are found by their records
  performance::KeybedView view;
  const app::KeyboardMap map;
  const auto& texts = ui::ui_texts_for(1);
  kb::PointerKeyState pointer;
  std::vector<app::PerformanceCommand> commands;
  double t = 0.0;
  // Shows one 600 x 300 frame, 50 ms after the last, and returns the left edge of the A0 key,
  // which moves with the scroll offset. The value -1 means the record was not found; none of the
  // positions expected below equals it.
  auto a0_left = [&](std::vector<kit::Event> events) {
    kit::RawInput in;
    in.screen_rect = kit::Rect::from_min_size({0, 0}, {600, 300});
    in.time = t += 0.05;
    in.events = std::move(events);
    ctx.begin_frame(std::move(in));
    {
      kit::Ui root(ctx, kit::LayerId::background(), kit::Id::make("root"), ctx.screen_rect(), ctx.screen_rect());
      ui::keybed_housing::show(root, ui::Palette::dark(), texts, view, map, pointer, true, true, true, commands,
                               ui::keybed_housing::Mode::Normal);
    }
    auto out = ctx.end_frame();
    for (const auto& node : out.accessibility) {
      if (node.label == "Piano key A0 · idle") return node.rect.min.x;
    }
    return -1.0f;
  };
  const kit::Pos2 over{300, 150};
  // The pointer is placed over the keys first, so that the wheel events of the following frames
  // are meant for the keybed. A0 starts at x 5, the left edge of the 590 px view centred in 600
  // px.
  const float start = a0_left({kit::Event::pointer_moved(over)});
  EXPECT_FLOAT_EQ(start, 5.0f);
  // A negative wheel delta moves the keys left by the same distance, from 5 to -195.
  const float scrolled = a0_left({kit::Event::scroll({-200, 0})});
  EXPECT_FLOAT_EQ(scrolled, start - 200.0f);
  // Never past either end: 1040 wide in 590.
  EXPECT_FLOAT_EQ(a0_left({kit::Event::scroll({-5000, 0})}), start - (1040.0f - 590.0f));
  EXPECT_FLOAT_EQ(a0_left({kit::Event::scroll({5000, 0})}), start);

  // The bar lies in the 7-px strip under the keys (the view spans y 10..292):
  // taken 95 px into its handle and dragged 100 px to the right.
  const float handle = 590.0f * 590.0f / 1040.0f, travel = 590.0f - handle;
  // The strip covers y 285 to 292, so 289 lies well inside it and below the keys.
  const float bar_y = 289.0f;
  // Hover, press and drag arrive in separate frames, so the bar is already under the pointer when
  // the button goes down.
  a0_left({kit::Event::pointer_moved({100, bar_y})});
  a0_left({kit::Event::pointer_button({100, bar_y}, kit::PointerButton::Primary, true)});
  const float dragged = a0_left({kit::Event::pointer_moved({200, bar_y})});
  // The handle is about 334.7 px long and leaves 255.3 px of travel for 450 px of scrolling.
  // Dragging 100 px therefore moves the keys by about 176.3 px, and A0 ends near -171.3.
  EXPECT_NEAR(dragged, start - 100.0f / travel * 450.0f, 1e-3);
  a0_left({kit::Event::pointer_button({200, bar_y}, kit::PointerButton::Primary, false)});
  // The list has been collecting since the first frame, so this covers the wheel scrolling as well
  // as the drag.
  EXPECT_TRUE(commands.empty()) << "taking the bar plays no key";
  EXPECT_FALSE(pointer.playing);
}

// A keybed wider than its frame shows that it scrolls: the bar under the
// keys is painted even while the pointer is elsewhere (1280 px windows at
// 150 % and 125 %); a keybed that fits has no bar.
TEST(KeybedHousing, AKeybedThatScrollsShowsItsBarAtRest) {
  struct Case {
    float width;
    bool scrolls;
  } cases[] = {{853, true}, {1024, true}, {1400, false}};
  for (const auto& c : cases) {
    kit::Context ctx;
    ctx.set_accessibility_active(true);
    performance::KeybedView view;
    const app::KeyboardMap map;
    kb::PointerKeyState pointer;
    std::vector<app::PerformanceCommand> commands;
    kit::FrameOutput out;
    // Three frames run at 0.05, 0.10 and 0.15 s without a pointer event; the checks below read the
    // output of the last.
    for (int i = 0; i < 3; ++i) {
      kit::RawInput in;
      in.screen_rect = kit::Rect::from_min_size({0, 0}, {c.width, 300});
      in.time = 0.05 * (i + 1);
      ctx.begin_frame(std::move(in));
      {
        kit::Ui root(ctx, kit::LayerId::background(), kit::Id::make("root"), ctx.screen_rect(), ctx.screen_rect());
        ui::keybed_housing::show(root, ui::Palette::dark(), ui::ui_texts_for(1), view, map, pointer, true, true, true,
                                 commands, ui::keybed_housing::Mode::Normal);
      }
      out = ctx.end_frame();
    }
    float keys_bottom = 0.0f;
    for (const auto& node : out.accessibility)
      if (node.label == "Piano key A0 · idle") keys_bottom = node.rect.max.y;
    // With keys_bottom left at 0 the search below would accept thin shapes from anywhere in the
    // frame.
    ASSERT_GT(keys_bottom, 0.0f);
    // Filled shapes in the band under the keys, inside the frame.
    float widest = 0.0f;
    // A candidate for the bar is a filled rectangle at most 10 px high that starts at or below the
    // keys' bottom edge. It must also overlap its clip rectangle, since a shape that is clipped
    // away is not visible.
    for (const auto& l : out.layers)
      for (const auto& s : l.shapes)
        if (const auto* r = std::get_if<kit::RectShape>(&s.shape);
            r && r->fill.a > 0 && r->rect.min.y >= keys_bottom && r->rect.height() <= 10.0f &&
            s.clip.intersect(r->rect).is_positive())
          widest = std::max(widest, r->rect.width());
    if (c.scrolls) {
      EXPECT_GT(widest, 100.0f) << c.width << ": no visible scroll bar";
    } else {
      // Exact comparison with zero works because widest changes only when a shape passes the
      // filter.
      EXPECT_EQ(widest, 0.0f) << c.width;
    }
  }
}

TEST(KeybedWidget, NoteLabelsUseTheRegularFace) {
  kit::Context ctx;
  app::install_app_fonts(ctx, std::nullopt);  // the heading style is the emphasis family from here on
  performance::KeybedView view;
  const app::KeyboardMap map;
  kb::PointerKeyState pointer;
  kb::KeybedParams params{kb::KeybedColors::from(ui::Palette::dark()), kit::Id::make(kb::kFocusId), &view, &map,
                          &pointer, &ui::ui_texts_for(1), 200.0f, true, true, false};
  // The widget is shown without its housing, in a frame wider than the 1040 px keybed, so the text
  // found below is the widget's own.
  auto out = frame(ctx, {1100, 300}, [&](kit::Ui& ui) { kb::show(ui, params); });
  // Counting the texts keeps the family check from passing on a frame that painted none. The count
  // covers the whole frame, so an extra text fails too.
  std::size_t labels = 0;
  for (const auto& layer : out.layers) {
    for (const auto& cs : layer.shapes) {
      const auto* text = std::get_if<kit::TextShape>(&cs.shape);
      if (!text) continue;
      ++labels;
      EXPECT_EQ(text->galley->font.family, kit::FontFamily::proportional()) << text->galley->text;
    }
  }
  EXPECT_EQ(labels, 9u) << "A0 and C1 to C8";
}
