/*
 * Edits the caller's string in a framed input and reports what happened in this frame. The order
 * of steps matters: Escape is consumed before the text input runs, the clear button and the icon
 * area are handled after it, and the frame is painted last into shape slots reserved beneath the
 * text. Focus belongs to the inner input's id rather than to the whole field, so focus checks and
 * requests go through that id. One flag, whether an input method is composing, is carried between
 * frames in the context's temporary memory.
 */
#include "components/search_field/widget.hpp"

#include <cmath>

#include "accessibility/widget_description.hpp"
#include "animation/transition.hpp"
#include "icons/icon.hpp"
#include "toolkit/containers.hpp"
#include "toolkit/context.hpp"

namespace corvina::kit {

// Other sizes follow the theme's density: Medium's numbers when it is comfortable, otherwise
// Small's.
SearchFieldMetrics search_field_metrics(ControlSize size, const Theme& t) {
  switch (size) {
    case ControlSize::Small: return {24, 12, 5};
    case ControlSize::Medium: return {28, 13, 5};
    case ControlSize::Large: return {34, 13.5f, 6};
    default: return t.comfortable_density ? SearchFieldMetrics{28, 13, 5} : SearchFieldMetrics{24, 12, 5};
  }
}

namespace search_field {

namespace {

// Whether the frame's input holds a press of a Tab key or a pointer button:
// focus is then about to move and the field does not act as focused.
bool focus_moving(const Context& ctx) {
  for (const Event& e : ctx.input().events())
    if (e.pressed && ((e.kind == Event::Kind::Key && e.key == Key::Tab) || e.kind == Event::Kind::PointerButton))
      return true;
  return false;
}

// Looks without consuming, unlike consume_key, so the press stays in the input for the input
// method.
bool escape_pressed(const Context& ctx) {
  for (const Event& e : ctx.input().events())
    if (e.kind == Event::Kind::Key && e.pressed && e.key == Key::Escape) return true;
  return false;
}

}  // namespace

Id field_id(const Ui& ui, Id id_salt) { return ui.id().with(id_salt.value()); }
Id input_id(Id field) { return field.with("input"); }

// With 200 available, no wish (280) gives 200 and a wish of 50 is raised to 72; with 40 available
// the minimum drops to 40. The cap itself is at least 24, so a tighter space is overrun. An
// infinite wish fills the space, and 240 is used when neither number is finite.
float field_width(std::optional<float> wanted, float available) {
  float w = wanted.value_or(280.0f);
  float cap;
  if (std::isfinite(available)) {
    cap = std::max(available, 24.0f);
    if (!std::isfinite(w)) w = cap;
  } else if (std::isfinite(w)) {
    cap = std::max(w, 72.0f);
  } else {
    cap = w = 240.0f;
  }
  return std::min(cap, std::max(w, std::min(cap, 72.0f)));
}

// Leaves focus and change marking to the caller; show handles both after each call.
void clear_text(Ui& ui, Id input, std::string& query) {
  query.clear();
  reset_text_edit(ui.ctx(), input);
}

SearchFieldOutput show(Ui& ui, const SearchFieldOptions& o) {
  const Theme theme = current_theme(ui);
  const SearchFieldMetrics m = search_field_metrics(o.size, theme);
  Context& ctx = ui.ctx();
  // Without a caller's string the field edits this local one, which spares null checks below. Its
  // text is lost when show returns.
  std::string scratch;
  std::string& query = o.query ? *o.query : scratch;
  // Copied before Escape can empty the text, so the widget report at the end can still give the
  // previous text.
  const std::string before = query;
  const Id F = field_id(ui, o.id_salt);
  const Id I = input_id(F);
  const bool enabled = ui.is_enabled();
  SearchFieldOutput out;

  const float width = field_width(o.width, ui.available_size().x);
  const bool focused = ctx.has_focus(I) && !focus_moving(ctx);

  // An input method owns Escape while it composes.
  const Id ime_id = I.with("ime-composition");
  // The two flags differ in the frame of a commit: composing turns false, but ime_active stays
  // true, so an Escape in that same frame still counts as the input method's.
  bool composing = false, ime_active = false;
  if (focused) {
    const bool* stored = ctx.memory().get_temp<bool>(ime_id);
    composing = stored && *stored;
    ime_active = composing;
    for (const Event& e : ctx.input().events()) {
      if (e.kind == Event::Kind::ImePreedit) {
        composing = !e.text.empty();
        ime_active = true;
      } else if (e.kind == Event::Kind::ImeCommit) {
        composing = false;
        ime_active = true;
      }
    }
  }
  // Written even without focus, which resets the flag; a composition cut short by a focus change
  // cannot block Escape later.
  ctx.memory().insert_temp(ime_id, composing);

  if (focused && enabled) {
    if (ime_active) {
      // Asks for focus again so that an Escape meant for the composition does not also take the
      // field's focus.
      if (escape_pressed(ctx)) ctx.request_focus(I);
    } else if (ctx.consume_key(Modifiers::none(), Key::Escape)) {
      if (!query.empty()) {
        clear_text(ui, I, query);
        ctx.request_focus(I);
        out.cleared = 1;
      } else if (ctx.has_focus(I)) {
        ctx.surrender_focus(I);
      }
    }
  }

  const Rect rect = ui.allocate_space({width, m.height});
  const float L = rect.min.x, T = rect.min.y, Rx = rect.max.x, B = rect.max.y, cy = (T + B) * 0.5f;
  // Decided before the text input runs, so that the text area and the button agree within the
  // frame. Typing into an empty field brings the button up in the next frame.
  const bool show_clear = !query.empty() && width >= 52.0f;
  const float left_inset = width >= 64.0f ? 28.0f : 4.0f;
  const FontId hint_font{10.5f, FontFamily::proportional()};
  std::shared_ptr<const Galley> hint;
  if (o.shortcut_hint) hint = ctx.layout(*o.shortcut_hint, hint_font, theme.muted_text);
  const float pill_w = hint ? std::max(hint->size.x + 10.0f, 20.0f) : 0.0f;
  // The hint's room stays reserved while a focused, empty field hides the pill, so the placeholder
  // does not shift when focus changes.
  const float right_inset = show_clear ? 28.0f : hint ? pill_w + 12.0f : 8.0f;
  // Keeps at least 24 points for text in a narrow field: at a width of 24 the left inset shrinks
  // to 0 and the text takes the whole field.
  const float x0 = std::min(L + left_inset, Rx - 24.0f);
  const float x1 = std::min(Rx, std::max(x0 + 24.0f, Rx - right_inset));
  const Rect text_rect{{x0, T}, {x1, B}};

  // The frame lies under the text: glow, fill, the dark look's bottom sheen
  // and the outline are filled in once the focus amount is known.
  ShapeIdx frame_slots[4];
  for (ShapeIdx& slot : frame_slots) slot = ui.painter().add_reserved();

  Ui edit = ui.child_ui(text_rect, Layout::left_to_right(Align::Center), Id::make("edit"));
  const FontId font{m.font_size, FontFamily::proportional()};
  Response response = text_edit_singleline(
      edit, query, {.id = I, .font = font, .text_color = theme.text, .hint = o.placeholder, .width = text_rect.width()});
  out.response = response;

  if (show_clear) {
    const Rect cr = Rect::from_min_size({Rx - 24.0f, cy - 10.0f}, {20.0f, 20.0f});
    const Response clear = ui.interact(cr, F.with("clear"), Sense::click_only());
    report_widget(clear, [&] {
      WidgetDescription d;
      d.kind = WidgetKind::Button;
      d.enabled = enabled;
      d.label = o.clear_label;
      return d;
    });
    if (clear.clicked() && enabled) {
      clear_text(ui, I, query);
      out.response.mark_changed();
      out.cleared = 1;
      ctx.request_focus(I);
      // The input has already been laid out with the old text, so another frame is needed to show
      // it empty.
      ctx.request_repaint();
    }
    if (rect_visible(ui, cr)) {
      Painter& p = ui.painter();
      if (clear.hovered() || clear.has_focus()) p.circle_filled(cr.center(), 8.5f, theme.hover_fill);
      if (clear.has_focus()) p.circle_stroke(cr.center(), 8.5f, {1.25f, theme.accent});
      paint_icon(IconKind::Close, p, Rect::from_min_size(cr.center() - Vec2{6, 6}, {12, 12}),
                 clear.hovered() ? theme.text : theme.muted_text);
    }
    clear.on_hover_text(o.clear_label);
  }

  // The strip left of the text lies outside the input, so a click on the magnifier has to pass
  // focus on explicitly.
  const Response lead = ui.interact(Rect{{L, T}, {x0, B}}, F.with("lead"), Sense{.click = true});
  if (lead.clicked() && enabled) ctx.request_focus(I);

  // Read again because Escape, the clear button or the strip above may have moved focus since the
  // first check.
  const bool input_focused = ctx.has_focus(I);
  if (rect_visible(ui, rect)) {
    const float t = transition::animate(TransitionEasing::EaseOutCubic, ctx, F.with("focus"), theme.reduced_motion != 0,
                                        true, 0.14f, input_focused ? 1.0f : 0.0f)
                        .value;
    const bool dark = theme.dark != 0;
    const Color32 fill = !enabled ? theme.surface : dark ? mix_color(theme.background, theme.surface, 0.34f)
                                                         : theme.raised_surface;
    const Color32 outline = mix_color(mix_color(fill, theme.border, dark ? 0.45f : 0.55f), theme.accent, t);
    Painter& p = ui.painter();
    const CornerRadius R = CornerRadius::same(m.r);
    // Applies the painter's opacity by hand to the colours that go into the reserved slots.
    auto fade = [&p](Color32 c) { return p.opacity() >= 1.0f ? c : c.gamma_multiply(p.opacity()); };
    if (enabled && t > 0.02f) {
      const auto rgb = theme.accent.to_rgba_unmultiplied();
      // The glow's alpha follows the focus animation: 19 halfway and 38 at the end.
      const auto alpha = std::uint8_t(std::clamp(std::round(38.0f * t), 0.0f, 255.0f));
      p.set(frame_slots[0], RectShape{rect.expand(1.5f), CornerRadius::same(m.r + 2.0f), Color32::transparent(),
                                      {3.0f, fade(Color32::from_rgba_unmultiplied(rgb[0], rgb[1], rgb[2], alpha))},
                                      StrokeKind::Outside});
    }
    p.set(frame_slots[1], RectShape{rect, R, fade(fill), {}, StrokeKind::Inside});
    if (enabled && dark)
      p.set(frame_slots[2], PathShape{{{L + m.r, B - 0.5f}, {Rx - m.r, B - 0.5f}}, false, {},
                                      {1.0f, fade(Color32{12, 12, 12, 12})}});
    p.set(frame_slots[3],
          RectShape{rect, R, Color32::transparent(), {1.0f + 0.5f * t, fade(outline)}, StrokeKind::Inside});

    if (width >= 64.0f) {
      Color32 c = mix_color(theme.muted_text, theme.accent_strong, t);
      if (!enabled) c = dim_bytes(c, 0.45f);
      // The icon spans 7.75 to 22.25 points from the left edge, clear of the text, which starts at
      // 28.
      paint_icon(IconKind::Search, p, Rect::from_min_size({L + 15.0f - 7.25f, cy - 7.25f}, {14.5f, 14.5f}), c);
    }
    // The pill gives way as soon as the field has focus or text, and narrow fields leave it out.
    if (query.empty() && !input_focused && width >= 96.0f && hint) {
      Painter clipped = p.with_clip_rect(p.clip_rect().intersect(rect));
      const Rect pill{{Rx - 6.0f - pill_w, cy - 9.0f}, {Rx - 6.0f, cy + 9.0f}};
      clipped.rect_filled(pill, CornerRadius::same(5.0f), mix_color(theme.surface, theme.hover_fill, 0.55f));
      clipped.galley_with_color(pill.center() - hint->size * 0.5f, hint, theme.muted_text);
    }
  }

  // Escape emptied the text before this response existed, so the change is marked here.
  if (out.cleared) out.response.mark_changed();
  report_widget(out.response, [&] {
    WidgetDescription d;
    d.kind = WidgetKind::TextInput;
    d.enabled = enabled;
    d.label = o.accessible_label.value_or(o.placeholder);
    d.current_text = query;
    if (query != before) d.previous_text = before;
    d.hint_text = o.placeholder;
    return d;
  });
  // Keeps the arrow keys and Escape with the focused input instead of letting them move or drop
  // focus.
  if (enabled && ctx.has_focus(I))
    ctx.set_focus_lock_filter(I, {.horizontal_arrows = true, .vertical_arrows = true, .escape = true});
  return out;
}

}  // namespace search_field
}  // namespace corvina::kit
