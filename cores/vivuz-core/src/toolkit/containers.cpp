#include "toolkit/containers.hpp"

#include "toolkit/context.hpp"
#include "toolkit/context_impl.hpp"

namespace corvina::kit {

FrameStyle FrameStyle::window(const Style& s) {
  FrameStyle f;
  f.inner_margin = s.spacing.window_margin;
  f.fill = s.visuals.window_fill;
  f.stroke = s.visuals.window_stroke;
  f.corner_radius = s.visuals.window_corner_radius;
  f.shadow = s.visuals.window_shadow;
  return f;
}

FrameStyle FrameStyle::popup(const Style& s) {
  FrameStyle f;
  f.inner_margin = s.spacing.menu_margin;
  f.fill = s.visuals.window_fill;
  f.stroke = s.visuals.window_stroke;
  f.corner_radius = s.visuals.menu_corner_radius;
  f.shadow = s.visuals.popup_shadow;
  return f;
}

Response frame(Ui& ui, const FrameStyle& fs, const std::function<void(Ui&)>& contents) {
  const ShapeIdx shadow_slot = ui.painter().add_reserved();
  const ShapeIdx fill_slot = ui.painter().add_reserved();
  const Rect avail{{ui.cursor().x, ui.cursor().y}, ui.max_rect().max};
  Rect outer = avail;
  if (ui.layout().main_dir == Direction::RightToLeft) outer = {ui.max_rect().min, {ui.cursor().x, ui.max_rect().max.y}};
  const Rect inner_max{{outer.min.x + fs.outer_margin.left + fs.inner_margin.left,
                        outer.min.y + fs.outer_margin.top + fs.inner_margin.top},
                       {outer.max.x - fs.outer_margin.right - fs.inner_margin.right,
                        outer.max.y - fs.outer_margin.bottom - fs.inner_margin.bottom}};
  Ui child = ui.child_ui(inner_max, ui.layout());
  contents(child);
  const Rect content = child.min_rect();
  const Rect frame_rect{{content.min.x - fs.inner_margin.left, content.min.y - fs.inner_margin.top},
                        {content.max.x + fs.inner_margin.right, content.max.y + fs.inner_margin.bottom}};
  if (fs.shadow.color.a > 0 && ui.is_enabled())
    ui.painter().set(shadow_slot, ShadowShape{frame_rect, fs.corner_radius, fs.shadow});
  Painter& p = ui.painter();
  auto fade = [&p](Color32 c) { return p.opacity() >= 1.0f ? c : c.gamma_multiply(p.opacity()); };
  p.set(fill_slot, RectShape{frame_rect, fs.corner_radius, fade(fs.fill), {fs.stroke.width, fade(fs.stroke.color)},
                             fs.stroke_kind});
  const Rect with_outer{{frame_rect.min.x - fs.outer_margin.left, frame_rect.min.y - fs.outer_margin.top},
                        {frame_rect.max.x + fs.outer_margin.right, frame_rect.max.y + fs.outer_margin.bottom}};
  return ui.allocate_rect(with_outer, Sense::hover());
}

Rect show_area(Context& ctx, const AreaOptions& o, const std::function<void(Ui&)>& contents) {
  const LayerId layer{o.order, o.id};
  const Rect screen = ctx.screen_rect();
  // Last frame's size places a pivot other than the top-left.
  const Vec2* last_size = ctx.memory().get_temp<Vec2>(o.id.with("area-size"));
  Pos2 pos = o.pos;
  if (last_size) pos = o.pivot.anchor_size(o.pos, *last_size).min;
  Rect max_rect{pos, screen.max};
  if (o.width) max_rect.max.x = pos.x + *o.width;
  Ui ui(ctx, layer, o.id, max_rect, screen);
  contents(ui);
  const Rect used = ui.min_rect();
  ctx.memory().insert_temp(o.id.with("area-size"), used.size());
  if (o.interactable) ctx.impl().note_layer_rect(layer, used);
  if (!last_size && o.pivot != Align2::left_top()) ctx.request_repaint();
  return used;
}

bool popup_below(Ui& ui, Id popup_id, const Response& anchor, float min_width,
                 const std::function<void(Ui&)>& contents) {
  Context& ctx = ui.ctx();
  if (!ctx.is_popup_open(popup_id)) return false;
  AreaOptions o;
  o.id = popup_id;
  o.order = Order::Foreground;
  o.pos = {anchor.rect.min.x, anchor.rect.max.y + 4.0f};
  const Rect area = show_area(ctx, o, [&](Ui& pui) {
    pui.set_style(ui.style());
    FrameStyle fs = FrameStyle::popup(*ui.style());
    frame(pui, fs, [&](Ui& inner) {
      Ui& in = inner;
      const float w = std::max(min_width - fs.inner_margin.sum().x, 0.0f);
      in.allocate_space({w, 0.0f});
      contents(in);
    });
  });
  // Close on Escape, or on a release outside the pop-up and its anchor.
  bool close = ctx.input_mut().consume_key(Modifiers::none(), Key::Escape);
  const auto& input = ctx.input();
  if (input.primary_released() && ctx.impl().popup_opened_frame_id != popup_id) {
    if (const auto origin = input.press_origin()) {
      if (!area.contains(*origin) && !anchor.rect.contains(*origin)) close = true;
    }
  }
  if (close) ctx.close_popup();
  return true;
}

ModalOutput modal_layer(Context& ctx, Id id, Color32 backdrop, const std::function<void(Ui&)>& contents) {
  ModalOutput out;
  const Rect screen = ctx.screen_rect();
  const LayerId layer{Order::Foreground, id};
  ctx.impl().note_layer_rect(layer, screen);
  Ui ui(ctx, layer, id, screen, screen);
  ui.painter().rect_filled(screen, {}, backdrop);
  const Response back = ui.interact(screen, id.with("backdrop"), Sense::click_only());
  out.backdrop_clicked = back.clicked() && !back.keyboard_activated;
  out.escape_pressed = ctx.input().key_pressed(Key::Escape);
  Ui content = ui.child_ui(screen, Layout::top_down(Align::Center));
  contents(content);
  out.content_rect = content.min_rect();
  return out;
}

void show_tooltip_at_pointer(Context& ctx, Id id, const std::function<void(Ui&)>& contents) {
  const auto pointer = ctx.input().pointer_pos();
  if (!pointer) return;
  AreaOptions o;
  o.id = id;
  o.order = Order::Tooltip;
  o.pos = *pointer + Vec2{12.0f, 16.0f};
  o.interactable = false;
  o.width = ctx.style()->spacing.tooltip_width;
  show_area(ctx, o, [&](Ui& ui) { frame(ui, FrameStyle::popup(*ui.style()), contents); });
}

ScrollAreaOutput scroll_area(Ui& ui, const ScrollAreaOptions& o, const std::function<void(Ui&)>& contents) {
  Context& ctx = ui.ctx();
  const Id id = ui.make_persistent_id(o.id_salt);
  float& offset = ctx.memory().get_temp_mut_or_default<float>(id.with("offset"));
  const Vec2 avail = ui.available_size();
  const float last_content_h = ctx.memory().get_temp<float>(id.with("content-h")) ? *ctx.memory().get_temp<float>(id.with("content-h")) : 0.0f;
  float view_h = std::min(o.max_height, avail.y);
  if (o.auto_shrink && last_content_h > 0.0f) view_h = std::min(view_h, last_content_h);
  if (!std::isfinite(view_h)) view_h = last_content_h;
  const Rect view = ui.allocate_space({avail.x, view_h});
  // Wheel over the view scrolls it.
  const Response resp = ui.interact(view, id, Sense::hover());
  if (resp.contains_pointer() && ctx.input().scroll_delta().y != 0.0f) {
    offset -= ctx.input().scroll_delta().y;
    ctx.input_mut().consume_scroll();
  }
  const Rect content_max{{view.min.x, view.min.y - offset}, {view.max.x, std::numeric_limits<float>::infinity()}};
  Ui child = ui.child_ui(content_max, Layout::top_down(Align::Min), id.with("content"));
  child.set_clip_rect(ui.clip_rect().intersect(view));
  contents(child);
  const float content_h = child.min_rect().height();
  ctx.memory().insert_temp(id.with("content-h"), content_h);
  const float max_offset = std::max(0.0f, content_h - view.height());
  offset = std::clamp(offset, 0.0f, max_offset);
  if (max_offset > 0.0f) {
    const ScrollStyle& ss = ui.spacing().scroll;
    const float bar_w = resp.contains_pointer() ? ss.bar_width : ss.floating_width;
    const float track_h = view.height() - 2.0f * ss.bar_inner_margin;
    const float handle_h = std::max(ss.handle_min_length, track_h * view.height() / content_h);
    const float t = offset / max_offset;
    const float y = view.min.y + ss.bar_inner_margin + (track_h - handle_h) * t;
    const Rect handle{{view.max.x - ss.bar_outer_margin - bar_w, y}, {view.max.x - ss.bar_outer_margin, y + handle_h}};
    const float opacity = resp.contains_pointer() ? ss.interact_handle_opacity : ss.active_handle_opacity;
    Painter p = ui.painter().with_clip_rect(view);
    p.rect_filled(handle, CornerRadius::same(bar_w * 0.5f),
                  ui.visuals().widgets.inactive.fg_stroke.color.gamma_multiply(opacity));
  }
  return {view, child.min_rect().size(), offset};
}

Response text_edit_singleline(Ui& ui, std::string& text, const TextEditOptions& o) {
  Context& ctx = ui.ctx();
  const float h = ctx.row_height(o.font);
  const Id id = o.id ? *o.id : ui.next_auto_id();
  const Rect rect = ui.allocate_space({o.width, h});
  Response r = ui.interact(rect, id, Sense::click_only());
  if (r.clicked() && !r.keyboard_activated) ctx.request_focus(id);
  r.clicked_ = false;
  r.keyboard_activated = false;
  ctx.impl().cur.text_inputs.push_back(id);
  const bool focused = ctx.has_focus(id);
  auto edit = ctx.impl().backend->text_edit(id, ui.layer_id(), rect, text, o.font, o.text_color, o.hint,
                                            o.max_bytes, focused && ui.is_enabled(), ui.clip_rect());
  if (edit.activated_by_pointer && !focused) ctx.request_focus(id);
  if (edit.deactivated && ctx.has_focus(id)) ctx.surrender_focus(id);
  if (edit.changed) r.mark_changed();
  if (ctx.has_focus(id)) {
    ctx.impl().wants_text_input = true;
    ctx.impl().text_input_rect = rect;
    // Typing belongs to the field, not to whatever reads keys after it.
    auto& events = ctx.input_mut().events_mut();
    std::erase_if(events, [](const Event& e) {
      return e.kind == Event::Kind::Text ||
             (e.kind == Event::Kind::Key && e.key != Key::Tab && e.key != Key::Escape);
    });
    ctx.request_repaint_after(0.5);  // caret blink
  }
  if (r.hovered()) ctx.set_cursor_icon(CursorIcon::Text);
  return r;
}

}  // namespace corvina::kit
