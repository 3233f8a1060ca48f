#pragma once
// What the painter records. Shapes stay plain data until the frame is
// tessellated, so headless tests can read exactly what a widget painted.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "toolkit/fonts.hpp"
#include "toolkit/geometry.hpp"

namespace corvina::kit {

// 0 is the font atlas; others come from Context::load_texture.
struct TextureId {
  std::uint64_t value = 0;
  static constexpr TextureId font_atlas() { return {0}; }
  friend constexpr bool operator==(TextureId, TextureId) = default;
};

struct Vertex {
  Pos2 pos;
  Vec2 uv;  // kWhiteUv selects the atlas's white texel
  Color32 color;
};
inline constexpr Vec2 kWhiteUv{-1.0f, -1.0f};

struct Mesh {
  std::vector<Vertex> vertices;
  std::vector<std::uint32_t> indices;
  TextureId texture;
  void colored_vertex(Pos2 p, Color32 c) { vertices.push_back({p, kWhiteUv, c}); }
  void add_triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    indices.insert(indices.end(), {a, b, c});
  }
};

// Laid-out text. Glyph positions are relative to the galley's top-left.
struct Galley {
  struct Glyph {
    char32_t codepoint = 0;
    float x = 0.0f;      // left edge of the advance box
    float advance = 0.0f;
  };
  struct Row {
    float y = 0.0f;  // top
    float height = 0.0f;
    float width = 0.0f;
    std::vector<Glyph> glyphs;
  };
  std::string text;
  FontId font;
  Color32 color;
  std::vector<Row> rows;
  Vec2 size;
  bool elided = false;
  // Code points none of the family's faces has a glyph for in the atlas
  // (they draw as the fallback box).
  std::size_t missing_glyphs = 0;
  // Raster face the glyphs came from: pixel size and the family's atlas key.
  std::uint32_t raster_key = 0;
  float raster_scale = 1.0f;  // drawn size over the rasterised size
  float pixels_per_point = 1.0f;
  float ascent = 0.0f;
  std::size_t glyph_count() const {
    std::size_t n = 0;
    for (const auto& r : rows) n += r.glyphs.size();
    return n;
  }
};

struct RectShape {
  Rect rect;
  CornerRadius radius;
  Color32 fill;
  Stroke stroke;
  StrokeKind stroke_kind = StrokeKind::Inside;
};
struct CircleShape {
  Pos2 center;
  float radius = 0.0f;
  Color32 fill;
  Stroke stroke;
};
struct PathShape {
  std::vector<Pos2> points;
  bool closed = false;
  Color32 fill;  // only for closed convex paths
  Stroke stroke;
};
struct ShadowShape {
  Rect rect;  // the casting shape, before offset and spread
  CornerRadius radius;
  Shadow shadow;
};
struct TextShape {
  Pos2 pos;  // top-left of the galley
  std::shared_ptr<const Galley> galley;
  float opacity = 1.0f;
  std::optional<Color32> override_color;
};
struct ImageShape {
  Rect rect;
  TextureId texture;
  Rect uv = {{0, 0}, {1, 1}};
  Color32 tint = Color32::white();
  CornerRadius radius{};  // the image is cut to this rounded rectangle
};
struct MeshShape {
  std::shared_ptr<const Mesh> mesh;
};
struct NoopShape {};

using Shape = std::variant<NoopShape, RectShape, CircleShape, PathShape, ShadowShape, TextShape,
                           ImageShape, MeshShape>;

struct ClippedShape {
  Rect clip;
  Shape shape;
};

}  // namespace corvina::kit
