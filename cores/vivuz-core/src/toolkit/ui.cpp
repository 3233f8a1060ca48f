/*
 * Lays out widgets along a moving cursor and reports how the user acted on them. An item's size
 * goes through next_frame, which picks its slot along the main axis, then place, which aligns it
 * across, then advance, which moves the cursor and grows the used area; interact then asks the
 * context for the Response. Container methods build a child region over the remaining space, run
 * the caller's function on it and advance the parent past what the child used, so the parent
 * cannot move on before the contents have run. Automatic ids come from a counter of allocations,
 * so the order and number of widgets decide them.
 */
#include "toolkit/ui.hpp"

#include "toolkit/containers.hpp"
#include "toolkit/context.hpp"
#include "toolkit/context_impl.hpp"

namespace corvina::kit {

// Style, spacing and painter start from the context's defaults and the cursor at the top left;
// child_ui afterwards replaces these with the parent's state.
Ui::Ui(Context& ctx, LayerId layer, Id id, Rect max_rect, Rect clip)
    : ctx_(&ctx), id_(id), painter_(ctx, layer, clip), style_(ctx.style()),
      stack_(std::make_shared<UiStackEntry>()), max_rect_(max_rect) {
  stack_->id = id;
  stack_->max_rect = max_rect;
  item_spacing_ = style_->spacing.item_spacing;
  cursor_ = max_rect.min;
  start_ = cursor_;
  line_top_ = line_bottom_ = max_rect.min.y;
  // Nothing is used yet. min_rect() recognises this by min.x lying beyond max.x and reports the
  // start point instead.
  min_rect_ = Rect::nothing();
}

// cursor_ itself ends flush with the last item, so a trailing gap is not counted as used space;
// the gap is added here once there is an item. With the cursor at y 20 and a spacing of 3 the next
// item starts at 23, while in an empty region it starts at 20. A possible wrap onto a new line is
// not considered.
Pos2 Ui::cursor() const {
  if (!any_item_) return cursor_;
  switch (layout_.main_dir) {
    case Direction::TopDown: return {cursor_.x, cursor_.y + item_spacing_.y};
    case Direction::LeftToRight: return {cursor_.x + item_spacing_.x, cursor_.y};
    case Direction::RightToLeft: return {cursor_.x - item_spacing_.x, cursor_.y};
  }
  return cursor_;
}

void Ui::set_enabled(bool enabled) {
  // The test on enabled_ keeps the fade from being applied twice: a child copies its parent's
  // painter and flag, so disabling it again leaves the opacity at 0.5 and not at 0.25.
  if (!enabled && enabled_) {
    enabled_ = false;
    painter_.multiply_opacity(style_->visuals.disabled_alpha);
  }
}

void Ui::set_tag(std::string name, std::any value) { stack_->tags.insert_or_assign(std::move(name), std::move(value)); }

// Measured from the end of the last item without the coming gap, unlike available_rect(). In a
// top-down region 100 high with the cursor at 40 this gives 60, while available_rect() starts at
// 43 for a spacing of 3. The cross axis is given in full, and the main axis stops at zero once the
// contents overflow.
Vec2 Ui::available_size() const {
  switch (layout_.main_dir) {
    case Direction::TopDown: return {max_rect_.width(), std::max(0.0f, max_rect_.max.y - cursor_.y)};
    case Direction::LeftToRight: return {std::max(0.0f, max_rect_.max.x - cursor_.x), max_rect_.height()};
    case Direction::RightToLeft: return {std::max(0.0f, cursor_.x - max_rect_.min.x), max_rect_.height()};
  }
  return {};
}

namespace {
// An unbounded band has no middle or end to align to, so its start is used. Centring a size of 10
// in a band from 0 to 18 gives 9 - 5 = 4.
float cross_start(Align a, float lo, float hi, float size) {
  // An item taller (or wider) than its band starts at the band's start, so
  // it never reaches back over what came before the band.
  if (!std::isfinite(hi - lo)) return lo;
  switch (a) {
    case Align::Min: return lo;
    case Align::Center: return (lo + hi) * 0.5f - size * 0.5f;
    case Align::Max: return hi - size;
  }
  return lo;
}
}  // namespace

// Computes the slot without changing the region; advance has to follow to claim it. Outside a
// wrapping row the slot spans the whole cross extent, which gives place a band to align in.
Rect Ui::next_frame(Vec2 size) const {
  switch (layout_.main_dir) {
    case Direction::TopDown: {
      const float y = cursor_.y + (any_item_ ? item_spacing_.y : 0.0f);
      return {{max_rect_.min.x, y}, {max_rect_.max.x, y + size.y}};
    }
    case Direction::LeftToRight: {
      float x = cursor_.x + (any_item_ ? item_spacing_.x : 0.0f);
      if (!layout_.main_wrap) return {{x, max_rect_.min.y}, {x + size.x, max_rect_.max.y}};
      float top = line_top_;
      // The first item stays where it is even when it is too wide, since a new line would give it
      // no more room. With a right edge of 100, the cursor at 70, a gap of 8 and a width of 30,
      // the item would end at 108 and so moves to the left edge, below the line's lowest item.
      if (any_item_ && x + size.x > max_rect_.max.x) {
        x = max_rect_.min.x;
        top = line_bottom_ + item_spacing_.y;
      }
      return {{x, top}, {x + size.x, top + size.y}};
    }
    case Direction::RightToLeft: {
      const float x = cursor_.x - (any_item_ ? item_spacing_.x : 0.0f);
      // The slot grows leftwards: x is its right edge.
      return {{x - size.x, max_rect_.min.y}, {x, max_rect_.max.y}};
    }
  }
  return {};
}

Rect Ui::place(Rect frame, Vec2 size) const {
  if (layout_.horizontal()) {
    // Justifying needs a finite extent to fill; in an unbounded frame the item keeps its own size.
    const float h = layout_.cross_justify && std::isfinite(frame.height()) ? frame.height() : size.y;
    const float y = cross_start(layout_.cross_align, frame.min.y, frame.max.y, h);
    return {{frame.min.x, y}, {frame.max.x, y + h}};
  }
  const float w = layout_.cross_justify && std::isfinite(frame.width()) ? frame.width() : size.x;
  const float x = cross_start(layout_.cross_align, frame.min.x, frame.max.x, w);
  return {{x, frame.min.y}, {x + w, frame.max.y}};
}

void Ui::advance(Rect frame, Rect widget) {
  switch (layout_.main_dir) {
    // The farther of slot and widget counts, so contents that outgrew their slot push the next
    // item on and do not overlap it.
    case Direction::TopDown: cursor_.y = std::max(frame.max.y, widget.max.y); break;
    case Direction::LeftToRight: cursor_.x = std::max(frame.max.x, widget.max.x); break;
    case Direction::RightToLeft: cursor_.x = std::min(frame.min.x, widget.min.x); break;
  }
  if (layout_.main_wrap && layout_.main_dir == Direction::LeftToRight) {
    // A slot that starts below the current line's top is the sign that next_frame wrapped, so the
    // line's extent starts afresh.
    if (frame.min.y > line_top_) {
      line_top_ = frame.min.y;
      line_bottom_ = widget.max.y;
    } else {
      line_bottom_ = std::max(line_bottom_, widget.max.y);
    }
    // Keeps cursor() on the line in progress after a wrap.
    cursor_.y = line_top_;
  }
  any_item_ = true;
  min_rect_ = min_rect_.union_with(widget);
}

void Ui::add_space(float amount) {
  // Written as a negation so that NaN is refused along with zero and negative amounts.
  if (!(amount > 0.0f)) return;
  switch (layout_.main_dir) {
    case Direction::TopDown: cursor_.y += amount; break;
    case Direction::LeftToRight: cursor_.x += amount; break;
    case Direction::RightToLeft: cursor_.x -= amount; break;
  }
  // min_rect() rather than min_rect_, so that in a still empty region the space counts from the
  // start point. any_item_ is left alone: after an item ending at 20, a space of 10 and a spacing
  // of 3 put the next item at 33.
  min_rect_ = min_rect().union_with({cursor_, cursor_});
}

// Negative sizes become zero, and a zero-sized item is still an item: it takes an id and is
// followed by a gap.
Rect Ui::allocate_space(Vec2 size) {
  size = {std::max(0.0f, size.x), std::max(0.0f, size.y)};
  const Rect frame = next_frame(size);
  const Rect rect = place(frame, size);
  advance(frame, rect);
  ++auto_id_counter_;
  return rect;
}

std::pair<Rect, Response> Ui::allocate_exact_size(Vec2 size, Sense sense) {
  // Taken before allocate_space, which moves the counter, so a caller who looked at next_auto_id()
  // beforehand knows the id this widget gets.
  const Id id = next_auto_id();
  const Rect rect = allocate_space(size);
  return {rect, interact(rect, id, sense)};
}

Response Ui::allocate_rect(Rect rect, Sense sense) {
  const Id id = next_auto_id();
  ++auto_id_counter_;
  advance(rect, rect);
  return interact(rect, id, sense);
}

Response Ui::interact(Rect rect, Id id, Sense sense) {
  return ctx_->impl().interact(layer_id(), clip_rect(), rect, id, sense, enabled_);
}

// One slot for the context, so a later request replaces an earlier one.
void Ui::scroll_to_rect(Rect rect) { ctx_->impl().cur.scroll_target = rect; }

// With a salt the child's id comes from the salt alone and the counter stays put, so siblings that
// come and go do not change it; two children with the same salt in one region share an id. Without
// a salt the id depends on how many allocations came before.
Ui Ui::child_ui(Rect max_rect, Layout layout, std::optional<Id> id_salt) {
  Id child_id;
  if (id_salt) {
    child_id = id_.with(id_salt->value());
  } else {
    child_id = next_auto_id();
    ++auto_id_counter_;
  }
  Ui child(*ctx_, layer_id(), child_id, max_rect, clip_rect());
  // The constructor took the context's style and a new painter; these copies carry over the
  // parent's own style, opacity, disabled state and spacing.
  child.style_ = style_;
  child.painter_ = painter_;
  child.enabled_ = enabled_;
  child.layout_ = layout;
  child.item_spacing_ = item_spacing_;
  child.stack_->parent = stack_;
  // A right-to-left child fills from its right edge. start_ is set after this, so that an empty
  // child reports that edge as its used point.
  if (layout.main_dir == Direction::RightToLeft) child.cursor_ = {max_rect.max.x, max_rect.min.y};
  child.start_ = child.cursor_;
  return child;
}

void Ui::advance_after(const Ui& child, Sense, std::optional<Rect> frame) {
  // An empty child contributes its start point, so the parent still counts it as an item and puts
  // a gap after it. The optional frame adds an area around the contents, such as a border.
  const Rect used = frame ? frame->union_with(child.min_rect()) : child.min_rect();
  advance(used, used);
}

void Ui::expand_to_include(Rect rect) { min_rect_ = min_rect_.union_with(rect); }

namespace {
// The rest of the region after the next item's start point.
Rect remaining(const Ui& ui) {
  // Not clamped: once the contents have passed the region's end, the start of this rectangle lies
  // beyond its max.
  const Rect m = ui.max_rect();
  const Pos2 c = ui.cursor();
  switch (ui.layout().main_dir) {
    case Direction::TopDown: return {{m.min.x, c.y}, m.max};
    case Direction::LeftToRight: return {{c.x, m.min.y}, m.max};
    case Direction::RightToLeft: return {m.min, {c.x, m.max.y}};
  }
  return m;
}
}  // namespace

void Ui::set_min_interact_height(float height) {
  auto s = std::make_shared<Style>(*style_);
  s->spacing.interact_size.y = height;
  style_ = std::move(s);
}

Rect Ui::available_rect() const { return remaining(*this); }

Response Ui::scope(const std::function<void(Ui&)>& contents) { return with_layout(layout_, contents); }

Response Ui::with_layout(Layout layout, const std::function<void(Ui&)>& contents) {
  const Rect avail = remaining(*this);
  // The child is one item to its parent, however many widgets it holds, and its used area is known
  // only after the contents have run.
  Ui child = child_ui(avail, layout);
  contents(child);
  advance_after(child, Sense::hover());
  return interact(child.min_rect(), child.id(), Sense::hover());
}

Response Ui::horizontal(const std::function<void(Ui&)>& contents) {
  Rect avail = remaining(*this);
  // Limits the row to one interact height so that centring has a narrow band. A row starting at y
  // 50 with a height of 18 centres an item 10 high at 54; without the limit it would be centred in
  // the whole rest of the region.
  if (layout_.main_dir == Direction::TopDown)
    avail.max.y = std::min(avail.max.y, avail.min.y + style_->spacing.interact_size.y);
  Ui child = child_ui(avail, Layout::left_to_right(Align::Center));
  contents(child);
  advance_after(child, Sense::hover());
  return interact(child.min_rect(), child.id(), Sense::hover());
}

Response Ui::horizontal_wrapped(const std::function<void(Ui&)>& contents) {
  return with_layout(Layout::left_to_right(Align::Min).with_main_wrap(true), contents);
}

Response Ui::vertical(const std::function<void(Ui&)>& contents) {
  return with_layout(Layout::top_down(Align::Min), contents);
}

Response Ui::allocate_ui_with_layout(Vec2 size, Layout layout, const std::function<void(Ui&)>& contents) {
  size = {std::max(0.0f, size.x), std::max(0.0f, size.y)};
  const Rect frame = next_frame(size);
  const Rect rect = place(frame, size);
  Ui child = child_ui(rect, layout);
  contents(child);
  // The requested size is claimed even when the contents are smaller, and contents that outgrow it
  // extend the claim.
  advance(frame, rect.union_with(child.min_rect()));
  return interact(rect.union_with(child.min_rect()), child.id(), Sense::hover());
}

Response Ui::add_enabled_ui(bool enabled, const std::function<void(Ui&)>& contents) {
  const Rect avail = remaining(*this);
  Ui child = child_ui(avail, layout_);
  // Passing true inside a disabled region does not enable it again, because set_enabled ignores
  // true and the child inherits the parent's state.
  child.set_enabled(enabled);
  contents(child);
  advance_after(child, Sense::hover());
  return interact(child.min_rect(), child.id(), Sense::hover());
}

Response Ui::push_id(std::string_view salt, const std::function<void(Ui&)>& contents) {
  const Rect avail = remaining(*this);
  // The salted id keeps the ids of the widgets inside stable when siblings before them appear or
  // vanish. Siblings need different salts.
  Ui child = child_ui(avail, layout_, Id::make(salt));
  contents(child);
  advance_after(child, Sense::hover());
  return interact(child.min_rect(), child.id(), Sense::hover());
}

Response Ui::label(const std::string& text) {
  const FontId font = style_->text_styles.contains(TextStyle::Body) ? style_->text_styles.at(TextStyle::Body) : FontId{};
  return label_with(text, font, style_->visuals.text_color());
}

Response Ui::label_with(const std::string& text, const FontId& font, Color32 color) {
  auto galley = ctx_->layout(text, font, color);
  auto [rect, response] = allocate_exact_size(galley->size, Sense::hover());
  painter_.galley(rect.min, galley);
  // A text a reader can read: a label record with the text.
  response.describe([&] { return AccessNode{.role = AccessRole::Label, .label = text}; });
  return response;
}

Response central_panel(Context& ctx, const std::function<void(Ui&)>& contents,
                       std::optional<Color32> fill, Margin margin) {
  const Rect screen = ctx.screen_rect();
  const LayerId layer = LayerId::background();
  ctx.impl().note_layer_rect(layer, screen);
  const Rect inner{{screen.min.x + margin.left, screen.min.y + margin.top},
                   {screen.max.x - margin.right, screen.max.y - margin.bottom}};
  // The margin insets the contents but the clip is the whole screen, and the fill is painted
  // before the contents so that it lies beneath them.
  Ui ui(ctx, layer, Id::make("central_panel"), inner, screen);
  ui.painter().rect_filled(screen, {}, fill.value_or(ui.visuals().panel_fill));
  contents(ui);
  return ui.interact(screen, ui.id(), Sense::hover());
}

// ---------------------------------------------------------------- Response

bool Response::has_focus() const { return ctx && ctx->has_focus(id); }
bool Response::gained_focus() const { return ctx && ctx->impl().gained == id; }
// True from the moment the focus leaves this widget until the frame ends, as it compares the focus
// at the frame's start with the present one.
bool Response::lost_focus() const {
  return ctx && ctx->impl().focused_at_start == id && ctx->impl().focused != id;
}
void Response::request_focus() const {
  if (ctx) ctx->request_focus(id);
}
void Response::surrender_focus() const {
  if (ctx) ctx->surrender_focus(id);
}
void Response::set_focus_lock_filter(const EventFilter& filter) const {
  if (ctx) ctx->set_focus_lock_filter(id, filter);
}

const Response& Response::on_hover_text(const std::string& text) const {
  // Wrapped at the tooltip's width, so that a long text stays inside it.
  return on_hover_ui([&text](Ui& ui) {
    const Style& s = *ui.style();
    const FontId font = s.text_styles.contains(TextStyle::Body) ? s.text_styles.at(TextStyle::Body) : FontId{};
    // At least one point wide, so the wrapping has a positive width to work with when the tooltip
    // has no room left.
    auto galley = ui.ctx().layout(text, font, s.visuals.text_color(), std::max(ui.available_size().x, 1.0f),
                                  WrapMode::Wrap);
    auto [rect, response] = ui.allocate_exact_size(galley->size, Sense::hover());
    ui.painter().galley(rect.min, galley);
    response.describe([&] { return AccessNode{.role = AccessRole::Label, .label = text}; });
  });
}

// The start of the hover is kept in the context's memory under a key made from the widget's id,
// since the Response itself is rebuilt for each frame. Leaving the widget or holding the primary
// button removes it, so the delay starts over.
const Response& Response::on_hover_ui(const std::function<void(Ui&)>& contents) const {
  if (!ctx) return *this;
  const Id key = id.with("tooltip-hover-start");
  if (!hovered_ || ctx->input().primary_down()) {
    ctx->memory().remove<double>(key);
    return *this;
  }
  const double now = ctx->time();
  const double* start = ctx->memory().get_temp<double>(key);
  if (!start) {
    ctx->memory().insert_temp(key, now);
    start = ctx->memory().get_temp<double>(key);
  }
  const double delay = ctx->style()->interaction.tooltip_delay;
  const double waited = now - *start;
  if (waited < delay) {
    // A resting pointer sends no events, so the next frame has to be asked for. With a delay of
    // 0.5 and a hover that began 0.2 seconds ago, this asks for a repaint in 0.3 seconds.
    ctx->request_repaint_after(delay - waited);
    return *this;
  }
  show_tooltip_at_pointer(*ctx, id.with("tooltip"), contents);
  return *this;
}

const Response& Response::on_hover_cursor(CursorIcon icon) const {
  if (ctx && hovered_) ctx->set_cursor_icon(icon);
  return *this;
}

bool Response::describing() const { return ctx && ctx->accessibility_active(); }

const Response& Response::widget_info(AccessNode node) const {
  if (!ctx) return *this;
  // These fields are overwritten from the response, so a caller supplies just the role, the label
  // and what else is special to the widget. A disabled widget stays clickable in the record but is
  // not focusable.
  node.id = id;
  node.rect = rect;
  node.enabled = enabled;
  node.focused = has_focus();
  node.clickable = sense.click;
  node.focusable = sense.focusable && enabled;
  ctx->accesskit_node(std::move(node));
  return *this;
}

Response Response::union_with(const Response& o) const {
  // The id, the sense and the enabled flag stay those of the left operand, so the order matters;
  // the event flags are combined and the drag distances added.
  Response r = *this;
  r.rect = rect.union_with(o.rect);
  r.contains_pointer_ |= o.contains_pointer_;
  r.hovered_ |= o.hovered_;
  r.pointer_down_on |= o.pointer_down_on;
  r.clicked_ |= o.clicked_;
  r.keyboard_activated |= o.keyboard_activated;
  r.secondary_clicked_ |= o.secondary_clicked_;
  r.double_clicked_ |= o.double_clicked_;
  r.drag_started_ |= o.drag_started_;
  r.dragged_ |= o.dragged_;
  r.drag_stopped_ |= o.drag_stopped_;
  r.drag_delta_ = drag_delta_ + o.drag_delta_;
  r.changed_ |= o.changed_;
  return r;
}

}  // namespace corvina::kit
