/*
 * Translates between a compact Theme of semantic colours and flags and the toolkit's full Style,
 * in both directions. install_theme writes a Style from the theme and stores both together in
 * context memory. Later lookups compare that recorded Style with the one now in force, and
 * refresh_theme overrides just the theme fields whose style values have moved since. A theme
 * scoped to part of the Ui tree takes precedence over the installed one, and with neither present
 * derive_theme reconstructs a theme from the Style alone. The colour helpers at the top serve
 * these paths and also pick legible text.
 */
#include "theme/theme.hpp"

#include <cmath>
#include <limits>

namespace corvina::kit {
namespace {

std::uint8_t round_clamp(double v) {
  // std::clamp lets NaN through, and converting NaN to an integer is undefined, so it is turned
  // into 0 first.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // halves away from zero
  return static_cast<std::uint8_t>(std::clamp(r, 0.0, 255.0));
}

// Multiplies a channel by its alpha, rounding to nearest: 200 at alpha 128 gives 100.39, stored as
// 100.
std::uint8_t premul(std::uint8_t x, std::uint8_t a) {
  return static_cast<std::uint8_t>(std::floor(double(x) * a / 255.0 + 0.5));
}

// Takes unmultiplied channels and returns a premultiplied colour. Alpha 0 drops the channels
// altogether, and alpha 255 keeps the bytes exactly as given.
Color32 with_alpha_rule(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  if (a == 0) return Color32::transparent();
  if (a == 255) return {r, g, b, 255};
  return {premul(r, a), premul(g, a), premul(b, a), a};
}

// Opaque mix of the stored channel bytes.
Color32 mix_opaque(Color32 p, Color32 q, float t) {
  // The inputs' alpha plays no part, and t is not limited here; round_clamp keeps an overshoot
  // within a byte. Mixing 240 and 200 at 0.35 gives 156 + 70 = 226.
  auto m = [t](std::uint8_t x, std::uint8_t y) { return round_clamp(double(x) * (1.0 - t) + double(y) * t); };
  return {m(p.r, q.r), m(p.g, q.g), m(p.b, q.b), 255};
}

// Alpha is scaled along with the channels, so a premultiplied colour stays consistent and becomes
// a fainter wash of itself. An opaque 255 scaled by 0.14 gives 36 in alpha too.
Color32 scale_bytes(Color32 c, double t) {
  auto s = [t](std::uint8_t x) {
    return static_cast<std::uint8_t>(std::clamp(std::floor(x * t + 0.5), 0.0, 255.0));
  };
  return {s(c.r), s(c.g), s(c.b), s(c.a)};
}

// Relative luminance, from 0 for black to 1 for white: each sRGB byte is made linear before
// weighting. Alpha is ignored, so translucent colours have to be blended onto their background
// first.
double luminance(Color32 c) {
  auto lin = [](std::uint8_t byte) {
    const double v = byte / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
}

Color32 text_of(const Visuals& v) { return v.override_text_color.value_or(v.widgets.noninteractive.fg_stroke.color); }

// The one memory key shared by install_theme and the lookups below; they must agree on it for an
// installed theme to be found.
const Id kThemeId = Id::make(kInstalledThemeKey);

}  // namespace

// Source-over for premultiplied colours: top is added whole and bottom is weighted by what top's
// alpha leaves. The 127 makes the integer division round to nearest. Bottom 200 under top 50 with
// alpha 128 gives 50 + 25527 / 255 = 150. The cap at 255 matters when a top channel exceeds its
// own alpha.
Color32 blend(Color32 bottom, Color32 top) {
  auto ch = [&](std::uint8_t b, std::uint8_t t) {
    return static_cast<std::uint8_t>(std::min(255, t + (b * (255 - top.a) + 127) / 255));
  };
  return {ch(bottom.r, top.r), ch(bottom.g, top.g), ch(bottom.b, top.b), ch(bottom.a, top.a)};
}

Color32 mix_color(Color32 a, Color32 b, float t) {
  // NaN has to be tested separately because clamp would return it unchanged; it counts as 0 and so
  // yields a.
  t = std::isnan(t) ? 0.0f : std::clamp(t, 0.0f, 1.0f);
  auto m = [t](std::uint8_t x, std::uint8_t y) { return round_clamp(double(x) * (1.0 - t) + double(y) * t); };
  // The channels are mixed as stored and then multiplied by the mixed alpha. With two opaque
  // inputs that alpha is 255 and the mix passes through untouched.
  return with_alpha_rule(m(a.r, b.r), m(a.g, b.g), m(a.b, b.b), m(a.a, b.a));
}

// Moves the channels toward black or white and keeps the alpha. Channel 100 shaded toward white by
// 0.2 becomes 80 + 51 = 131.
Color32 shade_color(Color32 c, bool toward_black, float amount) {
  const double target = toward_black ? 0.0 : 255.0;
  auto s = [&](std::uint8_t x) { return round_clamp(double(x) * (1.0 - amount) + target * amount); };
  return with_alpha_rule(s(c.r), s(c.g), s(c.b), c.a);
}

// Argument order does not matter, since the lighter colour always goes on top. The result runs
// from 1 for equal luminance to 21 for black on white, 1.05 / 0.05.
double contrast_ratio(Color32 a, Color32 b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

Color32 readable_text_color(Color32 background, Color32 preferred, Color32 fallback) {
  // Contrast is measured on the colour as it will appear, so a translucent candidate is first
  // blended onto the background. That blended colour is also what gets returned.
  const Color32 c1 = blend(background, preferred);
  if (contrast_ratio(background, c1) >= 4.5) return c1;
  const Color32 c2 = blend(background, fallback);
  if (contrast_ratio(background, c2) >= 4.5) return c2;
  const double l = luminance(background);
  // Neither candidate reached 4.5, so the better of pure white and black is taken. The left side
  // is black's contrast and the right side white's; they meet at a luminance of about 0.18, and a
  // tie goes to black.
  return (l + 0.05) / 0.05 < 1.05 / (l + 0.05) ? Color32::white() : Color32::black();
}

// ------------------------------------------------------------ style writing

void build_toolkit_style(const Theme& t, Style& style) {
  const bool dark = t.dark != 0;
  // Starts from the stock visuals of the matching look, so earlier colour edits in style do not
  // leak into the new theme. Text options are the exception and must be read before style.visuals
  // is overwritten below.
  Visuals v = dark ? Visuals::dark() : Visuals::light();
  v.text_options = style.visuals.text_options;
  const float t1 = dark ? 0.14f : 0.06f;
  const float t2 = dark ? 0.14f : 0.07f;

  v.panel_fill = t.background;
  v.window_fill = t.raised_surface;
  v.extreme_bg_color = t.raised_surface;
  v.text_edit_bg_color = t.raised_surface;
  v.faint_bg_color = t.surface;
  v.override_text_color = t.text;
  v.weak_text_color = t.muted_text;
  v.selection.bg_fill = t.accent;
  v.selection.stroke = {1.0f, t.on_accent};
  v.hyperlink_color = t.accent_strong;
  v.warn_fg_color = t.warning;
  v.error_fg_color = t.danger;
  v.window_stroke = {1.0f, t.border};
  v.window_corner_radius = CornerRadius::same(10);
  v.menu_corner_radius = CornerRadius::same(10);
  const Color32 shadow_color{0, 0, 0, std::uint8_t(dark ? 150 : 38)};
  const float blur = dark ? 36.0f : 30.0f;
  v.window_shadow = {{0, 10}, blur, 0, shadow_color};
  v.popup_shadow = {{0, dark ? 14.0f : 10.0f}, blur, 0, shadow_color};
  v.text_cursor.stroke = {1.5f, t.accent_strong};
  v.caret_preview = {{1.5f, t.accent_strong}, 1.0f, t.muted_text};

  auto& w = v.widgets;
  w.noninteractive.bg_stroke = {1.0f, t.border};
  w.noninteractive.fg_stroke = {1.0f, t.text};
  w.inactive.bg_fill = t.surface;
  w.inactive.weak_bg_fill = mix_opaque(t.surface, t.hover_fill, 0.35f);
  w.inactive.bg_stroke = {1.0f, mix_opaque(t.surface, t.border, 0.55f)};
  w.inactive.fg_stroke = {1.25f, t.text};
  w.inactive.corner_radius = CornerRadius::same(6);
  w.hovered.bg_fill = mix_opaque(t.surface, t.accent, t1);
  w.hovered.weak_bg_fill = mix_opaque(t.raised_surface, t.accent, t2);
  w.hovered.bg_stroke = {1.0f, mix_opaque(t.border, t.accent, 0.55f)};
  w.hovered.fg_stroke = {1.5f, t.accent_strong};
  w.hovered.corner_radius = CornerRadius::same(6);
  w.hovered.expansion = 0.0f;
  // Pressed and open widgets share one look, so an open menu button stays visibly engaged.
  for (WidgetVisuals* s : {&w.active, &w.open}) {
    s->bg_fill = t.selection_fill;
    s->weak_bg_fill = t.selection_fill;
    s->bg_stroke = {1.0f, t.accent};
    s->fg_stroke = {1.5f, t.accent_strong};
    s->corner_radius = CornerRadius::same(6);
    s->expansion = 0.0f;
  }
  v.slider_trailing_fill = true;
  v.handle_shape = HandleShape::Circle;
  style.visuals = v;

  Spacing& sp = style.spacing;
  sp.slider_rail_height = 3.0f;
  // derive_theme recognises comfortable density by an interact height of at least 28, so the two
  // heights here must stay on either side of that limit.
  if (t.comfortable_density) {
    sp.item_spacing = {8, 8};
    sp.button_padding = {10, 5};
    sp.interact_size.y = 28;
    sp.icon_width = 16;
    sp.icon_width_inner = 10;
    sp.icon_spacing = 8;
  } else {
    sp.item_spacing = {6, 4};
    sp.button_padding = {8, 3};
    sp.interact_size.y = 24;
    sp.icon_width = 14;
    sp.icon_width_inner = 8;
    sp.icon_spacing = 6;
  }
  sp.menu_margin = Margin::same(5);
  ScrollStyle& sc = sp.scroll;
  sc.floating = true;
  sc.bar_width = 10;
  sc.floating_allocated_width = 6;
  sc.handle_min_length = 12;
  sc.bar_inner_margin = 4;
  sc.bar_outer_margin = 0;
  sc.floating_width = 2;
  sc.foreground_color = false;
  sc.dormant_background_opacity = sc.active_background_opacity = 1.0f;
  sc.dormant_handle_opacity = sc.active_handle_opacity = 1.0f;
  sc.interact_background_opacity = sc.interact_handle_opacity = 0.6f;
  style.interaction.tooltip_delay = 0.45f;
  // An animation time of 0 also serves as the mark by which derive_theme and refresh_theme
  // recognise reduced motion.
  if (t.reduced_motion) {
    style.animation_time = 0.0f;
    style.scroll_animation = {std::numeric_limits<float>::infinity(), 0.0f, 0.0f};
  } else {
    style.animation_time = 0.14f;
    style.scroll_animation = {1000.0f, 0.1f, 0.3f};
  }
}

// ------------------------------------------------------------ reading back

Theme derive_theme(const Style& style) {
  const Visuals& v = style.visuals;
  const bool dark = v.dark_mode;
  Theme t;
  t.background = v.panel_fill;
  // The faint colour may be translucent, so it is flattened onto the panel. selection_fill below
  // builds on this result and has to come after it.
  t.surface = blend(v.panel_fill, v.faint_bg_color);
  t.raised_surface = v.window_fill;
  t.text = text_of(v);
  t.muted_text = v.weak_text();
  t.border = v.widgets.noninteractive.bg_stroke.color;
  t.accent = v.selection.bg_fill;
  t.accent_strong = v.hyperlink_color;
  t.on_accent = v.selection.stroke.color;
  // The accent is thinned to a wash and laid over the surface. In dark mode an opaque accent
  // channel of 255 becomes 36, and over a surface channel of 20 that gives 36 + 17 = 53.
  t.selection_fill = blend(t.surface, scale_bytes(v.selection.bg_fill, dark ? 0.14 : 0.08));
  t.hover_fill = v.widgets.hovered.weak_bg_fill;
  t.danger = v.error_fg_color;
  t.warning = v.warn_fg_color;
  // build_toolkit_style writes success nowhere in the Style, so it cannot be read back and a fixed
  // green per look stands in.
  t.success = dark ? Color32::hex(0x34D399) : Color32::hex(0x0A7248);
  t.reduced_motion = style.animation_time <= 0.0f ? 1 : 0;
  t.dark = dark ? 1 : 0;
  t.comfortable_density = style.spacing.interact_size.y >= 28.0f ? 1 : 0;
  return t;
}

// rec is the Style recorded with theme and cur the one in force. A field changes when its source
// differs between the two, so values a Style cannot express exactly survive. success and
// comfortable_density are not compared and carry over unless the look flips.
Theme refresh_theme(const Theme& theme, const Style& rec, const Style& cur) {
  const Visuals& rv = rec.visuals;
  const Visuals& cv = cur.visuals;
  // After a switch between dark and light the recorded colours no longer fit, so everything is
  // derived afresh.
  if (rv.dark_mode != cv.dark_mode) return derive_theme(cur);
  Theme t = theme;
  if (cv.panel_fill != rv.panel_fill) t.background = cv.panel_fill;
  bool surface_recomputed = false;
  // A new panel colour shows through a translucent faint colour and alters the surface; an opaque
  // one hides it, so the stored surface still holds.
  if (cv.faint_bg_color != rv.faint_bg_color || (cv.panel_fill != rv.panel_fill && !cv.faint_bg_color.is_opaque())) {
    t.surface = blend(cv.panel_fill, cv.faint_bg_color);
    surface_recomputed = true;
  }
  if (cv.window_fill != rv.window_fill) t.raised_surface = cv.window_fill;
  if (text_of(cv) != text_of(rv)) t.text = text_of(cv);
  if (cv.weak_text() != rv.weak_text()) t.muted_text = cv.weak_text();
  if (cv.widgets.noninteractive.bg_stroke.color != rv.widgets.noninteractive.bg_stroke.color)
    t.border = cv.widgets.noninteractive.bg_stroke.color;
  // The selection tint depends on both surface and accent, so a change in either one recomputes
  // it.
  if (surface_recomputed || cv.selection.bg_fill != rv.selection.bg_fill) {
    t.accent = cv.selection.bg_fill;
    t.selection_fill = mix_opaque(t.surface, t.accent, theme.dark ? 0.14f : 0.08f);
  }
  if (cv.hyperlink_color != rv.hyperlink_color) t.accent_strong = cv.hyperlink_color;
  if (cv.selection.stroke.color != rv.selection.stroke.color) t.on_accent = cv.selection.stroke.color;
  if (cv.widgets.hovered.weak_bg_fill != rv.widgets.hovered.weak_bg_fill) t.hover_fill = cv.widgets.hovered.weak_bg_fill;
  if (cv.error_fg_color != rv.error_fg_color) t.danger = cv.error_fg_color;
  if (cv.warn_fg_color != rv.warn_fg_color) t.warning = cv.warn_fg_color;
  // NaN on either side counts as a change. A NaN animation time then fails the <= test and gives
  // 0, meaning full motion.
  if (cur.animation_time != rec.animation_time || std::isnan(cur.animation_time) || std::isnan(rec.animation_time))
    t.reduced_motion = cur.animation_time <= 0.0f ? 1 : 0;
  return t;
}

// Hands back a copy of the record as installed, without folding in later style edits; the other
// two lookups do that.
std::optional<InstalledTheme> read_installed_theme(const Context& ctx) {
  const InstalledTheme* rec = ctx.memory().get_temp<InstalledTheme>(kThemeId);
  if (!rec) return std::nullopt;
  return *rec;
}

Theme current_theme(const Ui& ui) {
  // Walks from this Ui outward, so the innermost scope wins. A tag holding another type is passed
  // over and the search continues with the parent.
  for (const UiStackEntry* e = &ui.stack(); e; e = e->parent.get()) {
    if (const std::any* tag = e->tag(kScopedThemeTag)) {
      if (const auto* scoped = std::any_cast<InstalledTheme>(tag))
        return refresh_theme(scoped->theme, *scoped->style, *ui.style());
    }
  }
  if (const InstalledTheme* rec = ui.ctx().memory().get_temp<InstalledTheme>(kThemeId))
    return refresh_theme(rec->theme, *rec->style, *ui.style());
  return derive_theme(*ui.style());
}

// With no Ui there is no stack to search, so scoped themes are not considered here.
Theme current_context_theme(const Context& ctx) {
  const auto style = ctx.style();
  if (const InstalledTheme* rec = ctx.memory().get_temp<InstalledTheme>(kThemeId))
    return refresh_theme(rec->theme, *rec->style, *style);
  return derive_theme(*style);
}

// ------------------------------------------------------------ installing

void install_theme(const Theme& theme, Context& ctx) {
  // Taken before the preference changes below, since it is both the base for the new Style and the
  // source of the text options.
  const std::shared_ptr<const Style> in_force = ctx.style();
  const InstalledTheme* rec = ctx.memory().get_temp<InstalledTheme>(kThemeId);
  const bool look_dark = ctx.theme() == ThemeLook::Dark;
  bool rebuild = look_dark != (theme.dark != 0) || !rec;
  if (!rebuild) {
    const Theme& r = rec->theme;
    // Installing an equal theme again costs nothing, which suits calling this every frame. The
    // style is compared by pointer, so replacing the Style object forces a rebuild even if its
    // contents are equal.
    const bool same = r.dark == theme.dark && r.background == theme.background && r.surface == theme.surface &&
                      r.raised_surface == theme.raised_surface && r.text == theme.text &&
                      r.muted_text == theme.muted_text && r.border == theme.border && r.accent == theme.accent &&
                      r.accent_strong == theme.accent_strong && r.on_accent == theme.on_accent &&
                      r.selection_fill == theme.selection_fill && r.hover_fill == theme.hover_fill &&
                      r.danger == theme.danger && r.success == theme.success && r.warning == theme.warning &&
                      r.reduced_motion == theme.reduced_motion && r.comfortable_density == theme.comfortable_density &&
                      rec->style == in_force;
    if (same) return;
  }
  Style copy = *in_force;
  build_toolkit_style(theme, copy);
  ctx.set_theme_preference(theme.dark ? ThemePreference::Dark : ThemePreference::Light);
  const TextRenderOptions options = in_force->visuals.text_options;
  // Both looks receive the same text options, so switching between them does not alter text
  // rendering. A look that already matches keeps its Style object.
  for (ThemeLook look : {ThemeLook::Dark, ThemeLook::Light}) {
    auto s = ctx.style_of(look);
    if (s->visuals.text_options != options) {
      auto changed = std::make_shared<Style>(*s);
      changed->visuals.text_options = options;
      ctx.set_style_of(look, std::move(changed));
    }
  }
  // The context and the record are given the same pointer, which the identity test above relies on
  // at the next install.
  auto shared = std::make_shared<const Style>(std::move(copy));
  ctx.set_style_of(theme.dark ? ThemeLook::Dark : ThemeLook::Light, shared);
  ctx.memory().insert_temp(kThemeId, InstalledTheme{shared, theme});
}

// 0 selects dark, 1 light, and any other value follows the system. Neither the styles nor the
// installed record are touched.
void set_theme_preference(Context& ctx, std::uint8_t preference) {
  ctx.set_theme_preference(preference == 0   ? ThemePreference::Dark
                           : preference == 1 ? ThemePreference::Light
                                             : ThemePreference::System);
}

Response with_scoped_theme(Ui& ui, const Theme& theme, const std::function<void(Ui&)>& contents) {
  Ui child = ui.child_ui(ui.available_rect(), ui.layout());
  // The tag must be in place before contents runs, so that current_theme finds it. The parent's
  // Style is recorded as the baseline: the scoped theme is returned as given until a Style inside
  // the scope differs from it. Widgets keep the parent's Style, because the scope changes lookups
  // and not the Style itself.
  child.set_tag(std::string(kScopedThemeTag), InstalledTheme{ui.style(), theme});
  contents(child);
  // Moves the parent's cursor past what the child used, so later widgets do not overlap it.
  ui.advance_after(child, Sense::hover());
  return ui.interact(child.min_rect(), child.id(), Sense::hover());
}

}  // namespace corvina::kit
