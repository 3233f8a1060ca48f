/*
 * Turns drawing calls into shape records appended to one layer's list in the context. The drawing
 * helpers fade their colours by the painter's opacity, then pass a shape to add(), which stamps it
 * with the current clip. Call order is therefore the order within the layer, and a ShapeIdx is
 * only a position in that layer's list.
 */
#include "toolkit/painter.hpp"

#include "toolkit/context.hpp"
#include "toolkit/context_impl.hpp"

namespace corvina::kit {

Rect Align2::anchor_size(Pos2 pos, Vec2 size) const {
  // With p = 100 and s = 40, Min starts at 100, Center at 80 and Max at 60.
  auto start = [](Align a, float p, float s) {
    return a == Align::Min ? p : a == Align::Center ? p - s * 0.5f : p - s;
  };
  const Pos2 min{start(x, pos.x, size.x), start(y, pos.y, size.y)};
  return Rect::from_min_size(min, size);
}

Painter::Painter(Context& ctx, LayerId layer, Rect clip) : ctx_(&ctx), layer_(layer), clip_(clip) {}

// The copy keeps the layer and opacity. Its clip can only shrink, whereas set_clip_rect replaces
// the clip outright.
Painter Painter::with_clip_rect(Rect clip) const {
  Painter p = *this;
  p.clip_ = clip_.intersect(clip);
  return p;
}

void Painter::set_opacity(float opacity) {
  // Clamping would let NaN through, so any non-finite value becomes fully opaque instead.
  opacity_ = std::isfinite(opacity) ? std::clamp(opacity, 0.0f, 1.0f) : 1.0f;
}
void Painter::multiply_opacity(float factor) { set_opacity(opacity_ * factor); }

Color32 Painter::fade(Color32 c) const { return opacity_ >= 1.0f ? c : c.gamma_multiply(opacity_); }

ShapeIdx Painter::add(Shape shape) {
  auto& shapes = ctx_->impl().layer_shapes(layer_);
  // An invisible painter still pushes an entry, so the returned index stays valid for a later
  // set().
  if (!is_visible()) shape = NoopShape{};
  shapes.push_back({clip_, std::move(shape)});
  return {shapes.size() - 1};
}

void Painter::set(ShapeIdx idx, Shape shape) {
  auto& shapes = ctx_->impl().layer_shapes(layer_);
  // Only the shape changes: the entry keeps the clip it got in add(). An index past the end is
  // ignored here, while shape_at throws.
  if (idx.index < shapes.size()) shapes[idx.index].shape = is_visible() ? std::move(shape) : Shape{NoopShape{}};
}

Shape& Painter::shape_at(ShapeIdx idx) { return ctx_->impl().layer_shapes(layer_).at(idx.index).shape; }

void Painter::rect(Rect r, CornerRadius radius, Color32 fill, Stroke stroke, StrokeKind kind) {
  add(RectShape{r, radius, fade(fill), fade(stroke), kind});
}
void Painter::rect_filled(Rect r, CornerRadius radius, Color32 fill) { rect(r, radius, fill, {}); }
void Painter::rect_stroke(Rect r, CornerRadius radius, Stroke stroke, StrokeKind kind) {
  rect(r, radius, {}, stroke, kind);
}
void Painter::circle(Pos2 c, float radius, Color32 fill, Stroke stroke) {
  add(CircleShape{c, radius, fade(fill), fade(stroke)});
}
void Painter::line_segment(Pos2 a, Pos2 b, Stroke stroke) { add(PathShape{{a, b}, false, {}, fade(stroke)}); }
void Painter::line(std::vector<Pos2> points, Stroke stroke) {
  add(PathShape{std::move(points), false, {}, fade(stroke)});
}
void Painter::convex_polygon(std::vector<Pos2> points, Color32 fill, Stroke stroke) {
  add(PathShape{std::move(points), true, fade(fill), fade(stroke)});
}
void Painter::mesh(Mesh m) {
  if (opacity_ < 1.0f)
    for (auto& v : m.vertices) v.color = fade(v.color);
  add(MeshShape{std::make_shared<const Mesh>(std::move(m))});
}
void Painter::shadow(Rect r, CornerRadius radius, Shadow s) {
  s.color = fade(s.color);
  add(ShadowShape{r, radius, s});
}
void Painter::galley(Pos2 pos, std::shared_ptr<const Galley> g, float opacity) {
  if (!g) return;
  // Text carries its fade as a number, because the galley is shared and const: 0.5 on a painter at
  // 0.5 gives 0.25.
  add(TextShape{pos, std::move(g), std::clamp(opacity, 0.0f, 1.0f) * opacity_, std::nullopt});
}
void Painter::galley_with_color(Pos2 pos, std::shared_ptr<const Galley> g, Color32 color) {
  if (!g) return;
  add(TextShape{pos, std::move(g), opacity_, color});
}
Rect Painter::text(Pos2 pos, Align2 anchor, std::string text, const FontId& font, Color32 color) {
  auto g = ctx_->layout(std::move(text), font, color);
  // The size must be read before g is moved away below.
  const Rect r = anchor.anchor_size(pos, g->size);
  galley(r.min, std::move(g));
  return r;
}
void Painter::image(TextureId texture, Rect r, Rect uv, Color32 tint, CornerRadius radius) {
  add(ImageShape{r, texture, uv, fade(tint), radius});
}

}  // namespace corvina::kit
