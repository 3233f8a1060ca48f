#include "toolkit/containers.hpp"

#include <algorithm>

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
  if (o.max_height) max_rect.max.y = std::min(max_rect.max.y, pos.y + std::max(*o.max_height, 0.0f));
  Ui ui(ctx, layer, o.id, max_rect, o.sizing_pass ? Rect::nothing() : screen);
  // Taken up before the contents run: a pop-up opened inside this area is
  // painted above it and so must be hit-tested above it too.
  const bool takes_pointer = o.interactable && !o.sizing_pass;
  if (takes_pointer) ctx.impl().note_layer_rect(layer, Rect::nothing());
  contents(ui);
  const Rect used = ui.min_rect();
  ctx.memory().insert_temp(o.id.with("area-size"), used.size());
  if (takes_pointer) ctx.impl().note_layer_rect(layer, used);
  if (o.sizing_pass || (!last_size && o.pivot != Align2::left_top())) ctx.request_repaint();
  return o.sizing_pass ? Rect::nothing() : used;
}

namespace {

// The focusable widgets a pop-up's layer showed in a frame, in order.
std::vector<Id> popup_items(const FrameRecords& f, LayerId layer) {
  std::vector<Id> out;
  for (const WidgetRecord& w : f.widgets)
    if (w.layer == layer && w.enabled && w.sense.focusable) out.push_back(w.id);
  return out;
}

bool holds(const std::vector<Id>& ids, Id id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// Up and Down move the focus over last frame's widgets of the pop-up,
// round at the ends; from outside them, onto the chosen row, else the
// first (Down) or the last (Up).
void arrows_move_focus(Context& ctx, LayerId layer) {
  const std::vector<Id> items = popup_items(ctx.impl().prev, layer);
  if (items.empty()) return;
  for (;;) {
    int step = 0;
    if (ctx.consume_key(Modifiers::none(), Key::ArrowDown)) step = 1;
    else if (ctx.consume_key(Modifiers::none(), Key::ArrowUp)) step = -1;
    if (step == 0) return;
    const std::optional<Id> at = ctx.focused();
    const auto pos = at ? std::find(items.begin(), items.end(), *at) : items.end();
    const std::size_t n = items.size();
    Id next;
    if (pos != items.end()) {
      const std::size_t i = std::size_t(pos - items.begin());
      next = items[step > 0 ? (i + 1) % n : (i + n - 1) % n];
    } else {
      const std::optional<Id> chosen = ctx.impl().prev.popup_choice;
      next = chosen && holds(items, *chosen) ? *chosen : step > 0 ? items.front() : items.back();
    }
    ctx.move_focus(next);
    ctx.request_repaint();
  }
}

}  // namespace

bool popup_below(Ui& ui, Id popup_id, const Response& anchor, float min_width,
                 const std::function<void(Ui&)>& contents, PopupArrows arrows) {
  Context& ctx = ui.ctx();
  if (!ctx.is_popup_open(popup_id)) return false;
  const LayerId layer{Order::Foreground, popup_id};
  if (arrows == PopupArrows::MoveFocus) arrows_move_focus(ctx, layer);
  constexpr float kGap = 4.0f;   // between the anchor and the pop-up
  constexpr float kEdge = 4.0f;  // kept free at the window's edges
  const Rect screen = ctx.screen_rect();
  const float room_below = std::max(screen.max.y - kEdge - (anchor.rect.max.y + kGap), 0.0f);
  const float room_above = std::max(anchor.rect.min.y - kGap - (screen.min.y + kEdge), 0.0f);
  const Vec2* last = ctx.memory().get_temp<Vec2>(popup_id.with("area-size"));
  AreaOptions o;
  o.id = popup_id;
  o.order = Order::Foreground;
  // Kept on the screen: a field near the right edge opens its list leftwards.
  const float x = std::max(screen.min.x, std::min(anchor.rect.min.x, screen.max.x - min_width - 4.0f));
  // Its height is known from the last frame (a list cut to the room below
  // fills that room); a pop-up that may have to open upwards is laid out
  // unseen once to learn it.
  const bool unsized = !last && room_above > room_below;
  const bool fits_below = last && last->y < room_below - 0.5f;
  const bool up = room_above > room_below && !fits_below;
  if (up) {
    o.pos = {x, anchor.rect.min.y - kGap};
    o.pivot = {Align::Min, Align::Max};
    o.max_height = room_above;
  } else {
    o.pos = {x, anchor.rect.max.y + kGap};
    o.max_height = room_below;
  }
  if (unsized) o.pos = {x, screen.min.y};
  o.sizing_pass = unsized;
  if (unsized) o.interactable = false;
  const Rect area = show_area(ctx, o, [&](Ui& pui) {
    pui.set_style(ui.style());
    FrameStyle fs = FrameStyle::popup(*ui.style());
    frame(pui, fs, [&](Ui& inner) {
      const float w = std::max(min_width - fs.inner_margin.sum().x, 0.0f);
      inner.expand_to_include(Rect::from_min_size(inner.max_rect().min, {w, 0.0f}));
      contents(inner);
    });
  });
  // Opened from the keyboard (or by a reader): the focus goes onto the
  // chosen row, so that the list is heard where it stands.
  if (anchor.keyboard_activated && ctx.popup_just_opened() && ctx.focused() == anchor.id)
    if (const auto chosen = ctx.impl().cur.popup_choice; chosen && holds(popup_items(ctx.impl().cur, layer), *chosen)) {
      ctx.move_focus(*chosen);
      ctx.request_repaint();
    }
  const bool chose = !ctx.is_popup_open(popup_id);  // the contents closed it
  // Close on Escape, or on a release outside the pop-up and its anchor.
  const bool escape = ctx.input_mut().consume_key(Modifiers::none(), Key::Escape);
  bool close = escape;
  const auto& input = ctx.input();
  if (!unsized && input.primary_released() && ctx.impl().popup_opened_frame_id != popup_id) {
    if (const auto origin = input.press_origin()) {
      if (!area.contains(*origin) && !anchor.rect.contains(*origin)) close = true;
    }
  }
  if (close) ctx.close_popup();
  // Closed by Escape or by a choice, the focus goes back to the field it
  // belongs to (its row is gone); a click outside leaves it where it went.
  if ((escape || chose) && !ctx.any_popup_open()) {
    if (escape || !input.primary_released()) ctx.move_focus(anchor.id);
    else ctx.request_focus(anchor.id);
    ctx.request_repaint();
  }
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

Pos2 tooltip_origin(Pos2 pointer, Vec2 size, Rect screen) {
  constexpr Vec2 kOffset{12.0f, 16.0f};  // below and right of the pointer's arrow
  constexpr float kEdge = 4.0f;          // kept free at the window's edges, as for pop-ups
  Pos2 at = pointer + kOffset;
  // Mirrored over the pointer where it would cross the far edge, then held
  // inside the window where even that does not fit.
  if (at.x + size.x > screen.max.x - kEdge) at.x = pointer.x - kOffset.x - size.x;
  if (at.y + size.y > screen.max.y - kEdge) at.y = pointer.y - kOffset.y - size.y;
  at.x = std::max(screen.min.x + kEdge, std::min(at.x, screen.max.x - kEdge - size.x));
  at.y = std::max(screen.min.y + kEdge, std::min(at.y, screen.max.y - kEdge - size.y));
  return at;
}

void show_tooltip_at_pointer(Context& ctx, Id id, const std::function<void(Ui&)>& contents) {
  const auto pointer = ctx.input().pointer_pos();
  if (!pointer) return;
  const Rect screen = ctx.screen_rect();
  AreaOptions o;
  o.id = id;
  o.order = Order::Tooltip;
  o.interactable = false;
  // No wider than the window leaves, so that a long text wraps inside it.
  o.width = std::max(std::min(ctx.style()->spacing.tooltip_width, screen.width() - 8.0f), 40.0f);
  // Its size is last frame's; the first frame lays it out unseen to learn it.
  const Vec2* last = ctx.memory().get_temp<Vec2>(id.with("area-size"));
  o.sizing_pass = !last;
  o.pos = last ? tooltip_origin(*pointer, *last, screen) : screen.min;
  show_area(ctx, o, [&](Ui& ui) { frame(ui, FrameStyle::popup(*ui.style()), contents); });
  if (!o.sizing_pass) ctx.impl().tooltip_ids.push_back(id);
}

namespace {

// Along the scrolled axis (x when horizontal), across it the other one.
float along(Vec2 v, bool h) { return h ? v.x : v.y; }
float along_min(Rect r, bool h) { return h ? r.min.x : r.min.y; }

float bar_allocation(const ScrollStyle& ss) {
  return ss.floating ? ss.floating_allocated_width : ss.bar_inner_margin + ss.bar_width + ss.bar_outer_margin;
}

}  // namespace

ScrollAreaOutput scroll_area(Ui& ui, const ScrollAreaOptions& o, const std::function<void(Ui&)>& contents) {
  Context& ctx = ui.ctx();
  const bool h = o.horizontal;
  const Id id = ui.make_persistent_id(o.id_salt);
  const Id bar_id = id.with("bar");
  float& offset = ctx.memory().get_temp_mut_or_default<float>(id.with("offset"));
  const ScrollStyle& ss = ui.spacing().scroll;
  const float allocation = h ? bar_allocation(ss) : 0.0f;
  const Vec2 avail = ui.available_size();
  const Vec2* last = ctx.memory().get_temp<Vec2>(id.with("content-size"));
  const float last_content_h = last ? last->y : 0.0f;
  float view_h = std::min(o.max_height, avail.y);
  if (o.auto_shrink && last_content_h > 0.0f) view_h = std::min(view_h, last_content_h + allocation);
  if (!std::isfinite(view_h)) view_h = last_content_h + allocation;
  view_h = std::max(view_h, std::min(o.min_scrolled_size.y, o.max_height));
  const float view_w = std::max(avail.x, o.min_scrolled_size.x);
  const Rect view = ui.allocate_space({view_w, view_h});
  const Rect content_view = h ? Rect{view.min, {view.max.x, view.max.y - allocation}} : view;
  const float view_len = along(view.size(), h);

  // The handle's size and travel from the content's size (last frame's
  // until this one has laid it out).
  struct Bar {
    float max_offset = 0.0f, handle_len = 0.0f, travel = 0.0f;
  };
  const auto bar_for = [&](float content_len) {
    Bar b;
    b.max_offset = std::max(0.0f, content_len - view_len);
    b.handle_len = std::min(view_len, std::max(ss.handle_min_length, view_len * view_len / std::max(content_len, 1.0f)));
    b.travel = view_len - b.handle_len;
    return b;
  };
  const auto handle_start = [&](const Bar& b) {
    return along_min(view, h) + (b.max_offset > 0.0f ? b.travel * (offset / b.max_offset) : 0.0f);
  };

  // Wheel over the view scrolls it; a sideways area also takes the plain wheel.
  const Response area = ui.interact(view, id, Sense::hover());
  if (area.contains_pointer()) {
    const Vec2 d = ctx.input().scroll_delta();
    const float step = h ? (d.x != 0.0f ? d.x : d.y) : d.y;
    if (step != 0.0f) {
      offset -= step;
      ctx.input_mut().consume_scroll();
      ctx.request_repaint();
    }
  }
  // The handle held by the pointer moves before the content is laid out, so
  // the content shows where the handle is.
  const ContextImpl& impl = ctx.impl();
  const auto pointer = ctx.input().pointer_pos();
  const bool interacting = impl.active_id == bar_id && ctx.input().primary_down();
  if (last) {
    const Bar b = bar_for(along(*last, h));
    offset = std::clamp(offset, 0.0f, b.max_offset);
    if (interacting && pointer && b.travel > 0.0f) {
      // Where on the handle the press took it; a press on the track beside
      // the handle takes it by the middle, which jumps there.
      float& grab = ctx.memory().get_temp_mut_or_default<float>(id.with("grab"));
      const float at = along(Vec2{pointer->x, pointer->y}, h);
      if (ctx.input().primary_pressed()) {
        const float into = at - handle_start(b);
        grab = into >= 0.0f && into <= b.handle_len ? into : b.handle_len * 0.5f;
      }
      offset = std::clamp((at - grab - along_min(view, h)) / b.travel * b.max_offset, 0.0f, b.max_offset);
      ctx.request_repaint();
    }
  }

  // Content that overflowed last frame keeps clear of the bar's band at the
  // right, so that the bar never lies over it.
  const float bar_band = !h && last && last->y > view_len + 0.5f ? bar_allocation(ss) : 0.0f;
  const Rect content_max = h ? Rect{{view.min.x - offset, view.min.y}, {view.max.x - offset, content_view.max.y}}
                             : Rect{{view.min.x, view.min.y - offset},
                                    {view.max.x - bar_band, std::numeric_limits<float>::infinity()}};
  Ui child = ui.child_ui(content_max, h ? Layout::left_to_right(Align::Min) : Layout::top_down(Align::Min),
                         id.with("content"));
  child.set_clip_rect(ui.clip_rect().intersect(content_view));
  ctx.impl().cur.scroll_target.reset();
  contents(child);
  const Vec2 content_size = child.min_rect().size();
  // A row inside asked to be shown: move the view just far enough.
  if (const auto target = ctx.impl().cur.scroll_target) {
    ctx.impl().cur.scroll_target.reset();
    const float lo = along_min(content_view, h), hi = h ? content_view.max.x : content_view.max.y;
    const float t0 = along_min(*target, h), t1 = h ? target->max.x : target->max.y;
    const float before = offset;
    if (t1 - t0 >= hi - lo || t0 < lo) offset -= lo - t0;
    else if (t1 > hi) offset += t1 - hi;
    if (offset != before) ctx.request_repaint();
  }
  // The view is sized from last frame's content: a new or changed size
  // needs one more frame to show at its height.
  if (!last || *last != content_size) ctx.request_repaint();
  ctx.memory().insert_temp(id.with("content-size"), content_size);
  const Bar b = bar_for(along(content_size, h));
  offset = std::clamp(offset, 0.0f, b.max_offset);
  if (b.max_offset <= 0.0f) return {content_view, content_size, offset};

  // The bar: a track along the view's far edge and the handle on it,
  // registered after the content so that it takes presses on top of it.
  const auto track_rect = [&](float width) {
    return h ? Rect{{view.min.x, view.max.y - ss.bar_outer_margin - width}, {view.max.x, view.max.y - ss.bar_outer_margin}}
             : Rect{{view.max.x - ss.bar_outer_margin - width, view.min.y}, {view.max.x - ss.bar_outer_margin, view.max.y}};
  };
  const Response bar = ui.interact(track_rect(ss.bar_width), bar_id, Sense{.drag = true});
  const bool over_bar = bar.contains_pointer();
  const bool dormant = !over_bar && !interacting;
  // A bar that always shows keeps, at rest, to the band set aside for it.
  float width = ss.bar_width;
  if (ss.floating && dormant)
    width = o.bar_always_visible ? std::min(ss.bar_width, ss.floating_allocated_width) : ss.floating_width;
  const Rect track = track_rect(width);
  const float start = handle_start(b);
  const Rect handle = h ? Rect{{start, track.min.y}, {start + b.handle_len, track.max.y}}
                        : Rect{{track.min.x, start}, {track.max.x, start + b.handle_len}};
  const Visuals& v = ui.visuals();
  const WidgetVisuals& state = interacting ? v.widgets.active : over_bar ? v.widgets.hovered : v.widgets.inactive;
  const float track_opacity = interacting ? ss.interact_background_opacity
                              : over_bar || o.bar_always_visible ? ss.active_background_opacity
                                                                 : ss.dormant_background_opacity;
  const float handle_opacity = interacting ? ss.interact_handle_opacity
                               : over_bar || o.bar_always_visible ? ss.active_handle_opacity
                                                                  : ss.dormant_handle_opacity;
  const Color32 handle_color = o.handle_color ? *o.handle_color : ss.foreground_color ? state.fg_stroke.color : state.bg_fill;
  Painter p = ui.painter().with_clip_rect(ui.clip_rect().intersect(view));
  p.rect_filled(track, CornerRadius::same(width * 0.5f), v.extreme_bg_color.gamma_multiply(track_opacity));
  p.rect_filled(handle, CornerRadius::same(width * 0.5f), handle_color.gamma_multiply(handle_opacity));
  return {content_view, content_size, offset};
}

void reset_text_edit(Context& ctx, Id id) { ctx.impl().backend->reset_text_edit(id); }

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
