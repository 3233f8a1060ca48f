// The soft background meshes: sizes, colours and the stroke's miter joints.
#include <gtest/gtest.h>

#include <cmath>

#include "ui/wash.hpp"

namespace wash = corvina::ui::wash;
using corvina::ui::Rgba;
using wash::Point;

namespace {

// Checks the triangle meshes behind the soft backgrounds by their vertex counts, index order,
// colours and positions. A stroke has four vertices for each point, running across the line: a
// transparent rim, the two edges of the core and the other rim. An area has two for each point,
// one on the line and one on the baseline. The tests address vertices by these layouts, so a
// change in vertex order breaks them even if the picture stays the same.
float length(Point p) { return std::hypot(p.x, p.y); }

// The offset of a stroke vertex from its point: core vertices are 4i+1.
Point core_offset(const wash::Mesh& m, const std::vector<Point>& pts, std::size_t i, float core) {
  // Dividing by the core width leaves a pure factor: 1 is the plain width, more is a stretched
  // joint. The points must be those the mesh was made from, and core must not be zero.
  auto v = m.vertices[4 * i + 1].pos;
  return {(v.x - pts[i].x) / core, (v.y - pts[i].y) / core};
}

}  // namespace

TEST(Wash, OpacityGivesPremultipliedAlpha) {
  const Rgba c = Rgba::hex(0x8B5CF6);
  EXPECT_EQ(wash::with_opacity(c, 0.0f), Rgba{});
  EXPECT_EQ(wash::with_opacity(c, 1.0f), c);
  // Opacity above 1 acts as 1.
  EXPECT_EQ(wash::with_opacity(c, 7.0f), c);
  EXPECT_EQ(wash::with_opacity(c, 0.5f).a, 128);
  EXPECT_EQ(wash::with_opacity(c, 0.5f).r, 70);  // round(139 * 128 / 255)
  // NaN fails every ordered comparison and can slip through a plain clamp, so it is expected to
  // count as no opacity.
  EXPECT_EQ(wash::with_opacity(c, std::nanf("")), Rgba{});
}

TEST(Wash, CornerGradientSkipsThinRectangles) {
  const Rgba a = Rgba::hex(0x112233), b = Rgba::hex(0x445566), c = Rgba::hex(0x778899), d = Rgba::hex(0xAABBCC);
  struct Case {
    float w, h;
    std::size_t vertices, indices;
  } cases[] = {{1.0f, 50, 0, 0}, {50, 1.0f, 0, 0}, {1.5f, 50, 4, 6}, {100, 40, 4, 6}};
  // A side of exactly 1 still gives an empty mesh; 1.5 gives the full four corners and two
  // triangles.
  for (const auto& k : cases) {
    auto m = wash::corner_gradient({10, 20}, {10 + k.w, 20 + k.h}, a, b, c, d);
    EXPECT_EQ(m.vertices.size(), k.vertices) << k.w << "x" << k.h;
    EXPECT_EQ(m.indices.size(), k.indices);
  }
  auto m = wash::corner_gradient({0, 0}, {10, 5}, a, b, c, d);
  // Both triangles share the diagonal from corner 0 to corner 2, with the corners numbered around
  // the rectangle.
  EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}));
  EXPECT_EQ(m.vertices[1].color, b);
  EXPECT_FLOAT_EQ(m.vertices[2].pos.x, 10);
  EXPECT_FLOAT_EQ(m.vertices[2].pos.y, 5);
  EXPECT_EQ(m.vertices[3].color, d);
}

TEST(Wash, StrokeCountsAndEmptyCases) {
  const Rgba a = Rgba::hex(0xFFFFFF), b = Rgba::hex(0x000000);
  std::vector<Point> five{{0, 0}, {10, 0}, {20, 5}, {30, 0}, {40, 0}};
  auto m = wash::feathered_stroke(five, a, b, 2, 3, 0.5f);
  EXPECT_EQ(m.vertices.size(), 20u);
  // Five points make four segments, each with three strips of two triangles: 4 · 3 · 2 · 3 = 72.
  EXPECT_EQ(m.indices.size(), 72u);
  for (auto i : m.indices) EXPECT_LT(i, 20u);
  std::vector<Point> one{{0, 0}};
  EXPECT_TRUE(wash::feathered_stroke(one, a, b, 2, 3, 1).vertices.empty());
  // The limit itself, 0.002, still paints nothing; just above it the mesh appears.
  EXPECT_TRUE(wash::feathered_stroke(five, a, b, 2, 3, 0.002f).vertices.empty());
  EXPECT_FALSE(wash::feathered_stroke(five, a, b, 2, 3, 0.0021f).vertices.empty());
  // Opacity above 1 paints opaque cores; the outer rims are transparent.
  auto loud = wash::feathered_stroke(five, a, b, 2, 3, 4.0f);
  EXPECT_EQ(loud.vertices[1].color, a);
  EXPECT_EQ(loud.vertices[0].color, Rgba{});
  EXPECT_EQ(loud.vertices[19].color, Rgba{});
  // Vertex 18 is 4 · 4 + 2, a core edge of the last point, so it carries the end colour.
  EXPECT_EQ(loud.vertices[18].color, b);
}

TEST(Wash, MiterFactorsAtJoints) {
  const Rgba c = Rgba::hex(0xFFFFFF);
  struct Case {
    const char* name;
    std::vector<Point> pts;
    // A joint is stretched by 1 / cos of half the turn, so 90 degrees gives the square root of 2.
    // The hairpin turns almost fully back and would shoot far out, so it stops at 1.65.
    float want_length;
  } cases[] = {
      {"straight", {{0, 0}, {10, 0}, {20, 0}}, 1.0f},
      {"right angle", {{0, 0}, {10, 0}, {10, 10}}, std::sqrt(2.0f)},
      {"hairpin capped", {{0, 0}, {10, 0}, {0, 0.5f}}, 1.65f},
  };
  for (const auto& k : cases) {
    auto m = wash::feathered_stroke(k.pts, c, c, 1.0f, 1.0f, 1.0f);
    EXPECT_NEAR(length(core_offset(m, k.pts, 1, 1.0f)), k.want_length, 1e-4) << k.name;
    // The first point belongs to one segment only, so nothing stretches it.
    EXPECT_NEAR(length(core_offset(m, k.pts, 0, 1.0f)), 1.0f, 1e-5) << k.name;
  }
}

TEST(Wash, DegenerateSegmentsUseTheUpwardNormal) {
  const Rgba c = Rgba::hex(0xFFFFFF);
  // Two equal points have no direction to take a normal from; the mesh must still be finite and
  // complete.
  std::vector<Point> same{{5, 5}, {5, 5}};
  auto m = wash::feathered_stroke(same, c, c, 2.0f, 1.0f, 1.0f);
  ASSERT_EQ(m.vertices.size(), 8u);
  EXPECT_FLOAT_EQ(m.vertices[1].pos.x, 5.0f);
  EXPECT_FLOAT_EQ(m.vertices[1].pos.y, 3.0f);  // p + (0, -1) * core
  // The outer distance is core plus feather, 2 + 1 = 3, and 5 - 3 = 2.
  EXPECT_FLOAT_EQ(m.vertices[0].pos.y, 2.0f);  // p + (0, -1) * outer
}

TEST(Wash, AreaFadesFromTheLineToTheBaseline) {
  const Rgba a = Rgba::hex(0xFF0000), b = Rgba::hex(0x0000FF);
  std::vector<Point> pts{{0, 10}, {5, 4}, {10, 8}};
  auto m = wash::area_gradient(pts, a, b, 30.0f, 1.0f, 0.0f);
  ASSERT_EQ(m.vertices.size(), 6u);
  // Even vertices lie on the line and odd ones on the baseline; each segment adds two triangles,
  // and the next repeats them with every index raised by 2.
  EXPECT_EQ(m.indices, (std::vector<std::uint32_t>{0, 1, 2, 1, 3, 2, 2, 3, 4, 3, 5, 4}));
  EXPECT_EQ(m.vertices[0].color, a);
  // The opacity at the baseline is 0, which clears the colour channels too.
  EXPECT_EQ(m.vertices[1].color, Rgba{});
  EXPECT_FLOAT_EQ(m.vertices[3].pos.y, 30.0f);
  EXPECT_FLOAT_EQ(m.vertices[3].pos.x, 5.0f);
  EXPECT_EQ(m.vertices[2].color, Rgba::from_rgb(128, 0, 128));  // halfway along the gradient
  EXPECT_EQ(m.vertices[4].color, b);
  std::vector<Point> one{{0, 0}};
  // A single point spans no area, so the mesh is empty.
  EXPECT_TRUE(wash::area_gradient(one, a, b, 1, 1, 1).vertices.empty());
}
