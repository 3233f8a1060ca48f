// The OLED painters: mesh sizes, edge cases and the style's setters.
#include <gtest/gtest.h>

#include <cmath>

#include "components/oled_screen/paint.hpp"
#include "kit_test_support.hpp"

using namespace corvina::kit;

namespace {

// The meshes (and circles) one painter call adds.
struct Recorded {
  // Holding the shared pointers keeps the meshes alive after the context that recorded them is
  // gone.
  std::vector<std::shared_ptr<const Mesh>> meshes;
  std::vector<CircleShape> circles;
};

// Runs the callback in one frame of a fresh context at time 0, then walks the layers of the
// frame's output. Other kinds of shape are passed over, so the counts below speak only of meshes
// and circles, listed in paint order within a layer.
Recorded record(const std::function<void(Painter&)>& paint) {
  Context ctx;
  auto out = corvina::kit::testing::frame(ctx, 0.0, {}, [&](Ui& ui) { paint(ui.painter()); });
  Recorded r;
  for (const auto& layer : out.layers)
    for (const auto& s : layer.shapes) {
      if (const auto* m = std::get_if<MeshShape>(&s.shape)) r.meshes.push_back(m->mesh);
      if (const auto* c = std::get_if<CircleShape>(&s.shape)) r.circles.push_back(*c);
    }
  return r;
}

const Color32 kCyan = Color32::from_rgb(56, 189, 248);

}  // namespace

// The counts follow from the five points. A stroke has four vertices per point (4 × 5 = 20) and
// three strips over each of four segments (4 × 3 × 6 = 72 indices). An area has two vertices per
// point (10) and one strip (4 × 6 = 24). The glow's 57 vertices and 84 triangles fit a centre with
// two rings of 28: 1 + 2 × 28 and 28 + 2 × 28.
TEST(OledPainters, MeshSizes) {
  const std::vector<Pos2> five{{0, 10}, {10, 5}, {20, 8}, {30, 2}, {40, 9}};
  auto glow = record([](Painter& p) { oled_screen::paint_radial_glow(p, kCyan, 50, 50, 30, 0.5f); });
  ASSERT_EQ(glow.meshes.size(), 1u);
  EXPECT_EQ(glow.meshes[0]->vertices.size(), 57u);
  EXPECT_EQ(glow.meshes[0]->indices.size(), 252u);
  auto stroke = record([&](Painter& p) { oled_screen::stroke_polyline(p, five, kCyan, kCyan, 1, 1, 1); });
  ASSERT_EQ(stroke.meshes.size(), 1u);
  EXPECT_EQ(stroke.meshes[0]->vertices.size(), 20u);
  EXPECT_EQ(stroke.meshes[0]->indices.size(), 72u);
  auto area = record([&](Painter& p) {
    OledCanvas c{&p, {}, kCyan, kCyan, true};
    oled_screen::paint_gradient_path(c, five, kCyan, kCyan, 20, 0.28f, 0.02f);
  });
  ASSERT_EQ(area.meshes.size(), 1u);
  EXPECT_EQ(area.meshes[0]->vertices.size(), 10u);
  EXPECT_EQ(area.meshes[0]->indices.size(), 24u);
  // The glowing line is two strokes, the faint one first.
  auto trace = record([&](Painter& p) {
    OledCanvas c{&p, {}, kCyan, kCyan, true};
    oled_screen::paint_glow_trace(c, five, kCyan, kCyan, 1.7f, 0.92f);
  });
  EXPECT_EQ(trace.meshes.size(), 2u);
}

// Cases sit at or next to a cut-off; the two sheens, 20 and 21 wide, pin theirs from both sides. A
// single point gives no segment to span, so neither the area nor the line may emit a mesh.
TEST(OledPainters, NothingDrawnAtTheLimits) {
  struct Case {
    const char* name;
    std::function<void(Painter&)> paint;
    std::size_t meshes;
  } cases[] = {
      {"one-point area", [](Painter& p) {
         OledCanvas c{&p, {}, kCyan, kCyan, true};
         oled_screen::paint_gradient_path(c, {{1, 1}}, kCyan, kCyan, 5, 1, 1);
       }, 0},
      {"one-point line", [](Painter& p) {
         OledCanvas c{&p, {}, kCyan, kCyan, true};
         oled_screen::paint_glow_trace(c, {{1, 1}}, kCyan, kCyan, 1.7f, 1);
       }, 0},
      {"glow of radius 1", [](Painter& p) { oled_screen::paint_radial_glow(p, kCyan, 0, 0, 1.0f, 1); }, 0},
      {"glow of intensity 0.002", [](Painter& p) { oled_screen::paint_radial_glow(p, kCyan, 0, 0, 9, 0.002f); }, 0},
      {"faint line keeps only its crisp pass", [](Painter& p) {
         OledCanvas c{&p, {}, kCyan, kCyan, true};
         oled_screen::paint_glow_trace(c, {{0, 0}, {5, 5}}, kCyan, kCyan, 1.7f, 0.005f);
       }, 1},
      {"sheen 20 wide", [](Painter& p) { oled_screen::paint_glass_sheen(p, {{0, 0}, {20, 10}}, kCyan, 1); }, 0},
      {"sheen 21 wide", [](Painter& p) { oled_screen::paint_glass_sheen(p, {{0, 0}, {21, 10}}, kCyan, 1); }, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(record(c.paint).meshes.size(), c.meshes) << c.name;
}

TEST(OledPainters, StrokeNormalsFallBackAndMitersAreLimited) {
  // Point i owns vertices 4i to 4i + 3, so index 1 is a rail of the first point and index 5 the
  // same rail of the second. at(0) throws if no mesh was drawn instead of reading past the end.
  auto rails = [](std::vector<Pos2> pts) {
    auto r = record([&](Painter& p) { oled_screen::stroke_polyline(p, pts, kCyan, kCyan, 1.0f, 0.0f, 1.0f); });
    return r.meshes.at(0)->vertices;
  };
  // Coincident points: the normal (0, −1), no NaN.
  auto same = rails({{5, 5}, {5, 5}});
  EXPECT_FLOAT_EQ(same[1].pos.x, 5.0f);
  EXPECT_FLOAT_EQ(same[1].pos.y, 4.0f);
  // A nearly reversing turn: the middle point's offset stops at 1.65.
  auto sharp = rails({{0, 0}, {10, 0}, {0, 0.01f}});
  // Measured from the middle point (10, 0), whichever way the offset points.
  const float d = std::hypot(sharp[5].pos.x - 10.0f, sharp[5].pos.y);
  EXPECT_NEAR(d, 1.65f, 1e-3f);
  // An exact reversal keeps the incoming normal.
  auto back = rails({{0, 0}, {10, 0}, {0, 0}});
  // The incoming direction (1, 0) has the normal (0, 1), and the rail lies 1 away, hence (10, 1).
  // The two segments' normals are opposite here and would cancel if averaged.
  EXPECT_FLOAT_EQ(back[5].pos.x, 10.0f);
  EXPECT_FLOAT_EQ(back[5].pos.y, 1.0f);
}

// The last OledCanvas field switches the dot between lit and unlit. Circles come back in paint
// order, so index 2 is the white one drawn over the other two.
TEST(OledPainters, LedDotsLitAndUnlit) {
  auto lit = record([](Painter& p) {
    OledCanvas c{&p, {}, kCyan, kCyan, true};
    oled_screen::paint_led_dot(c, kCyan, 10, 10, 2.5f);
  });
  ASSERT_EQ(lit.circles.size(), 3u);
  EXPECT_FLOAT_EQ(lit.circles[0].radius, 6.0f);
  EXPECT_EQ(lit.circles[2].fill, Color32::white());
  auto unlit = record([](Painter& p) {
    OledCanvas c{&p, {}, kCyan, kCyan, false};
    oled_screen::paint_led_dot(c, kCyan, 10, 10, 2.5f);
  });
  ASSERT_EQ(unlit.circles.size(), 1u);
  EXPECT_FLOAT_EQ(unlit.circles[0].radius, 2.0f);
  EXPECT_EQ(unlit.circles[0].fill, kCyan.linear_multiply(0.5f));
}

// The setters return a changed copy, so every check starts from the same untouched style. Finite
// values are pulled into range (10 × 10 becomes 48 × 24), while a non-finite one leaves the field
// as it was.
TEST(OledStyle, SettersClampAndIgnoreNonFinite) {
  const OledStyle s(kCyan);
  EXPECT_FLOAT_EQ(s.with_corner_radius(40).corner_radius, 18.0f);
  EXPECT_FLOAT_EQ(s.with_corner_radius(NAN).corner_radius, 7.0f);
  EXPECT_FLOAT_EQ(s.with_intensity(-1).intensity, 0.0f);
  EXPECT_FALSE(s.with_size(INFINITY, 70).width.has_value());
  const auto sized = s.with_size(10, 10);
  EXPECT_FLOAT_EQ(*sized.width, 48.0f);
  EXPECT_FLOAT_EQ(sized.height, 24.0f);
  // The blend rounds halves away from zero, bytes as stored.
  EXPECT_EQ(oled_screen::lerp_color(Color32::from_rgb(0, 0, 0), Color32::from_rgb(255, 1, 3), 0.5f),
            Color32::from_rgb(128, 1, 2));
}
