/*
 * Shows the closed field, opens and closes its pop-up, and holds the helpers for ids, widths,
 * filtering and stepping that both parts use. show clamps the caller's index into a local copy,
 * handles the click, lets popup_contents change the copy, paints the field and finally writes the
 * copy back. Whether the pop-up is open is kept in the Context under popup_id, so the select id
 * must stay the same from frame to frame. The width, filter and step helpers depend on their
 * arguments alone.
 */
#include "components/select/select.hpp"

#include <cmath>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include "accessibility/widget_description.hpp"
#include "components/search_field/widget.hpp"
#include "components/select/popup.hpp"
#include "text/text_fitting.hpp"
#include "texts/text_catalog.hpp"
#include "toolkit/containers.hpp"
#include "toolkit/context.hpp"

namespace corvina::kit {

// The closed field and the search box share one size table.
SelectMetrics select_metrics(ControlSize size, const Theme& t) {
  const SearchFieldMetrics m = search_field_metrics(size, t);
  return {m.height, m.font_size, m.r};
}

namespace select {

// The pop-up and row ids are derived from this one. Two selects in the same region therefore need
// different salts, or they would share an open state.
Id select_id(const Ui& ui, const SelectConfig& config) { return ui.id().with(config.id_salt.value()); }
Id popup_id(Id select) { return select.with("popup"); }
Id option_id(Id select, std::size_t index) { return select.with("option").with(std::uint64_t(index)); }

// NaN asks for all the available width, and an absent width means 180. The floor of 72 is applied
// last, so it wins over a narrower region: 300 wanted in 200 gives 200, but in 50 gives 72.
float field_width(std::optional<float> wanted, float available) {
  const float w = wanted.value_or(180.0f);
  return std::max(std::isnan(w) ? available : std::min(w, available), 72.0f);
}

// NaN asks for the widest pop-up the window allows. The default is the field's width but at least
// 220, cut to the limit: a window of 200 gives 200 - 24 = 176. An explicit width has no lower
// bound here.
float popup_width(std::optional<float> wanted, float field, float window_width) {
  const float limit = std::max(window_width - 24.0f, 140.0f);
  const float w = wanted.value_or(std::max(field, 220.0f));
  return std::isnan(w) ? limit : std::min(limit, w);
}

// Falls back to the unchanged text if ICU reports an error, so a caller gets something to compare
// in any case.
std::string lower_case(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out(text.size() * 3 + 4, '\0');
  // Lower-casing can change the byte length. If the first buffer is too small, ICU returns the
  // length it needs and the second pass uses a buffer of that size plus one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map, out.data(), int32_t(out.size()), text.data(), int32_t(text.size()),
                                           &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(std::size_t(n) + 1);
      continue;
    }
    out.resize(U_SUCCESS(status) ? std::size_t(n) : 0);
    break;
  }
  ucasemap_close(map);
  // Also reached with the overflow status if the second pass did not fit either. The map is closed
  // by then on both ways out.
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

std::string filter_text(std::string_view q) {
  // Trim by code points, so that U+3000 or U+00A0 at an end go too.
  const auto* s = reinterpret_cast<const std::uint8_t*>(q.data());
  const int32_t n = int32_t(q.size());
  int32_t start = 0;
  // start moves only past a code point known to be white space. A malformed byte gives a negative
  // c, which ends the trimming and stays in the query.
  while (start < n) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = i;
  }
  int32_t end = n;
  // Walks back no further than start, so a query of nothing but white space ends up empty and
  // filters nothing. For two spaces, "Foo" and one space, start is 2 and end is 5, which gives
  // "foo".
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(s, start, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return lower_case(q.substr(std::size_t(start), std::size_t(end - start)));
}

// The filter must already be lower-cased, as filter_text returns it, because only the option texts
// are lowered here. It matches anywhere in the label or the detail: "ab" finds "Cable".
std::vector<std::size_t> listed_options(std::string_view filter, std::span<const SelectOption> options) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < options.size(); ++i) {
    const SelectOption& o = options[i];
    if (filter.empty() || lower_case(o.label).find(filter) != std::string::npos ||
        (o.detail && lower_case(*o.detail).find(filter) != std::string::npos))
      out.push_back(i);
  }
  return out;
}

// Steps by position in the list and wraps at both ends. With {0, 2, 5}, down from 5 gives (2 + 1)
// % 3 = 0, so option 0; up from 0 gives (0 + 3 - 1) % 3 = 2, so option 5. Adding n first keeps the
// unsigned position from going below zero.
std::optional<std::size_t> step_selection(std::optional<std::size_t> current, std::span<const std::size_t> stepping,
                                          int step) {
  if (stepping.empty() || step == 0) return std::nullopt;
  const std::size_t n = stepping.size();
  if (current) {
    for (std::size_t p = 0; p < n; ++p)
      if (stepping[p] == *current) return stepping[step > 0 ? (p + 1) % n : (p + n - 1) % n];
  }
  // Reached when nothing is chosen, or when the chosen option is filtered out or disabled. Down
  // then enters at the top and up at the bottom.
  return step > 0 ? stepping.front() : stepping.back();
}

// The pop-up's own frame replaces the style's window, menu and pop-up looks,
// so toolkit parts inside it match.
bool paint_field(Ui& ui, const FieldLook& f) {
  const Theme theme = current_theme(ui);
  Context& ctx = ui.ctx();
  const Rect rect = f.rect;
  const SelectMetrics& m = f.metrics;
  const bool open = f.open, enabled = f.enabled;
  // A field out of view reports false without its text having been measured.
  if (!rect_visible(ui, rect)) return false;
  // An open field counts as hovered, so it keeps the hover fill while the pointer is over the
  // list.
  const float t = hover_amount(ui, f.id, enabled && (open || f.response.hovered()), theme);
  const bool dark = theme.dark != 0;
  const Color32 base = dark ? mix_color(theme.raised_surface, theme.hover_fill, 0.72f) : theme.raised_surface;
  const Color32 fill = mix_color(base, theme.hover_fill, 0.7f * t);
  const bool emphasised = f.response.has_focus() || open;
  const Stroke border = emphasised ? Stroke{1.5f, theme.accent}
                                   : Stroke{1.0f, mix_color(base, theme.border, dark ? 0.36f : 0.48f)};
  const CornerRadius radius = CornerRadius::same(m.r);
  // The shadow and the outer focus glow reach past the field; the rest is
  // clipped to it.
  Painter outer = ui.painter();
  // Takes the lower value instead of multiplying, so a region already faded to 0.3 stays at 0.3
  // and is not dimmed twice.
  if (!enabled) outer.set_opacity(std::min(outer.opacity(), 0.45f));
  Painter p = outer.with_clip_rect(outer.clip_rect().intersect(rect));
  if (enabled && rect.width() > 1.0f && rect.height() > 1.0f)
    outer.shadow(rect, radius, dark ? Shadow{{0, 1}, 4, 0, Color32{0, 0, 0, 64}} : Shadow{{0, 1}, 3, 0, Color32{0, 0, 0, 13}});
  if (enabled && emphasised) {
    const auto rgb = theme.accent.to_rgba_unmultiplied();
    outer.rect_stroke(rect.expand(1.5f), CornerRadius::same(std::min(m.r + 2.0f, 255.0f)),
                      {3.0f, Color32::from_rgba_unmultiplied(rgb[0], rgb[1], rgb[2], 44)}, StrokeKind::Outside);
    p.rect_stroke(rect, radius, {1.5f, theme.accent}, StrokeKind::Inside);
  }
  p.rect_filled(rect, radius, fill);
  p.rect_stroke(rect, radius, border, StrokeKind::Inside);
  float x = rect.min.x + 10.0f;
  const float cy = rect.center().y;
  const Color32 ink = f.ink;
  if (f.icon != kNoIcon) {
    // The icon is centred 7 points after x. With the field starting at 0 it covers 9.5 to 24.5,
    // and the text then starts at 31.
    paint_icon(f.icon, p, Rect::from_min_size({x + 7.0f - 7.5f, cy - 7.5f}, {15, 15}), ink);
    x += 21.0f;
  }
  const FontId font{m.text_size, FontFamily::proportional()};
  // The text ends 24 points before the right edge, clear of the chevron, which begins 20 points
  // before it.
  Painter text_painter = p.with_clip_rect(p.clip_rect().intersect(Rect{rect.min, {rect.max.x - 24.0f, rect.max.y}}));
  bool shortened = false;
  // The shortened text is measured against the same 24-point margin as the clip. Without fit_text
  // a long text is just cut off there, and the result stays false.
  if (f.fit_text) {
    const ElidedText e = elide_text(text_painter, f.text, font, std::max(rect.max.x - 24.0f - x, 1.0f));
    paint_text_at(text_painter, e.galley, ink, x, cy - e.galley->size.y * 0.5f);
    shortened = e.shortened;
  } else {
    auto galley = ctx.layout(std::string(f.text), font, ink);
    text_painter.galley_with_color({x, cy - galley->size.y * 0.5f}, galley, ink);
  }
  paint_icon(open ? IconKind::ChevronUp : IconKind::ChevronDown, p,
             Rect::from_min_size({rect.max.x - 13.0f - 7.0f, cy - 7.0f}, {14, 14}), theme.muted_text);
  return shortened;
}

std::shared_ptr<const Style> popup_style(const Style& base, const Theme& t) {
  // Works on a copy, so the style passed in, which the field itself runs in, keeps its own looks.
  auto s = std::make_shared<Style>(base);
  const bool dark = t.dark != 0;
  const Shadow shadow = dark ? Shadow{{0, 18}, 44, 0, Color32{0, 0, 0, 168}} : Shadow{{0, 14}, 36, 0, Color32{0, 0, 0, 36}};
  s->visuals.window_fill = t.raised_surface;
  s->visuals.window_stroke = {1.0f, t.border};
  s->visuals.window_corner_radius = CornerRadius::same(10.0f);
  s->visuals.menu_corner_radius = CornerRadius::same(10.0f);
  s->visuals.window_shadow = shadow;
  s->visuals.popup_shadow = shadow;
  s->spacing.menu_margin = Margin::same(5.0f);
  s->spacing.window_margin = Margin::same(5.0f);
  return s;
}

Response show(const SelectConfig& c, Ui& ui, std::size_t& selected, std::span<const SelectOption> options) {
  const Theme theme = current_theme(ui);
  Context& ctx = ui.ctx();
  const Id id = select_id(ui, c);
  const Id pid = popup_id(id);
  const bool enabled = ui.is_enabled();
  // Closed before was_open is read below, so a field disabled while open does not leave its list
  // behind.
  if (!enabled && ctx.is_popup_open(pid)) ctx.close_popup();

  std::optional<std::size_t> current;
  // An index past the end is taken as the last option: 9 with four options becomes 3. With no
  // options current stays absent and the caller's index is left alone.
  if (!options.empty()) current = std::min(selected, options.size() - 1);

  const SelectMetrics m = select_metrics(c.size, theme);
  const float width = field_width(c.width, ui.available_size().x);
  const Rect rect = ui.allocate_space({width, m.height});
  Response response = ui.interact(rect, id, Sense::click_only());

  const TextCatalog catalog = TextCatalog::for_context(ctx);
  const bool has_selection = current.has_value();
  std::string shown;
  IconKind icon = c.icon;
  if (has_selection) {
    shown = options[*current].label;
    // An option's own icon replaces the one from the config, which remains the fallback.
    if (options[*current].icon != kNoIcon) icon = options[*current].icon;
  } else {
    shown = c.placeholder.value_or(std::string(catalog.text("select.prompt")));
  }
  const bool was_open = ctx.is_popup_open(pid);
  bool just_opened = false;
  if (enabled && response.clicked()) {
    // was_open is the state before this click, so a click on an open field closes it. Clearing the
    // query on opening makes each opening start with the full list.
    just_opened = !was_open;
    if (was_open) ctx.close_popup();
    else ctx.open_popup(pid);
    if (just_opened && c.search_query) c.search_query->clear();
    consume_activation_keys(ui, response);
  }
  report_widget(response, [&] {
    WidgetDescription d;
    d.kind = WidgetKind::ComboBox;
    d.enabled = enabled;
    d.label = c.accessible_label.value_or(shown);
    if (c.accessible_label) d.value_text = shown;
    // Asked again after the click was handled, so a reader hears the new state in the same frame.
    d.expanded = ctx.is_popup_open(pid);
    return d;
  });
  // The list's rows belong to the field.
  const AccessScope rows(ctx, id);

  const float pw = popup_width(c.popup_width, width, ctx.screen_rect().width());
  // run refers to current, so whatever the pop-up does to the selection is seen by the write-back
  // at the end.
  PopupRun run{c, options, id, pw, just_opened, current};
  run.reveal_selected = just_opened;
  if (enabled) {
    // The pop-up style is set on a child region, which keeps it away from the field and from
    // whatever follows in ui.
    Ui host = ui.child_ui(rect, ui.layout(), Id::make("popup-host"));
    host.set_style(popup_style(*ui.style(), theme));
    popup_below(host, pid, response, pw, [&](Ui& inner) {
      with_scoped_theme(inner, theme, [&](Ui& scoped) { popup_contents(scoped, run); });
    });
  }

  // shown and icon were taken before the pop-up ran, so a choice made in this frame appears in the
  // field at the next one.
  paint_field(ui, {rect, id, response, shown, icon, has_selection ? theme.text : theme.muted_text, m,
                    ctx.is_popup_open(pid), enabled});

  // Covers both a choice from the list and an index clamped above; in either case the caller's
  // index is updated and the response marked.
  if (current && *current != selected) {
    selected = *current;
    response.mark_changed();
  }
  // Still needed when the index ends where it began, such as a step from 2 to 3 and a click on 2
  // in one frame.
  if (run.changed) response.mark_changed();
  return response;
}

}  // namespace select
}  // namespace corvina::kit
