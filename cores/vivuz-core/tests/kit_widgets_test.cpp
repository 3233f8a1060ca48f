// The kit's widgets headless: sizes from measured text, what each paints at
// rest, hovered, pressed and disabled, keyboard activation and its guard,
// the segmented control's layout and stepping, chips, badges, key caps,
// toggles and every widget's accessibility record.
#include <gtest/gtest.h>

#include <functional>

#include "components/button/button.hpp"
#include "components/chip/chip.hpp"
#include "components/icon_button/icon_button.hpp"
#include "components/keycap/keycap.hpp"
#include "components/segmented_control/widget.hpp"
#include "components/toggle/toggle.hpp"
#include "gallery/kit_gallery.hpp"
#include "kit_test_support.hpp"

namespace corvina::kit {
namespace {

using testing::Kit;
using testing::kAway;

// --- Button

TEST(Button, WidthsComeFromTheMeasuredTextAndNeverFallBelowTheHeight) {
  Kit kit;
  // Shows one button in a frame of its own and returns its whole size, not just the width. The
  // theme is installed again each time, because the density may have changed since the last call.
  auto width_of = [&kit](ButtonOptions o, std::uint8_t comfortable = 1) {
    kit.theme.comfortable_density = comfortable;
    install_theme(kit.theme, kit.ctx);
    Rect r;
    kit.frame([&](Ui& ui) { r = button::show(ui, o).rect; });
    return r.size();
  };
  const ButtonOptions save{.text = "Save", .size = ControlSize::Medium};
  width_of(save);  // the font atlas builds its sizes on first use
  // A medium button has 24 of padding, so the rest is the measured label. The widths below build
  // on this number, and so hold for whatever font is in use.
  const float text = width_of(save).x - 24.0f;
  ASSERT_GT(text, 10.0f);
  // Applies one change to a copy of the Save button, so each case differs from the plain one in a
  // single respect.
  auto with = [&](auto change) {
    ButtonOptions o = save;
    change(o);
    return o;
  };
  struct Case {
    const char* name;
    ButtonOptions options;
    float width, height;
  };
  // The sums are content plus padding: a leading icon adds 16 and a gap of 6, a dot adds 13.
  // Padding is 24, 18 or 30 by size. The single small letter would be narrower than its height and
  // is raised to 24.
  const Case cases[] = {
      {"leading icon", with([](auto& o) { o.leading_icon = IconKind::Plus; }), text + 16 + 6 + 24, 28},
      {"dot and icon", with([](auto& o) { o.leading_icon = IconKind::Plus, o.dot = Tone::Info; }), text + 13 + 22 + 24, 28},
      {"trailing icon", with([](auto& o) { o.trailing_icon = IconKind::ChevronDown; }), text + 22 + 24, 28},
      {"min width", with([](auto& o) { o.min_width = 140; }), 140, 28},
      {"empty text, icon, medium", {.leading_icon = IconKind::Plus, .size = ControlSize::Medium}, 16 + 24, 28},
      {"empty text, icon, small", {.leading_icon = IconKind::Plus, .size = ControlSize::Small}, 14 + 18, 24},
      {"empty text, icon, large", {.leading_icon = IconKind::Plus, .size = ControlSize::Large}, 17 + 30, 34},
      {"one letter, small", {.text = "i", .size = ControlSize::Small}, 24, 24},
      {"empty, auto", {.size = ControlSize::Auto}, 28, 28},
  };
  for (const Case& c : cases) {
    const Vec2 s = width_of(c.options);
    EXPECT_FLOAT_EQ(s.x, c.width) << c.name;
    EXPECT_FLOAT_EQ(s.y, c.height) << c.name;
  }
  // Auto in the compact density takes the small metrics with a 14.5 icon.
  EXPECT_EQ(width_of({.leading_icon = IconKind::Plus, .size = ControlSize::Auto}, 0), (Vec2{14.5f + 18, 24}));
  // A shortcut adds its measured hint and 12.
  const KeyboardShortcut ctrl_s{.ctrl = true, .key = Key::S};
  // Shown once beforehand, so that the smaller font of the hint has been built before its width is
  // measured and compared.
  width_of(with([&](auto& o) { o.shortcut = ctrl_s; }));
  float hint = 0;
  kit.frame([&](Ui&) { hint = kit.ctx.layout("Ctrl+S", FontId{11, FontFamily::proportional()}, Color32::white())->size.x; });
  EXPECT_FLOAT_EQ(width_of(with([&](auto& o) { o.shortcut = ctrl_s; })).x, text + hint + 12 + 24);
  // Full width takes the region's width.
  Rect full;
  kit.frame([&](Ui& ui) {
    // A region of a known width, so that full width can be checked as exactly 300.
    Ui narrow = ui.child_ui(Rect::from_min_size({0, 0}, {300, 100}), Layout::top_down());
    full = button::show(narrow, with([](auto& o) { o.full_width = true; })).rect;
  });
  EXPECT_FLOAT_EQ(full.width(), 300.0f);
}

TEST(Button, GhostPaintsNothingAtRestAndNeverAShadow) {
  Kit kit;
  const ButtonOptions ghost{.text = "Ghost", .variant = ButtonVariant::Ghost, .size = ControlSize::Medium};
  Rect r;
  // The pointer is moved well away, so that nothing is hovered, and the frame also yields the
  // rectangle to aim at later.
  kit.frame([&](Ui& ui) { r = button::show(ui, ghost).rect; }, {Event::pointer_moved(kAway)});
  kit.frame([&](Ui& ui) { button::show(ui, ghost); });
  EXPECT_TRUE(kit.shapes<RectShape>().empty());
  EXPECT_TRUE(kit.shapes<ShadowShape>().empty());
  EXPECT_EQ(kit.shapes<TextShape>().size(), 1u);
  // Hovering fades hover_fill in, translucent on the way.
  kit.frame([&](Ui& ui) { button::show(ui, ghost); }, {Event::pointer_moved(r.center())});
  kit.frame([&](Ui& ui) { button::show(ui, ghost); }, {}, 0.03);
  auto fills = kit.shapes<RectShape>();
  ASSERT_EQ(fills.size(), 1u);
  // After about 0.03 s the fade is under way: something is painted, but with less alpha than the
  // final hover fill.
  EXPECT_GT(fills[0].fill.a, 0);
  EXPECT_LT(fills[0].fill.a, kit.theme.hover_fill.a);
  EXPECT_TRUE(kit.shapes<ShadowShape>().empty());
  // Another 0.2 s completes the fade, and the colour must then match exactly.
  kit.frame([&](Ui& ui) { button::show(ui, ghost); }, {}, 0.2);
  EXPECT_EQ(kit.shapes<RectShape>()[0].fill, kit.theme.hover_fill);
}

TEST(Button, PressShadesTheHoverFillTowardBlackInTheDarkAndWhiteInTheLight) {
  for (bool dark : {true, false}) {
    // Runs through the five button variants by their numeric values.
    for (int v = 0; v < 5; ++v) {
      Kit kit(dark);
      const ButtonOptions o{.text = "Press", .variant = ButtonVariant(v), .size = ControlSize::Medium};
      Rect r;
      kit.frame([&](Ui& ui) { r = button::show(ui, o).rect; });
      kit.frame([&](Ui& ui) { button::show(ui, o); }, Kit::press(r.center()));
      // The button is still held in this frame, so its shapes show the pressed look.
      kit.frame([&](Ui& ui) { button::show(ui, o); });
      const Color32 hover = button_colors(kit.theme, ButtonVariant(v), false).hover_fill;
      const auto fills = kit.shapes<RectShape>();
      ASSERT_FALSE(fills.empty()) << v;
      // The pointer arrived only a frame ago and a hover fade would still be running. The exact
      // match shows that the pressed colour is applied at once and starts from the full hover
      // fill.
      EXPECT_EQ(fills[0].fill, shade_color(hover, dark, 0.08f)) << "variant " << v << (dark ? " dark" : " light");
      // Ghost and DangerSoft are the two left without a shadow, pressed or not.
      const bool shadow = ButtonVariant(v) == ButtonVariant::Primary || ButtonVariant(v) == ButtonVariant::Secondary ||
                          ButtonVariant(v) == ButtonVariant::Danger;
      EXPECT_EQ(kit.shapes<ShadowShape>().size(), shadow ? 1u : 0u) << v;
      if (shadow) {
        const ShadowShape s = kit.shapes<ShadowShape>()[0];
        EXPECT_EQ(s.shadow.offset, (Vec2{0, 1}));
        EXPECT_EQ(s.shadow.blur, dark ? 4.0f : 3.0f);
        EXPECT_EQ(s.shadow.color, (Color32{0, 0, 0, std::uint8_t(dark ? 64 : 13)}));
      }
    }
  }
}

TEST(Button, VariantColours) {
  const Theme dark = gallery::gallery_theme(true), light = gallery::gallery_theme(false);
  EXPECT_EQ(button_colors(dark, ButtonVariant::Ghost, false).rest_fill, Color32::transparent());
  EXPECT_EQ(button_colors(dark, ButtonVariant::Ghost, true),
            (ButtonColors{dark.selection_fill, dark.selection_fill, dark.accent_strong}));
  EXPECT_EQ(button_colors(light, ButtonVariant::Secondary, true).text, light.accent_strong);
  // Selecting a primary button changes none of its colours, unlike Ghost and Secondary, which take
  // the accent text.
  EXPECT_EQ(button_colors(dark, ButtonVariant::Primary, true), button_colors(dark, ButtonVariant::Primary, false));
  EXPECT_EQ(button_colors(dark, ButtonVariant::Danger, false).rest_fill,
            mix_color(dark.danger, Color32::hex(0xCE183A), 0.8f));
  EXPECT_EQ(button_colors(light, ButtonVariant::Danger, false).rest_fill, light.danger);
  EXPECT_EQ(button_colors(light, ButtonVariant::Danger, false).text, Color32::white());
  EXPECT_EQ(button_colors(light, ButtonVariant::Secondary, false).hover_fill, light.hover_fill);
  // The second argument is true for both themes, so a primary button darkens under the pointer in
  // the light theme too, by 8 per cent where the dark one takes 10.
  EXPECT_EQ(button_colors(dark, ButtonVariant::Primary, false).hover_fill, shade_color(dark.accent, true, 0.10f));
  EXPECT_EQ(button_colors(light, ButtonVariant::Primary, false).hover_fill, shade_color(light.accent, true, 0.08f));
}

TEST(Button, DisabledRegionSensesNothingAndMutesPrimaryAndDangerLabels) {
  Kit kit;
  const ButtonVariant variants[] = {ButtonVariant::Primary, ButtonVariant::Secondary, ButtonVariant::Danger,
                                    ButtonVariant::DangerSoft};
  std::vector<Response> got(4);
  // Shows the four variants in a disabled region, always in the same order, which lets the texts
  // and fills below be matched to them by index.
  auto body = [&](Ui& ui) {
    ui.add_enabled_ui(false, [&](Ui& off) {
      for (int i = 0; i < 4; ++i) got[i] = button::show(off, {.text = "Off", .variant = variants[i]});
    });
  };
  kit.frame(body);
  // Only the first button is pressed; the others serve to show that hover and clicks stay absent
  // throughout.
  const Pos2 p = got[0].rect.center();
  kit.frame(body, Kit::press(p));
  kit.frame(body, Kit::release(p));
  for (const auto& r : got) {
    EXPECT_FALSE(r.clicked());
    EXPECT_FALSE(r.hovered());
  }
  EXPECT_TRUE(kit.shapes<ShadowShape>().empty());
  const auto texts = kit.shapes<TextShape>();
  ASSERT_EQ(texts.size(), 4u);
  // The solid variants swap their label colour for the muted one. Secondary and DangerSoft keep
  // theirs.
  EXPECT_EQ(texts[0].override_color, kit.theme.muted_text);
  EXPECT_EQ(texts[1].override_color, kit.theme.text);
  EXPECT_EQ(texts[2].override_color, kit.theme.muted_text);
  EXPECT_EQ(texts[3].override_color, kit.theme.danger);
  // The fills stay at rest: no press shade.
  const auto fills = kit.shapes<RectShape>();
  ASSERT_EQ(fills.size(), 4u);
  // The resting accent, dimmed by the style's alpha for disabled content. A press shade would give
  // a different colour here.
  EXPECT_EQ(fills[0].fill, kit.theme.accent.gamma_multiply(kit.ctx.style()->visuals.disabled_alpha));
}

TEST(Button, KeyboardActivationConsumesEnterAndSpaceOnlyWhenFocused) {
  struct Case {
    const char* name;
    bool focused, visible;
    Key key;
    bool consumed;
  };
  const Case cases[] = {
      {"focused, space", true, true, Key::Space, true},
      {"focused, enter", true, true, Key::Enter, true},
      {"focused, out of view", true, false, Key::Space, true},
      {"not focused", false, true, Key::Space, false},
  };
  for (const Case& c : cases) {
    Kit kit;
    Response r;
    bool left = true;
    auto body = [&](Ui& ui) {
      Ui child = ui.child_ui(ui.max_rect(), Layout::top_down());
      // Moves the clip far off the button, so that it is not painted. With the focus it must still
      // answer to the keyboard.
      if (!c.visible) child.set_clip_rect(Rect::from_min_size({2000, 2000}, {10, 10}));
      r = button::show(child, {.text = "Go"});
      // Read after the button within the same frame, which is where a widget further down would
      // look for the key.
      left = kit.has_key(c.key);
    };
    kit.frame(body);
    // The first frame was needed to learn the button's id; the focus then has to be in place
    // before the key arrives.
    if (c.focused) kit.ctx.request_focus(r.id);
    kit.frame(body, {Event::key_press(c.key)});
    EXPECT_EQ(r.clicked(), c.focused) << c.name;
    // The key is gone exactly when the button acted on it, so a dialog or list shown later does
    // not act on it a second time.
    EXPECT_EQ(!left, c.consumed) << c.name;
    EXPECT_NE(kit.node(r.id), nullptr) << c.name << ": reported even when not painted";
  }
}

// --- Icon button

TEST(IconButton, SizesDotAndGhostLook) {
  Kit kit;
  // The kit starts in the comfortable density, where Auto has the size of Medium.
  struct Case {
    IconButtonSize size;
    Vec2 expected;
  };
  const Case cases[] = {{IconButtonSize::Auto, {28, 28}},  {IconButtonSize::Small, {24, 24}},
                        {IconButtonSize::Medium, {28, 28}}, {IconButtonSize::Toolbar, {30, 26}},
                        {IconButtonSize::Large, {34, 34}}};
  for (const Case& c : cases) {
    Rect r;
    kit.frame([&](Ui& ui) { r = icon_button::show(ui, {.icon = IconKind::Check, .size = c.size}).rect; });
    EXPECT_EQ(r.size(), c.expected) << int(c.size);
  }
  EXPECT_FLOAT_EQ(icon_button_metrics(IconButtonSize::Toolbar, kit.theme).icon_size, 15.5f);

  // A Ghost at rest: no background, icon in muted_text; the dot of a Small
  // button sits just outside the icon's upper right corner.
  Rect r;
  kit.frame([&](Ui& ui) {
    r = icon_button::show(ui, {.icon = IconKind::Check, .dot = Tone::Success, .size = IconButtonSize::Small}).rect;
  }, {Event::pointer_moved(kAway)});
  EXPECT_TRUE(kit.shapes<RectShape>().empty());
  EXPECT_EQ(kit.shapes<PathShape>()[0].stroke.color, kit.theme.muted_text);
  std::vector<CircleShape> dots;
  // Picks the dot's two circles by radius, since an icon may contain circles of its own. They come
  // in painting order: first a ring in the surface colour, then the coloured dot on it.
  for (const auto& c : kit.shapes<CircleShape>())
    if (c.radius == 4.0f || c.radius == 2.75f) dots.push_back(c);
  ASSERT_EQ(dots.size(), 2u);
  // On a button from 0 to 24 the centre falls at 19.5 across and 5.5 down.
  EXPECT_EQ(dots[0].center, (Pos2{r.max.x - 4.5f, r.min.y + 5.5f}));
  EXPECT_EQ(dots[0].fill, kit.theme.surface);
  EXPECT_EQ(dots[1].fill, kit.theme.success);
}

TEST(IconButton, SelectedFillNoShadowAndNoKeyConsumption) {
  for (int v = 0; v < 5; ++v) {
    Kit kit;
    Response r;
    bool space_left = false;
    auto body = [&](Ui& ui) {
      r = icon_button::show(ui, {.icon = IconKind::Palette, .variant = ButtonVariant(v), .selected = true});
      // Read after the button, as in the test above for the text button, but here the key must
      // still be there: an icon button reacts to Space without taking it away.
      space_left = kit.has_key(Key::Space);
    };
    kit.frame(body);
    kit.ctx.request_focus(r.id);
    kit.frame(body, {Event::key_press(Key::Space)});
    EXPECT_TRUE(r.clicked()) << v;
    EXPECT_TRUE(space_left) << "the icon button leaves Space to later readers";
    EXPECT_TRUE(kit.shapes<ShadowShape>().empty()) << v;
    // Only these two variants are checked for the selection colours.
    if (ButtonVariant(v) == ButtonVariant::Ghost || ButtonVariant(v) == ButtonVariant::Secondary) {
      EXPECT_EQ(kit.shapes<RectShape>()[0].fill, kit.theme.selection_fill) << v;
      EXPECT_EQ(kit.shapes<PathShape>()[0].stroke.color, kit.theme.accent_strong) << v;
    }
  }
}

// --- Chip and badge

TEST(Chip, SizeRemoveVersusClickAndDisabledCross) {
  Kit kit;
  ChipResult res;
  const ChipOptions plain{.text = "Felt", .size = ControlSize::Small};
  kit.frame([&](Ui& ui) { res = chip::show(ui, plain); });
  const float text = kit.ctx.layout("Felt", FontId{12, FontFamily::proportional()}, Color32::white())->size.x;
  // The label has 10 on either side and the chip is 24 high. The corner radius of 12 is half of
  // that, so the ends are round.
  EXPECT_EQ(res.response.rect.size(), (Vec2{10 + text + 10, 24}));
  EXPECT_EQ(kit.shapes<RectShape>()[0].radius, CornerRadius::same(12));

  // An icon wins over a swatch.
  kit.frame([&](Ui& ui) { chip::show(ui, {.swatch = Color32::hex(0xFF0000), .text = "x", .leading_icon = IconKind::Check}); });
  // A swatch would be painted as a circle of radius 3.2, so none of that size may appear beside
  // the icon.
  for (const auto& c : kit.shapes<CircleShape>()) EXPECT_NE(c.radius, 3.2f);

  const ChipOptions removable{.text = "Grand", .remove_label = "Remove", .removable = true};
  auto body = [&](Ui& ui) { res = chip::show(ui, removable); };
  kit.frame(body);
  const Rect r = res.response.rect;
  // The cross is centred 12 in from the right edge, while the other point lies over the label,
  // well clear of it.
  const Pos2 cross{r.max.x - 12, r.center().y}, label{r.min.x + 14, r.center().y};
  kit.frame(body, Kit::press(cross));
  kit.frame(body, Kit::release(cross));
  EXPECT_TRUE(res.removed);
  // The cross lies within the chip, so its click must not count as a click on the chip as well,
  // and further down a click on the label must not remove it.
  EXPECT_FALSE(res.response.clicked());
  kit.frame(body, Kit::press(label));
  kit.frame(body, Kit::release(label));
  EXPECT_FALSE(res.removed);
  EXPECT_TRUE(res.response.clicked());

  auto off = [&](Ui& ui) { ui.add_enabled_ui(false, [&](Ui& o) { res = chip::show(o, removable); }); };
  // One frame in the disabled region before the press, so that the chip is already known there as
  // disabled.
  kit.frame(off);
  kit.frame(off, Kit::press(cross));
  kit.frame(off, Kit::release(cross));
  EXPECT_FALSE(res.removed);
}

TEST(Chip, HoverOnTheCrossLeavesTheChipUnlit) {
  Kit kit(true, 1, 1);  // reduced motion: hover lands at once
  ChipResult res;
  const ChipOptions o{.text = "Grand", .remove_label = "Remove", .removable = true};
  auto body = [&](Ui& ui) { res = chip::show(ui, o); };
  kit.frame(body);
  const Rect r = res.response.rect;
  // Over the label the chip takes the full hover fill; the next frame moves to the cross for
  // comparison.
  kit.frame(body, {Event::pointer_moved({r.min.x + 12, r.center().y})});
  EXPECT_EQ(kit.shapes<RectShape>()[0].fill, kit.theme.hover_fill);
  kit.frame(body, {Event::pointer_moved({r.max.x - 12, r.center().y})});
  // With the pointer on the cross the chip goes only 30 per cent of the way to the hover fill. The
  // full colour goes to the circle behind the cross, so it is clear which of the two a click would
  // hit.
  EXPECT_EQ(kit.shapes<RectShape>()[0].fill, mix_color(kit.theme.surface, kit.theme.hover_fill, 0.3f));
  bool cross_circle = false;
  for (const auto& c : kit.shapes<CircleShape>()) cross_circle |= c.radius == 7.5f && c.fill == kit.theme.hover_fill;
  EXPECT_TRUE(cross_circle);
}

TEST(Badge, SizeAndTintedFill) {
  Kit kit;  // the dark gallery theme's success colour is #34D399
  Response r;
  kit.frame([&](Ui& ui) { r = badge::show(ui, {"Ready", Tone::Success}); });
  const Vec2 text = kit.ctx.layout("Ready", FontId{11, FontFamily::proportional()}, Color32::white())->size;
  // The text has 7 on each side and 3 above and below.
  EXPECT_EQ(r.rect.size(), (text + Vec2{14, 6}));
  const auto fill = kit.shapes<RectShape>();
  ASSERT_EQ(fill.size(), 1u);
  // The success colour is 52, 211, 153. At 8 per cent, with the alpha multiplied in, this gives 4,
  // 17 and 12 with an alpha of 20.
  EXPECT_EQ(fill[0].fill, (Color32{4, 17, 12, 20}));
  EXPECT_EQ(fill[0].radius, CornerRadius::same(6));
  EXPECT_EQ(kit.shapes<TextShape>()[0].override_color, kit.theme.success);
  kit.frame([&](Ui& ui) { r = badge::show(ui, {"", Tone::Info}); });
  EXPECT_FLOAT_EQ(r.rect.width(), 14.0f);
  // The height still includes a line of text, so a badge without a label does not collapse to its
  // padding.
  EXPECT_GT(r.rect.height(), 6.0f);
  EXPECT_TRUE(kit.shapes<TextShape>().empty());
}

// --- Segmented control

struct Segmented : ::testing::Test {
  Kit kit;
  SegmentedConfig config{.id_salt = Id::make("seg-test"), .size = ControlSize::Medium};
  // The third segment is disabled, so stepping goes over 0, 1 and 3.
  std::vector<Segment> segments{{"One"}, {"Two"}, {"Three", kNoIcon, 0}, {"Four"}};
  std::size_t selected = 0;
  Response result;
  Id control;
  void run(std::vector<Event> events = {}) {
    kit.frame([&](Ui& ui) {
      // Asked of the same region and configuration as show, so that the ids derived from it match
      // the reported records. It is empty until the first run.
      control = segmented_control::control_id(ui, config);
      result = segmented_control::show(config, ui, selected, segments);
    }, std::move(events));
  }
  // Gives an empty rectangle for a segment that was not reported, so a wrong id shows up as a
  // failed width and not as a crash.
  Rect segment_rect(std::size_t i) {
    const AccessNode* n = kit.node(segmented_control::segment_id(control, i));
    return n ? n->rect : Rect{};
  }
};

TEST_F(Segmented, WidthsFollowTheNaturalWidths) {
  // Natural widths: 22 without an icon, 38 with one (empty labels).
  segments = {{""}, {"", IconKind::Piano}};
  // The frame takes 4, the segments share the rest. 64 leaves 60, just their natural 22 + 38; 124
  // leaves 120, shared in the same proportion as 44 and 76.
  for (auto [forced, a, b] : {std::tuple{64.0f, 22.0f, 38.0f}, {124.0f, 44.0f, 76.0f}}) {
    config.width = forced;
    run();
    EXPECT_FLOAT_EQ(segment_rect(0).width(), a) << forced;
    EXPECT_FLOAT_EQ(segment_rect(1).width(), b) << forced;
    // The segments touch, with no gap that a click could fall into.
    EXPECT_FLOAT_EQ(segment_rect(1).min.x, segment_rect(0).max.x);
  }
  config.width.reset();
  run();
  EXPECT_FLOAT_EQ(result.rect.width(), 22 + 38 + 4);
  EXPECT_FLOAT_EQ(result.rect.height(), 28);
  segments.clear();
  run();
  // Without segments only the frame's own 4 remains.
  EXPECT_FLOAT_EQ(result.rect.width(), 4);
}

TEST_F(Segmented, ArrowsHomeAndEndStepAmongEnabledSegmentsWithWrapAround) {
  // Right from 3 wraps to 0 and left from 0 wraps to 3. Between 1 and 3 the disabled segment 2 is
  // skipped in both directions.
  struct Case {
    std::size_t from;
    Key key;
    std::size_t to;
  };
  const Case cases[] = {{3, Key::ArrowRight, 0}, {0, Key::ArrowLeft, 3}, {1, Key::ArrowRight, 3},
                        {3, Key::ArrowLeft, 1},  {3, Key::Home, 0},      {0, Key::End, 3}};
  for (const Case& c : cases) {
    selected = c.from;
    run();
    // Needs the run above, which fills in control. The keys act from the focused segment, so the
    // focus is placed on the selected one first.
    kit.ctx.request_focus(segmented_control::segment_id(control, c.from));
    run({Event::key_press(c.key)});
    EXPECT_EQ(selected, c.to) << c.from << " key " << int(c.key);
    EXPECT_TRUE(result.changed());
    // The focus moves along with the selection; otherwise the next arrow key would start from the
    // old segment.
    EXPECT_EQ(kit.ctx.focused(), segmented_control::segment_id(control, c.to));
  }
}

TEST_F(Segmented, ClicksSelectFocusRuleAndTheDisabledRegion) {
  run();
  const Pos2 two = segment_rect(1).center();
  run(Kit::press(two));
  run(Kit::release(two));
  EXPECT_EQ(selected, 1u);
  EXPECT_TRUE(result.changed());
  EXPECT_EQ(kit.ctx.focused(), segmented_control::segment_id(control, 1));
  run(Kit::press(two));
  run(Kit::release(two));
  EXPECT_FALSE(result.changed()) << "clicking the selected segment again changes nothing";

  config.focus_on_click = 0;
  const Pos2 one = segment_rect(0).center();
  // The focus left by the earlier clicks is given up first, so that finding none after the click
  // shows that this click did not take it.
  kit.ctx.surrender_focus(segmented_control::segment_id(control, 1));
  run(Kit::press(one));
  run(Kit::release(one));
  EXPECT_EQ(selected, 0u);
  EXPECT_FALSE(kit.ctx.focused().has_value());

  // A disabled segment cannot be clicked; a disabled region neither clicks nor steps.
  const Pos2 three = segment_rect(2).center();
  run(Kit::press(three));
  run(Kit::release(three));
  EXPECT_EQ(selected, 0u);
  // The same as run, but inside a disabled region. The control's id is asked again there, since it
  // depends on the region it is shown in.
  auto off = [&](std::vector<Event> events) {
    kit.frame([&](Ui& ui) {
      ui.add_enabled_ui(false, [&](Ui& o) {
        control = segmented_control::control_id(o, config);
        result = segmented_control::show(config, o, selected, segments);
      });
    }, std::move(events));
  };
  off({});
  // The focus is set by force, so that an ignored arrow key is due to the disabled region and not
  // to a missing focus.
  kit.ctx.request_focus(segmented_control::segment_id(control, 0));
  off({Event::key_press(Key::ArrowRight)});
  EXPECT_EQ(selected, 0u);
  const Pos2 four = segment_rect(3).center();
  off(Kit::press(four));
  off(Kit::release(four));
  EXPECT_EQ(selected, 0u);
  for (const auto& t : kit.shapes<TextShape>()) EXPECT_EQ(t.override_color, kit.theme.text) << "every caption in text";
}

TEST_F(Segmented, PillFadesUnlessMotionIsReducedAndOutOfRangeShowsNone) {
  // Beyond the four segments, so no segment is selected and there is no pill. Pills are counted by
  // their shadows.
  selected = 9;
  run();
  EXPECT_TRUE(kit.shapes<ShadowShape>().empty());
  selected = 0;
  // A third of a second, enough for the pill to fade in fully and for older ones to disappear.
  for (int i = 0; i < 20; ++i) run();
  EXPECT_EQ(kit.shapes<ShadowShape>().size(), 1u);
  selected = 1;
  // Two frames after the change both pills are in the middle of their fades and so are both
  // painted.
  run();
  run();
  EXPECT_EQ(kit.shapes<ShadowShape>().size(), 2u) << "old pill fading out, new one fading in";
  for (int i = 0; i < 20; ++i) run();
  EXPECT_EQ(kit.shapes<ShadowShape>().size(), 1u);

  Kit reduced(true, 1, 1);
  std::size_t sel = 0;
  auto step = [&] { reduced.frame([&](Ui& ui) { segmented_control::show(config, ui, sel, segments); }); };
  step();
  sel = 3;
  // With reduced motion a single frame is enough: the old pill is gone and the new one is there,
  // with no overlap.
  step();
  EXPECT_EQ(reduced.shapes<ShadowShape>().size(), 1u);
}

// --- Key caps

TEST(KeyCap, CapWidthsGapAndEmptyRow) {
  Kit kit;
  // Measures in the font of the caps, so the expected widths follow from the text: its width plus
  // 11, but at least 20.
  auto width = [&kit](std::string s) { return kit.ctx.layout(std::move(s), FontId{11, FontFamily::proportional()}, Color32::white())->size.x; };
  Response r;
  kit.frame([&](Ui& ui) { r = keycap::show({.single = "A"}, ui); });
  EXPECT_EQ(r.rect.size(), (Vec2{20, 20}));
  kit.frame([&](Ui& ui) { r = keycap::show({.single = "Esc", .sequence = {"ignored"}}, ui); });
  // When both are given, the single cap wins and the sequence is not shown.
  EXPECT_FLOAT_EQ(r.rect.width(), std::max(width("Esc") + 11, 20.0f));
  kit.frame([&](Ui& ui) { r = keycap::show({.sequence = {"Z–M", "Q–P"}}, ui); });
  const float a = std::max(width("Z–M") + 11, 20.0f), b = std::max(width("Q–P") + 11, 20.0f);
  // Two caps with a gap of 3 between them. Each has its own floor of 20, so they are computed
  // separately.
  EXPECT_FLOAT_EQ(r.rect.width(), a + 3 + b);
  const auto caps = kit.shapes<RectShape>();
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_FLOAT_EQ(caps[1].rect.min.x - caps[0].rect.max.x, 3.0f);
  // The cap is painted 19 high in a row of 20.
  EXPECT_FLOAT_EQ(caps[0].rect.height(), 19.0f);
  EXPECT_EQ(kit.shapes<TextShape>().size(), 2u) << "no plus sign between the caps";
  // The record joins the caps with a plus sign, although none is painted, so that a screen reader
  // gets the combination as one label.
  EXPECT_EQ(kit.node(r.id)->label, "Z–M + Q–P");
  kit.frame([&](Ui& ui) { r = keycap::show({}, ui); });
  EXPECT_EQ(r.rect.size(), (Vec2{0, 0}));
  EXPECT_TRUE(kit.shapes<RectShape>().empty());
}

// --- Toggle

TEST(Toggle, SizeFlipGuardKnobTravelAndPress) {
  Kit kit;
  std::uint8_t on = 0;
  Response r;
  // Returns the frame's body. The options are captured by copy, because the ones passed in are
  // temporaries that are gone before the frame runs.
  auto show = [&](ToggleOptions o) { return [&, o](Ui& ui) { r = toggle::show(ui, o); }; };
  kit.frame(show({&on, "", 1}));
  EXPECT_EQ(r.rect.size(), (Vec2{32, 28}));
  kit.frame(show({&on, "Reduce motion", 0}));
  // With the last option at 0 the label is not laid out beside the switch and the size stays that
  // of the bare switch. The accessibility test relies on the label still being reported.
  EXPECT_EQ(r.rect.size(), (Vec2{32, 28}));
  kit.frame(show({&on, "Reduce motion", 1}));
  const float label = kit.ctx.layout("Reduce motion", FontId{13, FontFamily::proportional()}, Color32::white())->size.x;
  // The label starts 40 from the left edge: the 32 of the switch and 8 between them.
  EXPECT_FLOAT_EQ(r.rect.width(), label + 40);
  EXPECT_FLOAT_EQ(kit.shapes<TextShape>()[0].pos.x, r.rect.min.x + 40);

  // Space while focused flips once and does not reach later readers.
  bool space_left = true;
  auto guarded = [&](Ui& ui) {
    r = toggle::show(ui, {&on, "", 1});
    // Read after the toggle, as in the button test, to see whether the key is left for widgets
    // shown later.
    space_left = kit.has_key(Key::Space);
  };
  kit.frame(guarded);
  kit.ctx.request_focus(r.id);
  kit.frame(guarded, {Event::key_press(Key::Space)});
  EXPECT_EQ(on, 1);
  EXPECT_TRUE(r.changed());
  EXPECT_FALSE(space_left);
  // The knob is recognised by its white fill; -1 means that none was painted.
  auto knob_x = [&kit] {
    for (const auto& c : kit.shapes<CircleShape>())
      if (c.fill == Color32::white()) return c.center.x - 0.0f;
    return -1.0f;
  };
  const float L = r.rect.min.x;
  kit.frame(guarded);
  const float moving = knob_x();
  // The knob's centre travels from 9 to 23 from the left edge. One frame after the flip it must
  // lie strictly between the two.
  EXPECT_GT(moving, L + 9);
  EXPECT_LT(moving, L + 23);
  // Long enough for the knob to arrive, so that its resting place can be compared exactly.
  for (int i = 0; i < 20; ++i) kit.frame(guarded);
  EXPECT_FLOAT_EQ(knob_x(), L + 23);
  // Held down, the knob shrinks to 6.
  kit.frame(guarded, Kit::press(r.rect.center()));
  kit.frame(guarded);
  for (const auto& c : kit.shapes<CircleShape>())
    if (c.fill == Color32::white()) {
      EXPECT_EQ(c.radius, 6.0f);
    }
  kit.frame(guarded, Kit::release(r.rect.center()));
  // The flip comes with the release and not with the press before it, and it writes through the
  // same pointer as the keyboard does.
  EXPECT_EQ(on, 0) << "the click flipped it back";

  Kit reduced(true, 1, 1);
  std::uint8_t f = 0;
  Response rr;
  auto body = [&](Ui& ui) { rr = toggle::show(ui, {&f, "", 1}); };
  reduced.frame(body);
  reduced.ctx.request_focus(rr.id);
  // The position is read from the very frame that handles the key, so any animation would show as
  // a knob short of 23.
  reduced.frame(body, {Event::key_press(Key::Enter)});
  for (const auto& c : reduced.shapes<CircleShape>())
    if (c.fill == Color32::white()) {
      EXPECT_FLOAT_EQ(c.center.x, rr.rect.min.x + 23) << "reduced motion jumps";
    }
}

// --- Accessibility records

TEST(Accessibility, EveryWidgetReportsItsRecord) {
  Kit kit;
  std::uint8_t on = 0;
  std::size_t selected = 1;
  const std::vector<Segment> segs{{"A"}, {"B"}, {"C", kNoIcon, 0}};
  const SegmentedConfig cfg{.id_salt = Id::make("a11y-seg")};
  // Filled in by the body on each frame. The first frame is needed to know which widget to focus
  // before the key press.
  struct Ids {
    Id plain, selected_button, icon, chip_passive, chip, chip_cross, badge, keycap, toggle, seg_control;
  } ids;
  auto body = [&](Ui& ui) {
    ids.plain = button::show(ui, {.text = "Save", .shortcut = KeyboardShortcut{.ctrl = true, .key = Key::S}}).id;
    ids.selected_button = button::show(ui, {.text = "Go", .variant = ButtonVariant::Primary, .selected = true}).id;
    ids.icon = icon_button::show(ui, {.text = "", .icon = IconKind::Settings}).id;
    ids.chip_passive = chip::show(ui, {.text = "Info", .passive = true}).response.id;
    const auto c = chip::show(ui, {.text = "Felt", .remove_label = "Remove Felt", .removable = true});
    ids.chip = c.response.id;
    // The cross has an id of its own, derived from the chip's, and so a separate record with the
    // remove label.
    ids.chip_cross = c.response.id.with("remove");
    ids.badge = badge::show(ui, {"Live", Tone::Success}).id;
    ids.keycap = keycap::show({.single = "Esc"}, ui).id;
    ids.toggle = toggle::show(ui, {&on, "Reduce motion", 0}).id;
    ids.seg_control = segmented_control::control_id(ui, cfg);
    segmented_control::show(cfg, ui, selected, segs);
  };
  kit.frame(body);
  kit.ctx.request_focus(ids.toggle);
  // Space flips the focused toggle, so its row below expects a checked box, reported in the same
  // frame.
  kit.frame(body, {Event::key_press(Key::Space)});
  struct Row {
    const char* name;
    Id id;
    AccessRole role;
    std::string label;
    // An empty value means that the widget reports no selected state at all; false means that it
    // has one and is not selected. The plain button and the unselected chip differ in just this.
    std::optional<bool> selected;
    bool enabled;
  };
  // Built after the frames, because it copies the ids that the body has just written.
  const Row rows[] = {
      {"button", ids.plain, AccessRole::Button, "Save", std::nullopt, true},
      {"selected primary", ids.selected_button, AccessRole::Button, "Go", true, true},
      {"icon button, empty label", ids.icon, AccessRole::Button, "", std::nullopt, true},
      {"passive chip", ids.chip_passive, AccessRole::Label, "Info", std::nullopt, true},
      {"chip", ids.chip, AccessRole::ListItem, "Felt", false, true},
      {"chip cross", ids.chip_cross, AccessRole::Button, "Remove Felt", std::nullopt, true},
      {"badge", ids.badge, AccessRole::Label, "Live", std::nullopt, true},
      {"key cap", ids.keycap, AccessRole::Label, "Esc", std::nullopt, true},
      {"toggle after its click", ids.toggle, AccessRole::CheckBox, "Reduce motion", true, true},
      {"segment", segmented_control::segment_id(ids.seg_control, 0), AccessRole::RadioButton, "A", false, true},
      {"selected segment", segmented_control::segment_id(ids.seg_control, 1), AccessRole::RadioButton, "B", true, true},
      {"disabled segment", segmented_control::segment_id(ids.seg_control, 2), AccessRole::RadioButton, "C", false, false},
  };
  for (const Row& r : rows) {
    const AccessNode* n = kit.node(r.id);
    // Stops at the first widget without a record, since the checks below read through the pointer.
    ASSERT_NE(n, nullptr) << r.name;
    EXPECT_EQ(n->role, r.role) << r.name;
    EXPECT_EQ(n->label, r.label) << r.name;
    EXPECT_EQ(n->selected, r.selected) << r.name;
    EXPECT_EQ(n->enabled, r.enabled) << r.name;
  }
  // In a disabled region every record says so.
  kit.frame([&](Ui& ui) { ui.add_enabled_ui(false, body); });
  // The rows still hold the ids from the enabled frames. Where one of them is reported again, its
  // record must now say disabled, whatever the row itself expects.
  for (const Row& r : rows) {
    const AccessNode* n = kit.node(r.id);
    if (n) {
      EXPECT_FALSE(n->enabled) << r.name;
    }
  }
}

}  // namespace
}  // namespace corvina::kit
