#pragma once
// Records shapes into one layer of the frame, clipped and faded.
#include <memory>
#include <string>

#include "toolkit/frame_output.hpp"
#include "toolkit/shape.hpp"

namespace corvina::kit {

class Context;

enum class Align : std::uint8_t { Min, Center, Max };
struct Align2 {
  Align x = Align::Min;
  Align y = Align::Min;
  static constexpr Align2 left_top() { return {Align::Min, Align::Min}; }
  static constexpr Align2 left_center() { return {Align::Min, Align::Center}; }
  static constexpr Align2 center_center() { return {Align::Center, Align::Center}; }
  static constexpr Align2 right_center() { return {Align::Max, Align::Center}; }
  // The rectangle of the given size placed at pos by this anchor.
  Rect anchor_size(Pos2 pos, Vec2 size) const;
  friend constexpr bool operator==(Align2, Align2) = default;
};

struct ShapeIdx {
  std::size_t index = 0;
};

class Painter {
 public:
  Painter(Context& ctx, LayerId layer, Rect clip);

  Context& ctx() const { return *ctx_; }
  LayerId layer_id() const { return layer_; }
  Rect clip_rect() const { return clip_; }
  void set_clip_rect(Rect clip) { clip_ = clip; }
  Painter with_clip_rect(Rect clip) const;
  float opacity() const { return opacity_; }
  void set_opacity(float opacity);
  void multiply_opacity(float factor);
  bool is_visible() const { return opacity_ > 0.0f && clip_.is_positive(); }

  ShapeIdx add(Shape shape);
  // A slot painted below later shapes; fill it when its size is known.
  ShapeIdx add_reserved() { return add(NoopShape{}); }
  void set(ShapeIdx idx, Shape shape);

  void rect(Rect r, CornerRadius radius, Color32 fill, Stroke stroke,
            StrokeKind kind = StrokeKind::Inside);
  void rect_filled(Rect r, CornerRadius radius, Color32 fill);
  void rect_stroke(Rect r, CornerRadius radius, Stroke stroke, StrokeKind kind = StrokeKind::Inside);
  void circle(Pos2 c, float radius, Color32 fill, Stroke stroke);
  void circle_filled(Pos2 c, float radius, Color32 fill) { circle(c, radius, fill, {}); }
  void circle_stroke(Pos2 c, float radius, Stroke stroke) { circle(c, radius, {}, stroke); }
  void line_segment(Pos2 a, Pos2 b, Stroke stroke);
  void line(std::vector<Pos2> points, Stroke stroke);
  // A closed convex polygon.
  void convex_polygon(std::vector<Pos2> points, Color32 fill, Stroke stroke);
  void mesh(Mesh mesh);
  void shadow(Rect r, CornerRadius radius, Shadow shadow);
  void galley(Pos2 pos, std::shared_ptr<const Galley> galley, float opacity = 1.0f);
  void galley_with_color(Pos2 pos, std::shared_ptr<const Galley> galley, Color32 color);
  // Lays out one line and paints it anchored at pos; returns its rectangle.
  Rect text(Pos2 pos, Align2 anchor, std::string text, const FontId& font, Color32 color);
  void image(TextureId texture, Rect r, Rect uv, Color32 tint, CornerRadius radius = {});

  Shape& shape_at(ShapeIdx idx);

 private:
  Color32 fade(Color32 c) const;
  Stroke fade(Stroke s) const { return {s.width, fade(s.color)}; }
  Context* ctx_;
  LayerId layer_;
  Rect clip_;
  float opacity_ = 1.0f;
};

}  // namespace corvina::kit
