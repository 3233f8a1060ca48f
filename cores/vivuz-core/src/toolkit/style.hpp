/*
 * Plain nested structs of colours, sizes and timings, from one widget state up to Style, which
 * joins them into the record that regions draw from. Style::dark() and Style::light() hand out a
 * shared pointer to const, so code that wants another look copies the record, edits the copy and
 * passes on a new pointer; Ui::set_min_interact_height works this way. The defaulted comparisons
 * nest down to the single fields, so two separately built styles can be equal by value while their
 * pointers differ.
 */
#pragma once
// The toolkit style: plain values, shared immutably. A change is a new
// record (copy, edit, wrap in a new shared_ptr), so "is it the same style"
// is a pointer comparison.
#include <map>
#include <memory>
#include <optional>

#include "toolkit/fonts.hpp"
#include "toolkit/geometry.hpp"

namespace corvina::kit {

struct WidgetVisuals {
  Color32 bg_fill;
  Color32 weak_bg_fill;  // button backgrounds
  Stroke bg_stroke;
  CornerRadius corner_radius;
  Stroke fg_stroke;
  float expansion = 0.0f;
  friend bool operator==(const WidgetVisuals&, const WidgetVisuals&) = default;
};

struct WidgetStates {
  WidgetVisuals noninteractive, inactive, hovered, active, open;
  friend bool operator==(const WidgetStates&, const WidgetStates&) = default;
};

struct Selection {
  Color32 bg_fill;
  Stroke stroke;
  friend bool operator==(const Selection&, const Selection&) = default;
};

struct TextCursorStyle {
  Stroke stroke;
  bool blink = true;
  float on_duration = 0.5f;
  float off_duration = 0.5f;
  friend bool operator==(const TextCursorStyle&, const TextCursorStyle&) = default;
};

// The translucent highlight drawn where a caret would land (drop targets,
// hovered insertion points); it defaults from the cursor colour.
struct CaretPreviewStyle {
  Stroke stroke;
  float width = 1.0f;
  Color32 color;
  friend bool operator==(const CaretPreviewStyle&, const CaretPreviewStyle&) = default;
};

// How glyphs are rasterised; kept across look changes.
struct TextRenderOptions {
  bool hinting = true;
  float brightness = 1.0f;
  friend bool operator==(const TextRenderOptions&, const TextRenderOptions&) = default;
};

enum class HandleShape : std::uint8_t { Circle, Rect };

struct Visuals {
  bool dark_mode = true;
  TextRenderOptions text_options;
  // When set, it replaces the text colour and, through text_color(), also the faded weak text
  // derived from it.
  std::optional<Color32> override_text_color;
  std::optional<Color32> weak_text_color;
  float weak_text_alpha = 0.6f;  // fade of the text colour when weak_text_color is unset
  WidgetStates widgets;
  Selection selection;
  Color32 hyperlink_color;
  Color32 faint_bg_color;
  Color32 extreme_bg_color;
  std::optional<Color32> text_edit_bg_color;
  Color32 code_bg_color;
  Color32 warn_fg_color;
  Color32 error_fg_color;
  CornerRadius window_corner_radius;
  Shadow window_shadow;
  Color32 window_fill;
  Stroke window_stroke;
  CornerRadius menu_corner_radius;
  // central_panel falls back to this when its caller passes no fill.
  Color32 panel_fill;
  Shadow popup_shadow;
  TextCursorStyle text_cursor;
  CaretPreviewStyle caret_preview;
  bool slider_trailing_fill = false;
  HandleShape handle_shape = HandleShape::Circle;
  // Factor multiplied into a region's painter opacity at the moment the region becomes disabled.
  float disabled_alpha = 0.5f;

  static Visuals dark();
  static Visuals light();
  // The override wins; without it the text takes the stroke colour of the noninteractive state,
  // whatever state the calling widget is in.
  Color32 text_color() const { return override_text_color.value_or(widgets.noninteractive.fg_stroke.color); }
  // An explicit weak_text_color is returned as it is, and weak_text_alpha then has no effect.
  // Otherwise the fade starts from text_color(), so an override colour carries over to weak text.
  Color32 weak_text() const {
    return weak_text_color.value_or(text_color().gamma_multiply(weak_text_alpha));
  }
  friend bool operator==(const Visuals&, const Visuals&) = default;
};

struct ScrollStyle {
  bool floating = true;
  float bar_width = 10.0f;
  float floating_allocated_width = 6.0f;
  float handle_min_length = 12.0f;
  float bar_inner_margin = 4.0f;
  float bar_outer_margin = 0.0f;
  float floating_width = 2.0f;
  bool foreground_color = false;
  float dormant_background_opacity = 0.0f;
  float active_background_opacity = 0.4f;
  float interact_background_opacity = 0.7f;
  float dormant_handle_opacity = 0.0f;
  float active_handle_opacity = 0.6f;
  float interact_handle_opacity = 1.0f;
  friend bool operator==(const ScrollStyle&, const ScrollStyle&) = default;
};

struct Spacing {
  // A Ui copies this when it is constructed, so a later set_style on that region leaves its gaps
  // as they were; set_item_spacing changes them.
  Vec2 item_spacing{8.0f, 3.0f};
  Vec2 button_padding{4.0f, 1.0f};
  // The y part is also the row height that Ui::horizontal gives a row inside a top-down region.
  Vec2 interact_size{40.0f, 18.0f};
  float icon_width = 14.0f;
  float icon_width_inner = 8.0f;
  float icon_spacing = 4.0f;
  Margin menu_margin = Margin::same(6.0f);
  Margin window_margin = Margin::same(6.0f);
  float slider_rail_height = 8.0f;
  float indent = 18.0f;
  float text_edit_width = 280.0f;
  float tooltip_width = 500.0f;
  ScrollStyle scroll;
  friend bool operator==(const Spacing&, const Spacing&) = default;
};

struct Interaction {
  float tooltip_delay = 0.5f;  // seconds the pointer rests before a tooltip shows
  float double_click_time = 0.3f;
  float drag_threshold = 6.0f;  // points before a press becomes a drag
  friend bool operator==(const Interaction&, const Interaction&) = default;
};

struct ScrollAnimation {
  float points_per_second = 1000.0f;
  float duration_min = 0.1f;
  float duration_max = 0.3f;
  friend bool operator==(const ScrollAnimation&, const ScrollAnimation&) = default;
};

struct Style {
  // An entry may be missing after an edit, so look it up with contains() first, as Ui::label does:
  // at() throws on a missing key.
  std::map<TextStyle, FontId> text_styles = default_text_styles();
  std::optional<FontId> override_font_id;
  Spacing spacing;
  Interaction interaction;
  Visuals visuals;
  float animation_time = 1.0f / 12.0f;
  ScrollAnimation scroll_animation;

  static std::map<TextStyle, FontId> default_text_styles();
  static std::shared_ptr<const Style> dark();
  static std::shared_ptr<const Style> light();
  friend bool operator==(const Style&, const Style&) = default;
};

}  // namespace corvina::kit
