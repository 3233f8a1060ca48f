/*
 * Checks how a colour theme becomes the toolkit's style and how it is read back from a context.
 * Two fixture themes feed install_theme, which keeps a record of theme and style so that an
 * unchanged theme costs no rebuild. The reading tests then ask which theme holds after later style
 * edits, a change of look or a scoped override. The last tests pin the arithmetic underneath:
 * mixing, shading, blending and contrast. Tests that need a Context make their own, so nothing
 * carries over from one to the next.
 */
#include <gtest/gtest.h>

#include "corvina_testing/audio_path_counter.hpp"
#include "kit_test_support.hpp"
#include "theme/theme.hpp"

namespace corvina::kit {
namespace {

using testing::frame;

// The expected numbers in the tests below are worked from these colours, surface and accent above
// all, so a changed value here changes them too.
Theme dark_theme() {
  Theme t;
  t.background = Color32::hex(0x101114);
  t.surface = Color32::hex(0x181A1F);
  t.raised_surface = Color32::hex(0x20232A);
  t.text = Color32::hex(0xE8EAF0);
  t.muted_text = Color32::hex(0x9098A8);
  t.border = Color32::hex(0x2E323B);
  t.accent = Color32::hex(0x4C8DFF);
  t.accent_strong = Color32::hex(0x7AABFF);
  t.on_accent = Color32::hex(0xFFFFFF);
  // Derived rather than fixed: (24,26,31) moved 16% towards (76,141,255) is 32.32, 44.4, 66.84,
  // which rounds to (32,44,67).
  t.selection_fill = mix_color(t.surface, t.accent, 0.16f);
  t.hover_fill = Color32::hex(0x262A31);
  t.danger = Color32::hex(0xF05252);
  t.success = Color32::hex(0x34D399);
  t.warning = Color32::hex(0xF5A524);
  t.dark = 1;
  t.comfortable_density = 1;
  return t;
}

// Replaces five fields only. Border, accent, hover and selection colours stay those of the dark
// theme, and selection_fill is still the mix made from the dark surface.
Theme light_theme() {
  Theme t = dark_theme();
  t.background = Color32::hex(0xF6F7F9);
  t.surface = Color32::hex(0xFFFFFF);
  t.raised_surface = Color32::hex(0xFFFFFF);
  t.text = Color32::hex(0x15171C);
  t.dark = 0;
  return t;
}

TEST(ThemeInstall, SameThemeTwiceKeepsTheStyleRecord) {
  Context ctx;
  install_theme(dark_theme(), ctx);
  // Holding this copy keeps the first style alive, so a rebuilt one could not land on the same
  // address and pass the pointer comparison by accident.
  const auto first = ctx.style();
  install_theme(dark_theme(), ctx);
  EXPECT_EQ(ctx.style().get(), first.get());
  EXPECT_EQ(read_installed_theme(ctx)->style.get(), first.get());
  EXPECT_EQ(read_installed_theme(ctx)->theme, dark_theme());
}

// Installed again every time the shell rebuilds its theme, and read by
// every widget every frame: neither may allocate when nothing changed.
TEST(ThemeInstall, UnchangedThemeAndReadsAllocateNothing) {
  Context ctx;
  const Theme t = dark_theme();
  install_theme(t, ctx);
  testing::frame(ctx, 0.0, {}, [&](Ui& root) {
    ::corvina::testing::AudioPathCounter counter;
    // The counter starts inside the frame, after the first install and the frame's own set-up, so
    // it sees just this repeated install and the two reads. The count is checked before the themes
    // are compared.
    install_theme(t, ctx);
    const Theme in_force = current_theme(root);
    const Theme context = current_context_theme(ctx);
    EXPECT_EQ(counter.counts().allocations, 0u) << counter.describe();
    EXPECT_EQ(in_force, t);
    EXPECT_EQ(context, t);
  });
}

TEST(ThemeInstall, RebuildsWhenTheStyleWasReplacedOrTheLookDisagrees) {
  Context ctx;
  install_theme(dark_theme(), ctx);
  // The installed style is shared, so the edit goes on a copy. The new pointer is what tells
  // install_theme that its record no longer describes the style in use, and the spacing returns
  // from 1 to 8.
  auto replaced = std::make_shared<Style>(*ctx.style());
  replaced->spacing.item_spacing = {1, 1};
  ctx.set_style(replaced);
  install_theme(dark_theme(), ctx);
  EXPECT_NE(ctx.style().get(), replaced.get());
  EXPECT_EQ(ctx.style()->spacing.item_spacing, (Vec2{8, 8}));

  const auto before = ctx.style();
  ctx.set_theme_preference(ThemePreference::Light);
  install_theme(dark_theme(), ctx);  // the record matches, the look does not
  EXPECT_EQ(ctx.theme(), ThemeLook::Dark);
  EXPECT_NE(ctx.style().get(), before.get());

  const auto dark_style = ctx.style();
  Theme changed = dark_theme();
  changed.accent = Color32::hex(0xFF0000);
  install_theme(changed, ctx);
  EXPECT_NE(ctx.style().get(), dark_style.get());

  // Installing a theme with dark at 0 also switches the context's look, with no call to
  // set_theme_preference.
  install_theme(light_theme(), ctx);
  EXPECT_EQ(ctx.theme(), ThemeLook::Light);
  EXPECT_FALSE(ctx.style()->visuals.dark_mode);
  EXPECT_EQ(ctx.style()->visuals.panel_fill, light_theme().background);
}

TEST(ThemeInstall, WritesTheToolkitStyle) {
  const Theme t = dark_theme();
  // Starting from the light style shows that dark_mode is written by the build, while hinting,
  // which a theme does not carry, must come through unchanged.
  Style s = *Style::light();
  s.visuals.text_options.hinting = false;
  build_toolkit_style(t, s);
  const Visuals& v = s.visuals;
  EXPECT_TRUE(v.dark_mode);
  EXPECT_FALSE(v.text_options.hinting);  // kept from the replaced style
  EXPECT_EQ(v.panel_fill, t.background);
  EXPECT_EQ(v.window_fill, t.raised_surface);
  EXPECT_EQ(v.faint_bg_color, t.surface);
  EXPECT_EQ(v.weak_text_color, t.muted_text);
  EXPECT_EQ(v.selection.stroke, (Stroke{1.0f, t.on_accent}));
  EXPECT_EQ(v.window_shadow, (Shadow{{0, 10}, 36, 0, Color32{0, 0, 0, 150}}));
  EXPECT_EQ(v.popup_shadow.offset, (Vec2{0, 14}));
  EXPECT_EQ(v.window_corner_radius, CornerRadius::same(10));
  // hovered fill: mix(surface #181A1F, accent #4C8DFF, 0.14) per byte, halves away from zero
  EXPECT_EQ(v.widgets.hovered.bg_fill, Color32::from_rgb(31, 42, 62));
  EXPECT_EQ(v.widgets.hovered.fg_stroke, (Stroke{1.5f, t.accent_strong}));
  EXPECT_EQ(v.widgets.active.bg_fill, t.selection_fill);
  EXPECT_EQ(v.widgets.inactive.corner_radius, CornerRadius::same(6));
  EXPECT_EQ(s.spacing.item_spacing, (Vec2{8, 8}));
  EXPECT_EQ(s.spacing.interact_size.y, 28.0f);
  EXPECT_EQ(s.spacing.menu_margin, Margin::same(5));
  EXPECT_FLOAT_EQ(s.interaction.tooltip_delay, 0.45f);
  EXPECT_FLOAT_EQ(s.animation_time, 0.14f);

  // Built over the same Style on purpose: spacing, heights and times left by the comfortable dark
  // pass must be overwritten. Reduced motion means an animation time of zero and an infinite
  // scroll speed, so movement ends at once.
  Theme compact = light_theme();
  compact.comfortable_density = 0;
  compact.reduced_motion = 1;
  build_toolkit_style(compact, s);
  EXPECT_EQ(s.spacing.item_spacing, (Vec2{6, 4}));
  EXPECT_EQ(s.spacing.interact_size.y, 24.0f);
  EXPECT_EQ(s.animation_time, 0.0f);
  EXPECT_TRUE(std::isinf(s.scroll_animation.points_per_second));
  EXPECT_EQ(s.visuals.window_shadow.color.a, 38);
}

// With no record the theme is worked out from the context's default style: background follows
// panel_fill, while density reads as compact.
TEST(ThemeInForce, DerivedFromDefaultsWhenNothingIsInstalled) {
  Context ctx;
  const Theme t = current_context_theme(ctx);
  EXPECT_EQ(t.success, Color32::hex(0x34D399));
  EXPECT_EQ(t.dark, 1);
  EXPECT_EQ(t.comfortable_density, 0);
  EXPECT_EQ(t.background, ctx.style()->visuals.panel_fill);
}

TEST(ThemeInForce, FollowsLaterStyleEdits) {
  Context ctx;
  install_theme(dark_theme(), ctx);
  // Edits made past install_theme are mapped back into theme fields on reading: an animation time
  // of 0 gives reduced_motion 1, and the hyperlink colour gives accent_strong.
  auto edited = std::make_shared<Style>(*ctx.style());
  edited->animation_time = 0.0f;
  edited->visuals.hyperlink_color = Color32::hex(0x00FF00);
  ctx.set_style(edited);
  Theme t = current_context_theme(ctx);
  EXPECT_EQ(t.reduced_motion, 1);
  EXPECT_EQ(t.accent_strong, Color32::hex(0x00FF00));
  EXPECT_EQ(t.background, dark_theme().background);  // untouched slots keep the theme's value

  // The other look: the whole theme comes from that style.
  ctx.set_theme_preference(ThemePreference::Light);
  t = current_context_theme(ctx);
  EXPECT_EQ(t.dark, 0);
  EXPECT_EQ(t.background, ctx.style()->visuals.panel_fill);
  EXPECT_EQ(t.success, Color32::hex(0x0A7248));
}

TEST(ThemeInForce, ScopedThemeWinsInsideItsRegionOnly) {
  Context ctx;
  install_theme(dark_theme(), ctx);
  Theme scoped = dark_theme();
  scoped.accent = Color32::hex(0xAA00AA);
  frame(ctx, 0.0, {}, [&](Ui& root) {
    EXPECT_EQ(current_theme(root).accent, dark_theme().accent);
    with_scoped_theme(root, scoped, [&](Ui& inner) {
      // Read one level deeper than the scope itself, so the override has to reach child regions
      // and not just the Ui that opened it.
      inner.horizontal([&](Ui& nested) { EXPECT_EQ(current_theme(nested).accent, scoped.accent); });
    });
    EXPECT_EQ(current_theme(root).accent, dark_theme().accent);
  });
}

// The mix weight is clamped to 0..1, so -1 gives the first colour and 2 the second. Shading with
// true scales towards black, and with false moves towards white: 100 + 0.5 × 155 = 177.5. With an
// amount of 2 the factor is -1, and the bytes stop at 0.
TEST(ColourRules, MixAndShade) {
  const Color32 a = Color32::from_rgb(10, 20, 30), b = Color32::from_rgb(250, 240, 230);
  struct Case { Color32 got, want; };
  const Case cases[] = {
      {mix_color(a, b, -1.0f), a},
      {mix_color(a, b, 2.0f), b},
      {mix_color(a, b, 0.5f), Color32::from_rgb(130, 130, 130)},
      {mix_color(Color32::from_rgb(0, 0, 1), Color32::from_rgb(0, 0, 2), 0.5f), Color32::from_rgb(0, 0, 2)},  // 1.5 → 2
      {mix_color(Color32::transparent(), Color32{0, 0, 0, 1}, 0.25f), Color32::transparent()},  // alpha 0.25 → 0
      // Translucent results are premultiplied at the mixed alpha: (200,100,0) at 128.
      {mix_color(Color32{200, 100, 0, 128}, Color32{200, 100, 0, 128}, 0.5f), Color32{100, 50, 0, 128}},
      {shade_color(Color32::from_rgb(100, 200, 50), true, 0.5f), Color32::from_rgb(50, 100, 25)},
      {shade_color(Color32::from_rgb(100, 200, 51), false, 0.5f), Color32::from_rgb(178, 228, 153)},  // 177.5 → 178
      {shade_color(Color32::from_rgb(100, 200, 50), true, 2.0f), Color32::from_rgb(0, 0, 0)},         // amount unclamped
      {shade_color(Color32::transparent(), false, 0.5f), Color32::transparent()},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Color32 g = cases[i].got, w = cases[i].want;
    EXPECT_EQ(g, w) << i << ": " << int(g.r) << " " << int(g.g) << " " << int(g.b) << " " << int(g.a);
  }
  // The top colour is premultiplied, so it is added as it stands to what shows through: 100 ×
  // 127/255 is 49.8, giving 99.8 and 49.8, rounded to 100 and 50.
  EXPECT_EQ(blend(Color32::from_rgb(100, 100, 100), Color32{50, 0, 0, 128}), Color32::from_rgb(100, 50, 50));
}

TEST(ColourRules, ContrastAndReadableText) {
  EXPECT_DOUBLE_EQ(contrast_ratio(Color32::hex(0x123456), Color32::hex(0x123456)), 1.0);
  EXPECT_NEAR(contrast_ratio(Color32::black(), Color32::white()), 21.0, 1e-12);
  const Color32 grey = Color32::hex(0x777777);
  // Two unreadable choices: black (4.69) beats white (4.48).
  EXPECT_EQ(readable_text_color(grey, Color32::hex(0x808080), Color32::hex(0x707070)), Color32::black());
  // The first candidate wins when it can be read on the background. The fallback to plain black or
  // white comes in when neither can, as in the last line, where both are nearly the background's
  // own shade.
  EXPECT_EQ(readable_text_color(Color32::black(), Color32::white(), Color32::black()), Color32::white());
  // The result is the blended colour: half-transparent white over black.
  const Color32 half_white{128, 128, 128, 128};
  EXPECT_EQ(readable_text_color(Color32::black(), half_white, Color32::black()), Color32::from_rgb(128, 128, 128));
  EXPECT_EQ(readable_text_color(Color32::hex(0x101010), Color32::hex(0x111111), Color32::hex(0x121212)), Color32::white());
}

}  // namespace
}  // namespace corvina::kit
