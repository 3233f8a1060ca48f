/*
 * Builds the dark and light looks and the default font of each text style. Style::dark() and
 * Style::light() each make a new Style, replace its visuals and return it as shared const, so
 * holders can share it but not edit it through that pointer. The two Visuals functions assign the
 * same set of fields. A field added to one needs its counterpart in the other, or that theme keeps
 * the default from Visuals.
 */
#include "toolkit/style.hpp"

namespace corvina::kit {
namespace {
constexpr Color32 gray(std::uint8_t v) { return Color32::from_rgb(v, v, v); }
}  // namespace

std::map<TextStyle, FontId> Style::default_text_styles() {
  return {
      {TextStyle::Small, {9.0f, FontFamily::proportional()}},
      {TextStyle::Body, {12.5f, FontFamily::proportional()}},
      {TextStyle::Monospace, {12.0f, FontFamily::monospace()}},
      {TextStyle::Button, {12.5f, FontFamily::proportional()}},
      {TextStyle::Heading, {18.0f, FontFamily::proportional()}},
  };
}

Visuals Visuals::dark() {
  Visuals v;
  v.dark_mode = true;
  // These initialisers are positional, so reordering the struct's members would silently swap
  // values of the same type, such as the two leading grays or the two strokes.
  v.widgets.noninteractive = {gray(27), gray(27), {1.0f, gray(60)}, CornerRadius::same(2), {1.0f, gray(140)}, 0.0f};
  v.widgets.inactive = {gray(60), gray(60), {0.0f, {}}, CornerRadius::same(2), {1.0f, gray(180)}, 0.0f};
  v.widgets.hovered = {gray(70), gray(70), {1.0f, gray(150)}, CornerRadius::same(3), {1.5f, gray(240)}, 1.0f};
  v.widgets.active = {gray(55), gray(55), {1.0f, gray(255)}, CornerRadius::same(2), {2.0f, gray(255)}, 1.0f};
  // Here the two leading grays differ; the second matches panel_fill.
  v.widgets.open = {gray(45), gray(27), {1.0f, gray(60)}, CornerRadius::same(2), {1.0f, gray(210)}, 0.0f};
  v.selection = {Color32::from_rgb(0, 92, 128), {1.0f, Color32::from_rgb(192, 222, 255)}};
  v.hyperlink_color = Color32::from_rgb(90, 170, 255);
  // Alpha 0 with non-zero premultiplied channels adds light instead of covering: over the panel's
  // gray 27 it gives 32.
  v.faint_bg_color = Color32::from_rgba_premultiplied(5, 5, 5, 0);
  v.extreme_bg_color = gray(10);
  v.code_bg_color = gray(64);
  v.warn_fg_color = Color32::from_rgb(255, 143, 0);
  v.error_fg_color = Color32::from_rgb(255, 0, 0);
  v.window_corner_radius = CornerRadius::same(6);
  // Alpha 96 of 255 darkens by about 38% at full strength; the light theme uses 25, about 10%.
  v.window_shadow = {{10, 20}, 15, 0, Color32::from_rgba_premultiplied(0, 0, 0, 96)};
  v.window_fill = gray(27);
  v.window_stroke = {1.0f, gray(60)};
  v.menu_corner_radius = CornerRadius::same(6);
  v.panel_fill = gray(27);
  v.popup_shadow = {{6, 10}, 8, 0, Color32::from_rgba_premultiplied(0, 0, 0, 96)};
  v.text_cursor = {{2.0f, Color32::from_rgb(192, 222, 255)}, true, 0.5f, 0.5f};
  // The cursor's colour again at a quarter strength (64 of 255), given unmultiplied so the RGB
  // numbers can stay the same as the cursor's.
  v.caret_preview = {{2.0f, Color32::from_rgb(192, 222, 255)}, 2.0f,
                     Color32::from_rgba_unmultiplied(192, 222, 255, 64)};
  return v;
}

Visuals Visuals::light() {
  Visuals v;
  v.dark_mode = false;
  // Dark foregrounds on pale fills: from inactive to hovered the second stroke goes from gray 60
  // to 0, where the dark theme goes from 180 up to 240.
  v.widgets.noninteractive = {gray(248), gray(248), {1.0f, gray(190)}, CornerRadius::same(2), {1.0f, gray(80)}, 0.0f};
  v.widgets.inactive = {gray(230), gray(230), {0.0f, {}}, CornerRadius::same(2), {1.0f, gray(60)}, 0.0f};
  v.widgets.hovered = {gray(220), gray(220), {1.0f, gray(105)}, CornerRadius::same(3), {1.5f, gray(0)}, 1.0f};
  v.widgets.active = {gray(165), gray(165), {1.0f, gray(0)}, CornerRadius::same(2), {2.0f, gray(0)}, 1.0f};
  v.widgets.open = {gray(220), gray(220), {1.0f, gray(160)}, CornerRadius::same(2), {1.0f, gray(0)}, 0.0f};
  v.selection = {Color32::from_rgb(144, 209, 255), {1.0f, Color32::from_rgb(0, 83, 125)}};
  v.hyperlink_color = Color32::from_rgb(0, 155, 255);
  // An opaque gray just below the panel's 248, since the dark theme's additive trick could only
  // brighten.
  v.faint_bg_color = gray(245);
  v.extreme_bg_color = gray(255);
  v.code_bg_color = gray(230);
  v.warn_fg_color = Color32::from_rgb(255, 100, 0);
  v.error_fg_color = Color32::from_rgb(255, 0, 0);
  v.window_corner_radius = CornerRadius::same(6);
  v.window_shadow = {{10, 20}, 15, 0, Color32::from_rgba_premultiplied(0, 0, 0, 25)};
  v.window_fill = gray(248);
  v.window_stroke = {1.0f, gray(190)};
  v.menu_corner_radius = CornerRadius::same(6);
  v.panel_fill = gray(248);
  v.popup_shadow = {{6, 10}, 8, 0, Color32::from_rgba_premultiplied(0, 0, 0, 25)};
  v.text_cursor = {{2.0f, Color32::from_rgb(0, 83, 125)}, true, 0.5f, 0.5f};
  v.caret_preview = {{2.0f, Color32::from_rgb(0, 83, 125)}, 2.0f,
                     Color32::from_rgba_unmultiplied(0, 83, 125, 64)};
  return v;
}

std::shared_ptr<const Style> Style::dark() {
  auto s = std::make_shared<Style>();
  // Only the visuals are replaced, so everything else keeps the Style defaults and is equal in
  // both themes.
  s->visuals = Visuals::dark();
  return s;
}

std::shared_ptr<const Style> Style::light() {
  auto s = std::make_shared<Style>();
  s->visuals = Visuals::light();
  return s;
}

}  // namespace corvina::kit
