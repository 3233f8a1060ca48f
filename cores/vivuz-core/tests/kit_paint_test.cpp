// Painters read back as recorded shapes: gradient rows and easing, drop
// shadows, the icon primitives' rules, the icon dispatcher and the knob.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "components/knob/knob.hpp"
#include "gallery/kit_gallery.hpp"
#include "icons/icon.hpp"
#include "kit_test_support.hpp"
#include "paint/surfaces.hpp"
#include "toolkit/context_impl.hpp"

namespace corvina::kit {
namespace {

// Records shapes into one layer of a context in a frame, and reads them back
// without the no-op placeholders.
struct Canvas : ::testing::Test {
  // The order of these members matters: the painter is built from ctx and layer, so both must be
  // declared before it.
  Context ctx;
  LayerId layer = LayerId::background();
  Painter painter{ctx, layer, Rect::everything()};
  // The frame stays open for the whole test and closes in the destructor, so painters can be
  // called at any point in a test body and their shapes read back straight away.
  Canvas() { ctx.begin_frame(testing::input_at(0.0)); }
  ~Canvas() override { ctx.end_frame(); }
  std::vector<Shape> shapes() {
    // A copy, so a test may keep the result across clear() and compare it with a later drawing.
    std::vector<Shape> out;
    for (const auto& s : ctx.impl().layer_shapes(layer))
      if (!std::holds_alternative<NoopShape>(s.shape)) out.push_back(s.shape);
    return out;
  }
  // Empties the layer without ending the frame. Shapes pile up otherwise, so a test that counts
  // has to call this between its cases.
  void clear() { ctx.impl().layer_shapes(layer).clear(); }
  // The shapes of one type, in paint order. Indexing the result therefore tells which was painted
  // first, but not what lay between them.
  template <class T>
  std::vector<T> only() {
    std::vector<T> out;
    for (const Shape& s : shapes())
      if (const T* t = std::get_if<T>(&s)) out.push_back(*t);
    return out;
  }
};

using Gradient = Canvas;

// A side of exactly 0.5 is already too small to draw, in width as in height, while 0.6 is enough.
TEST_F(Gradient, ThresholdsAndEqualColours) {
  const Color32 top = Color32::hex(0x202020), bottom = Color32::hex(0x808080);
  paint_gradient_rect(painter, Rect::from_min_size({0, 0}, {0.5f, 10}), CornerBytes::same(2), top, bottom);
  paint_gradient_rect(painter, Rect::from_min_size({0, 0}, {10, 0.5f}), CornerBytes::same(2), top, bottom);
  EXPECT_TRUE(shapes().empty());
  paint_gradient_rect(painter, Rect::from_min_size({0, 0}, {0.6f, 10}), CornerBytes::same(0), top, bottom);
  EXPECT_EQ(only<MeshShape>().size(), 1u);
  clear();
  // Four different radii show that each corner byte reaches its own corner of the plain rectangle.
  paint_gradient_rect(painter, Rect::from_min_size({0, 0}, {40, 20}), CornerBytes{1, 2, 3, 4}, top, top);
  const auto rects = only<RectShape>();
  ASSERT_EQ(shapes().size(), 1u) << "equal colours never build a mesh";
  ASSERT_EQ(rects.size(), 1u);
  EXPECT_EQ(rects[0].fill, top);
  EXPECT_EQ(rects[0].radius, (CornerRadius{1, 2, 3, 4}));
}

// A rounded edge takes a band of 9 rows and a straight one a single row, with 31 rows between them
// when there is a middle. At 40 × 40 and radius 6 that is 49 rows. When the bands meet, the shared
// row counts once: 9 + 9 − 1 = 17. One rounded corner is enough to give its whole edge the 9-row
// band, as the last case shows.
TEST_F(Gradient, RowCountsFollowTheBandsAndTheMiddle) {
  struct Case {
    Rect rect;
    CornerBytes radius;
    std::size_t rows;
  };
  const Case cases[] = {
      {Rect::from_min_size({0, 0}, {40, 40}), CornerBytes::same(6), 9 + 31 + 9},
      {Rect::from_min_size({0, 0}, {40, 40}), CornerBytes::same(0), 1 + 31 + 1},
      // Both bands limited to 5: they meet at the centre, no middle rows, the
      // shared centre row once.
      {Rect::from_min_size({0, 0}, {40, 10}), CornerBytes::same(6), 17},
      // A circle-like square: radius 255 limited to 10.
      {Rect::from_min_size({0, 0}, {20, 20}), CornerBytes::same(255), 17},
      // Only the top corners rounded.
      {Rect::from_min_size({0, 0}, {40, 40}), CornerBytes{6, 0, 0, 0}, 9 + 31 + 1},
  };
  for (const Case& c : cases) {
    clear();
    paint_gradient_rect(painter, c.rect, c.radius, Color32::black(), Color32::white());
    const auto meshes = only<MeshShape>();
    ASSERT_EQ(meshes.size(), 1u);
    const Mesh& m = *meshes[0].mesh;
    // Two vertices, left and right, make a row, and six indices join each row to the next: 49 rows
    // give 98 vertices and 288 indices.
    EXPECT_EQ(m.vertices.size(), 2 * c.rows) << c.rect.height() << " r" << int(c.radius.nw);
    EXPECT_EQ(m.indices.size(), 6 * (c.rows - 1));
    EXPECT_LE(m.vertices.size(), 2u * 49u);
    // Steps over the left vertices. Rows must run strictly downwards with a gap, so that no strip
    // collapses to zero height.
    for (std::size_t i = 2; i < m.vertices.size(); i += 2) EXPECT_GE(m.vertices[i].pos.y - m.vertices[i - 2].pos.y, 0.05f);
  }
}

TEST_F(Gradient, CornersInsetTheRowsAndTheColourEases) {
  paint_gradient_rect(painter, Rect::from_min_size({0, 0}, {20, 20}), CornerBytes::same(255), Color32::black(),
                      Color32::white());
  // The reference outlives the temporary vector because the layer still holds the mesh. It must
  // not be used after the clear() below.
  const Mesh& m = *only<MeshShape>()[0].mesh;
  // The top row of a circle shrinks to its centre; the middle row spans it.
  EXPECT_FLOAT_EQ(m.vertices.front().pos.x, 10.0f);
  for (std::size_t i = 0; i < m.vertices.size(); i += 2)
    if (std::fabs(m.vertices[i].pos.y - 10.0f) < 1e-4f) {
      EXPECT_NEAR(m.vertices[i].pos.x, 0.0f, 1e-4f);
      EXPECT_NEAR(m.vertices[i + 1].pos.x, 20.0f, 1e-4f);
    }
  clear();
  // Straight edges (radius 0.2 or less count as none): rows at x 0..32, the
  // colour eased by smoothstep: a quarter of the way down it has moved 5/32
  // of the way, halfway exactly half (243 / 2 rounds away from zero).
  paint_gradient_rect(painter, Rect::from_min_size({0, 0}, {32, 32}), CornerBytes::same(0), Color32::black(),
                      Color32::from_rgb(243, 243, 243));
  const Mesh& s = *only<MeshShape>()[0].mesh;
  // Counts the rows found at y 8 and y 16. The colour checks inside the loop run only when such a
  // row exists, so without this count they could be skipped unnoticed.
  int seen = 0;
  for (std::size_t i = 0; i < s.vertices.size(); i += 2) {
    EXPECT_EQ(s.vertices[i].pos.x, 0.0f);
    EXPECT_EQ(s.vertices[i + 1].pos.x, 32.0f);
    if (std::fabs(s.vertices[i].pos.y - 8.0f) < 1e-3f) {
      ++seen;
      // Smoothstep at 1/4 is 3/16 − 2/64 = 5/32, and 243 × 5/32 = 37.97 rounds to 38.
      EXPECT_EQ(s.vertices[i].color.r, 38);
    }
    if (std::fabs(s.vertices[i].pos.y - 16.0f) < 1e-3f) {
      ++seen;
      EXPECT_EQ(s.vertices[i].color.r, 122);
    }
  }
  const bool seen_third = seen == 2;
  EXPECT_TRUE(seen_third);
  // The easing still reaches both given colours exactly at the first and last rows.
  EXPECT_EQ(s.vertices.front().color, Color32::black());
  EXPECT_EQ(s.vertices.back().color.r, 243);
}

// The last four values are the x and y offset, the blur and the growth. A transparent colour or a
// rectangle of 1 × 1 records nothing.
TEST_F(Canvas, DropShadowMovesGrowsAndSaturates) {
  const Rect r = Rect::from_min_size({10, 10}, {20, 20});
  paint_drop_shadow(painter, r, CornerBytes::same(4), {Color32::transparent(), 0, 1, 4, 0});
  paint_drop_shadow(painter, Rect::from_min_size({0, 0}, {1, 1}), CornerBytes::same(4), {Color32{0, 0, 0, 64}, 0, 1, 4, 0});
  EXPECT_TRUE(shapes().empty());
  paint_drop_shadow(painter, r, CornerBytes::same(250), {Color32{0, 0, 0, 64}, 2, -3, 6, 10});
  const auto s = only<ShadowShape>();
  ASSERT_EQ(s.size(), 1u);
  // The square from (10, 10) to (30, 30) moves by (2, −3) to (12, 7) and (32, 27), then grows by
  // 10 on every side.
  EXPECT_EQ(s[0].rect, (Rect{{2, -3}, {42, 37}}));
  // The radius grows with the rectangle: 250 + 10 would be 260, which stops at the byte's limit of
  // 255.
  EXPECT_EQ(s[0].radius, CornerRadius::same(255));
  EXPECT_EQ(s[0].shadow.blur, 6.0f);
  EXPECT_EQ(s[0].shadow.color, (Color32{0, 0, 0, 64}));
}

// --- Icons

TEST(IconCorners, RoundingRules) {
  // At a right angle the tangent points lie one radius from the corner, so radius 1 replaces (10,
  // 0) by an arc from (9, 0) to (10, 1). Those six points are indices 1 to 6, between the two
  // untouched ends.
  const Pos2 right_angle[] = {{0, 0}, {10, 0}, {10, 10}};
  auto r = icon_round_corners(right_angle, 3, false, 1.0f);
  ASSERT_EQ(r.size(), 2u + 6u) << "ends kept, the corner becomes six points";
  EXPECT_EQ(r.front(), right_angle[0]);
  EXPECT_EQ(r.back(), right_angle[2]);
  EXPECT_NEAR(r[1].x, 9.0f, 1e-4f);  // tangent point 1 unit before the corner
  EXPECT_NEAR(r[6].y, 1.0f, 1e-4f);

  // The corner rule skips both extremes: a nearly straight run and a near reversal each have a
  // cosine too close to ±1, and the point stays as it is.
  const Pos2 straight[] = {{0, 0}, {5, 0.01f}, {10, 0}};  // |cos| > 0.996
  EXPECT_EQ(icon_round_corners(straight, 3, false, 1.0f).size(), 3u);
  const Pos2 reversal[] = {{0, 0}, {10, 0}, {0, 0.01f}};
  EXPECT_EQ(icon_round_corners(reversal, 3, false, 1.0f).size(), 3u);
  EXPECT_EQ(icon_round_corners(right_angle, 3, false, 0.02f).size(), 3u) << "radius 0.02 or less";
  EXPECT_EQ(icon_round_corners(right_angle, 2, false, 1.0f).size(), 2u);

  // A short leg limits the tangent distance to 0.45 of it.
  const Pos2 short_leg[] = {{0, 0}, {10, 0}, {10, 1}};
  // Radius 5 would need 5 units of each leg, but the second leg is only 1 long. The arc therefore
  // starts at (9.55, 0) and ends at (10, 0.45).
  auto s = icon_round_corners(short_leg, 3, false, 5.0f);
  ASSERT_EQ(s.size(), 8u);
  EXPECT_NEAR(s[1].x, 10.0f - 0.45f, 1e-4f);
  EXPECT_NEAR(s[6].y, 0.45f, 1e-4f);

  // A closed square rounds all four corners.
  const Pos2 square[] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  // A closed outline has no ends to keep, so the size is 4 × 6 with nothing added.
  EXPECT_EQ(icon_round_corners(square, 4, true, 1.0f).size(), 24u);
}

struct Icons : Canvas {
  // A canvas for calling the primitives directly, without paint_icon. The unit is the number of
  // pixels per grid unit, and the stroke scales with it. The canvas points at the fixture's
  // painter, so it must not outlive the test.
  IconCanvas at(float unit, Color32 colour) {
    IconCanvas c;
    c.painter = &painter;
    c.unit = unit;
    c.stroke_width = 1.42f * unit;
    c.stroke_color = colour;
    c.fill_color = colour;
    return c;
  }
};

// Caps are circles of half the stroke width (1.42 / 2 = 0.71) at the first and last points only;
// the bend gets none. With a translucent colour, a cap lying over the stroke would blend twice and
// show as a darker spot.
TEST_F(Icons, CapsOnlyForOpaqueColours) {
  const Pos2 pts[] = {{5, 7.8f}, {10, 12.8f}, {15, 7.8f}};
  icon_polyline(at(1.0f, Color32::white()), pts, 3);
  auto caps = only<CircleShape>();
  ASSERT_EQ(caps.size(), 2u);
  EXPECT_FLOAT_EQ(caps[0].radius, 0.71f);
  EXPECT_EQ(caps[0].center, (Pos2{5, 7.8f}));
  EXPECT_EQ(caps[1].center, (Pos2{15, 7.8f}));
  clear();
  icon_polyline(at(1.0f, Color32{100, 100, 100, 200}), pts, 3);
  EXPECT_TRUE(only<CircleShape>().empty()) << "a translucent stroke has flat ends";
  EXPECT_EQ(only<PathShape>().size(), 1u);
}

TEST_F(Icons, SegmentsAndDotsKeepAMinimumSizeAtAnyAlpha) {
  // At 0.1 pixels per unit the stroke would be 0.142 pixels wide, well below the lower limits
  // tested here.
  const IconCanvas tiny = at(0.1f, Color32{50, 50, 50, 60});
  icon_segment(tiny, 0, 0, 20, 0);
  auto seg = only<PathShape>();
  ASSERT_EQ(seg.size(), 1u);
  // A segment is a filled, closed outline with its round ends built in, not a stroked path. It
  // needs no separate caps, which is why it looks the same at any alpha.
  ASSERT_EQ(seg[0].points.size(), 14u);
  EXPECT_TRUE(seg[0].closed);
  EXPECT_EQ(seg[0].fill, tiny.fill_color);
  float top = 0, bottom = 0;
  for (Pos2 p : seg[0].points) top = std::min(top, p.y), bottom = std::max(bottom, p.y);
  EXPECT_NEAR(bottom - top, 0.9f, 1e-4f) << "at least 0.9 pixels wide";
  clear();
  // The ends lie 0.0001 pixels apart, too close to give a direction. The dot's radius is half the
  // 0.9 minimum width.
  icon_segment(tiny, 3, 3, 3, 3.001f);
  auto dot = only<CircleShape>();
  ASSERT_EQ(dot.size(), 1u) << "ends on one pixel: a dot";
  EXPECT_FLOAT_EQ(dot[0].radius, 0.45f);
  clear();
  icon_dot(at(0.5f, Color32::white()), 7.6f, 5, 1.05f);
  // The scaled radius is 1.05 × 0.5 = 0.525, raised to the dot's own minimum of 0.75.
  EXPECT_FLOAT_EQ(only<CircleShape>()[0].radius, 0.75f);
  clear();
  icon_circle(tiny, 10, 10, 5);
  EXPECT_NEAR(only<CircleShape>()[0].stroke.width, 0.142f, 1e-6f) << "outline strokes have no lower limit";
}

// Radii are scaled, rounded and capped: 2 × 100 = 200 stops at 127. Without a placement argument
// the stroke lies inside the edge.
TEST_F(Icons, RectCornersAreWholePixels) {
  icon_rect(at(1.3f, Color32::white()), 0, 0, 10, 10, 1.5f);
  icon_rect(at(100.0f, Color32::white()), 0, 0, 10, 10, 2.0f, IconStrokePlace::Centred);
  const auto r = only<RectShape>();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].radius, CornerRadius::same(2.0f));  // 1.95 rounds to 2
  EXPECT_EQ(r[0].stroke_kind, StrokeKind::Inside);
  EXPECT_EQ(r[1].radius, CornerRadius::same(127.0f));
  EXPECT_EQ(r[1].stroke_kind, StrokeKind::Middle);
}

// Rectangles of zero, negative, infinite or NaN size must draw nothing, and so must kinds past the
// last one.
TEST_F(Icons, PaintIconMapsTheCentredSquareAndRefusesBadRectangles) {
  const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
  const Rect bad[] = {{{0, 0}, {0, 10}}, {{0, 0}, {-5, 10}}, {{0, 0}, {inf, inf}}, {{0, 0}, {nan, nan}}};
  for (Rect r : bad) paint_icon(IconKind::Search, painter, r, Color32::white());
  paint_icon(IconKind(230), painter, Rect::from_min_size({0, 0}, {20, 20}), Color32::white());
  paint_icon(IconKind(255), painter, Rect::from_min_size({0, 0}, {20, 20}), Color32::white());
  EXPECT_TRUE(shapes().empty());
  // Search at 40 × 20: the 20 × 20 square centred in it, unit 1.
  paint_icon(IconKind::Search, painter, Rect::from_min_size({0, 0}, {40, 20}), Color32::white());
  const auto circles = only<CircleShape>();
  ASSERT_FALSE(circles.empty());
  // The square starts at x = (40 − 20) / 2 = 10, so the grid point (8.6, 8.6) lands at (18.6,
  // 8.6).
  EXPECT_EQ(circles[0].center, (Pos2{18.6f, 8.6f}));
  EXPECT_FLOAT_EQ(circles[0].radius, 5.1f);
  EXPECT_FLOAT_EQ(circles[0].stroke.width, 1.42f);
}

TEST_F(Icons, EveryKindPaintsAndNoneBeyondTheLast) {
  // Runs through the full byte range, so a kind added without a drawing, or a drawing without a
  // larger kIconKindCount, fails here.
  for (int k = 0; k < 256; ++k) {
    clear();
    paint_icon(IconKind(k), painter, Rect::from_min_size({0, 0}, {20, 20}), Color32::white());
    EXPECT_EQ(!shapes().empty(), k < int(kIconKindCount)) << k << " " << icon_name(IconKind(k));
    // Drawings keep to the grid.
    for (const Shape& s : shapes()) {
      // Only path points are held to the margin of 1 unit; circles and rectangles are not looked
      // at.
      if (const auto* p = std::get_if<PathShape>(&s)) {
        for (Pos2 q : p->points) EXPECT_TRUE(q.x > 1.0f && q.x < 19.0f && q.y > 1.0f && q.y < 19.0f) << k;
      }
    }
  }
  EXPECT_EQ(icon_name(IconKind::Home), "Home");
  EXPECT_EQ(icon_name(IconKind::Lightbulb), "Lightbulb");
  // Fixed numbers pin the order of the enum: a kind inserted before Close or Heart would shift
  // every later value and fail here.
  EXPECT_EQ(std::uint8_t(IconKind::Close), 76);
  EXPECT_EQ(std::uint8_t(IconKind::Heart), 219);
  EXPECT_EQ(icon_name(IconKind(230)), "");
}

// Both strokes run in the same direction, from the lower right tip to the upper left one, so the
// front and back points can be compared alike.
TEST_F(Icons, MoonIsTwoOpenStrokesBetweenTheSameTips) {
  paint_icon(IconKind::Moon, painter, Rect::from_min_size({0, 0}, {20, 20}), Color32::white());
  const auto paths = only<PathShape>();
  ASSERT_EQ(paths.size(), 2u);
  for (const auto& p : paths) {
    EXPECT_FALSE(p.closed);
    EXPECT_NEAR(p.points.front().x, 16.71f, 0.02f);
    EXPECT_NEAR(p.points.front().y, 11.06f, 0.02f);
    EXPECT_NEAR(p.points.back().x, 9.14f, 0.02f);
    EXPECT_NEAR(p.points.back().y, 3.49f, 0.02f);
  }
  EXPECT_EQ(paths[0].points.size(), 19u);
  EXPECT_EQ(paths[1].points.size(), 15u);
}

// Each routine of the chain draws its own range and answers no, drawing
// nothing, for the kinds on either side of it.
TEST_F(Icons, RoutinesKeepToTheirRanges) {
  struct Routine {
    const char* name;
    bool (*paint)(IconKind, const IconCanvas&);
    int first, last;
  };
  // The ranges follow one another without gap or overlap from 0 to 212, and the social routine
  // takes up at 213. A new kind in the middle moves every bound after it.
  const Routine routines[] = {
      {"navigation", paint_navigation_icons, 0, 29}, {"layout", paint_layout_icons, 30, 49},
      {"file", paint_file_icons, 50, 73},            {"edit", paint_edit_icons, 74, 99},
      {"media", paint_media_icons, 100, 130},        {"status", paint_status_icons, 131, 152},
      {"tech", paint_tech_icons, 153, 176},          {"business", paint_business_icons, 177, 194},
      {"device", paint_device_icons, 195, 212},
  };
  const IconCanvas c = at(1.0f, Color32::white());
  for (const Routine& r : routines) {
    for (int k = 0; k < 256; ++k) {
      clear();
      const bool inside = k >= r.first && k <= r.last;
      // This call also does the drawing, so it has to come before the check on shapes().
      EXPECT_EQ(r.paint(IconKind(k), c), inside) << r.name << " " << k;
      EXPECT_EQ(!shapes().empty(), inside) << r.name << " " << k;
    }
  }
  // The social routine answers nothing; it draws 213..229 only.
  for (int k = 0; k < 256; ++k) {
    clear();
    paint_social_icons(IconKind(k), c);
    EXPECT_EQ(!shapes().empty(), k >= 213 && k <= 229) << "social " << k;
  }
}

// The first point and point 20 both lie 7.2 from the centre (10, 10). The last point stops about
// 0.4 short of the first instead of repeating it, so closing the polygon adds no zero-length leg.
TEST(IconDrawings, PalettePolygonHasFortyThreePoints) {
  const std::vector<Pos2> g = icon_palette_points();
  ASSERT_EQ(g.size(), 43u);
  EXPECT_NEAR(g.front().x, 10.0f, 1e-4f);
  EXPECT_NEAR(g.front().y, 17.2f, 1e-4f);
  EXPECT_NEAR(g[20].x, 17.2f, 1e-4f) << "the body ends at the right";
  EXPECT_NEAR(g[20].y, 10.0f, 1e-4f);
  EXPECT_NEAR(g[27].y, 12.2f, 1e-4f) << "the thumb notch starts below (15, 10)";
  EXPECT_NEAR(g.back().x, 10.4005f, 1e-4f);
  EXPECT_NEAR(g.back().y, 17.1549f, 1e-4f);
}

// Points 30 and 31 coincide on purpose of the shape: rounding needs two legs with a length, so
// neither copy is replaced.
TEST(IconDrawings, FlameRepeatedPointStaysSharp) {
  const std::vector<Pos2> g = icon_flame_points();
  ASSERT_EQ(g.size(), 39u);
  EXPECT_EQ(g[30], g[31]);
  EXPECT_NEAR(g[30].x, 7.7f, 1e-5f);
  EXPECT_NEAR(g[30].y, 9.6f, 1e-5f);
  const std::vector<Pos2> r = icon_round_corners(g.data(), g.size(), true, 0.45f);
  // Exact comparison works because an unrounded point is passed through unchanged, whereas a
  // rounded corner disappears in favour of its arc.
  EXPECT_EQ(std::count(r.begin(), r.end(), g[30]), 2) << "a zero-length leg keeps both copies unrounded";
  EXPECT_EQ(std::count(r.begin(), r.end(), g[0]), 0) << "the tip at the top is rounded";
  EXPECT_GT(r.size(), g.size());
}

// Every screen point of a shape, with a circle as its centre.
std::vector<Pos2> shape_points(const Shape& s) {
  if (const auto* p = std::get_if<PathShape>(&s)) return p->points;
  if (const auto* c = std::get_if<CircleShape>(&s)) return {c->center};
  // Other shapes have no points to offer, so for them the mirror test compares the type alone.
  return {};
}

// Redo must have the same number of shapes as Undo, of the same types and in the same order.
// Within a shape the points may be listed in any order.
TEST_F(Icons, UndoAndRedoMirrorEachOther) {
  const Rect square = Rect::from_min_size({0, 0}, {20, 20});
  paint_icon(IconKind::Undo, painter, square, Color32::white());
  const std::vector<Shape> undo = shapes();
  clear();
  paint_icon(IconKind::Redo, painter, square, Color32::white());
  const std::vector<Shape> redo = shapes();
  ASSERT_EQ(undo.size(), redo.size());
  ASSERT_FALSE(undo.empty());
  // Shape by shape, each point of one has its mirror about x = 10 in the other.
  auto covered = [](const std::vector<Pos2>& a, const std::vector<Pos2>& b) {
    for (Pos2 p : a) {
      float best = 1e9f;
      // Mirroring about x = 10 turns x into 20 − x, so a point at x = 4 looks for its partner at x
      // = 16 and the same height. The nearest point must be within 0.002.
      for (Pos2 q : b) best = std::min(best, std::hypot(20.0f - p.x - q.x, p.y - q.y));
      if (best > 2e-3f) return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < undo.size(); ++i) {
    EXPECT_EQ(undo[i].index(), redo[i].index()) << i;
    const auto a = shape_points(undo[i]), b = shape_points(redo[i]);
    EXPECT_EQ(a.size(), b.size()) << i;
    // Checked both ways, because one direction alone would accept extra points in the other
    // drawing.
    EXPECT_TRUE(covered(a, b) && covered(b, a)) << "shape " << i;
  }
}

// Open strokes lose their caps when translucent; closed ellipses never have any.
TEST_F(Icons, CapsFollowTheColourOnlyOnOpenStrokes) {
  struct Case {
    IconKind kind;
    int opaque_caps;  // circles added as caps with an opaque colour
    int closed_paths_without_fill;
  };
  // Each open stroke brings two caps: Database has two rims and so 4, Coins five and so 10, Wifi
  // three arcs and so 6.
  const Case cases[] = {
      {IconKind::Database, 4, 1},  // two open rims; the top rim is a closed ellipse
      {IconKind::Coins, 10, 2},    // five open rims, two closed tops
      {IconKind::Refresh, 4, 0},   // the arc and the arrow head
      {IconKind::Wifi, 6, 0},      // three arcs around the dot
  };
  const Rect square = Rect::from_min_size({0, 0}, {20, 20});
  for (const Case& c : cases) {
    for (bool opaque : {true, false}) {
      clear();
      paint_icon(c.kind, painter, square, opaque ? Color32::white() : Color32{90, 90, 90, 90});
      int circles = 0, closed = 0;
      // Caps and dots are filled without an outline, so a stroke width of 0 tells them from
      // outline circles.
      for (const auto& ci : only<CircleShape>()) circles += ci.stroke.width == 0.0f ? 1 : 0;
      for (const auto& p : only<PathShape>()) {
        // Segments are closed paths too, but filled. A fill alpha of 0 leaves just the outlined
        // ellipses, each drawn with 18 points.
        if (p.closed && p.fill.a == 0) {
          ++closed;
          EXPECT_EQ(p.points.size(), 18u) << icon_name(c.kind);
        }
      }
      // The dot of Wifi is a filled circle at any alpha.
      const int dots = c.kind == IconKind::Wifi ? 1 : 0;
      EXPECT_EQ(circles, (opaque ? c.opaque_caps : 0) + dots) << icon_name(c.kind) << (opaque ? " opaque" : "");
      EXPECT_EQ(closed, c.closed_paths_without_fill) << icon_name(c.kind);
    }
  }
}

// Which rectangles straddle their edge and which keep the stroke inside.
TEST_F(Icons, RectangleStrokePlacement) {
  struct Case {
    IconKind kind;
    int centred, inside;
  };
  const Case cases[] = {
      {IconKind::SlidersVertical, 3, 0}, {IconKind::Headphones, 2, 0}, {IconKind::Route, 2, 0},
      {IconKind::Network, 3, 0},         {IconKind::Bits, 2, 0},       {IconKind::QrCode, 3, 0},
      {IconKind::Dice, 0, 1},            {IconKind::SplitView, 0, 1},  {IconKind::Piano, 0, 1},
      {IconKind::Terminal, 0, 1},        {IconKind::Printer, 1, 0},    {IconKind::Cpu, 1, 1},
  };
  for (const Case& c : cases) {
    clear();
    paint_icon(c.kind, painter, Rect::from_min_size({0, 0}, {20, 20}), Color32::white());
    int centred = 0, inside = 0;
    for (const auto& r : only<RectShape>()) {
      // Filled rectangles are left out, since only outlines have a stroke whose placement matters.
      if (r.fill.a != 0) continue;
      (r.stroke_kind == StrokeKind::Inside ? inside : centred) += 1;
    }
    EXPECT_EQ(centred, c.centred) << icon_name(c.kind);
    EXPECT_EQ(inside, c.inside) << icon_name(c.kind);
  }
}

// --- Knob

struct Knob : Canvas {
  Theme theme = gallery::gallery_theme(true);
  // Draws a knob with everything but the tested values held fixed. The rectangle grows with the
  // diameter, leaving 36 for the rest of its height.
  void show(float value, float origin, bool bipolar, std::string_view label = "", std::string* full = nullptr,
            float diameter = 44, float label_width = 60) {
    knob::show(painter, Rect::from_min_size({0, 0}, {66, diameter + 36}), theme, label, theme.muted_text, 15, diameter,
               value, origin, label_width, bipolar, false, false, false, "0.00", full);
  }
  // Ticks are the two-point paths; lit ones carry the lit colour.
  int lit_ticks() {
    // Must be the same mix the knob uses for a lit tick. If that changes, this count drops to 0
    // although ticks are still lit.
    const Color32 lit = mix_color(theme.accent_strong, theme.accent, 0.35f);
    int n = 0;
    for (const auto& p : only<PathShape>())
      if (p.points.size() == 2 && p.stroke.color == lit) ++n;
    return n;
  }
  int arcs() {
    int n = 0;
    // Ticks have exactly two points, so a longer path is an arc; the comparison adds 1 for each.
    for (const auto& p : only<PathShape>()) n += p.points.size() > 2;
    return n;
  }
};

TEST_F(Knob, ValueSpanLightsTicksAndDrawsTheArc) {
  struct Case {
    float value, origin;
    bool bipolar;
    int lit, arcs;  // arcs: the track, plus glow and value arc when present
  };
  // The lit counts fit eleven ticks a tenth apart, counted from 0, or from the origin when
  // bipolar. A value of 0.5 lights 0 to 0.5, six ticks; bipolar 0.2 lights 0.2 to 0.5, four. A
  // span of 0.003 is still treated as empty, and 0.004 is enough for one tick, the glow and the
  // value arc.
  const Case cases[] = {
      {0.0f, 0.5f, false, 0, 1},   {0.003f, 0.5f, false, 0, 1}, {0.004f, 0.5f, false, 1, 3},
      {0.5f, 0.5f, false, 6, 3},   {1.0f, 0.5f, false, 11, 3},  {0.5f, 0.5f, true, 0, 1},
      {0.5004f, 0.5f, true, 0, 1}, {0.2f, 0.5f, true, 4, 3},    {1.0f, 0.5f, true, 6, 3},
  };
  for (const Case& c : cases) {
    clear();
    show(c.value, c.origin, c.bipolar);
    EXPECT_EQ(lit_ticks(), c.lit) << c.value << (c.bipolar ? " bipolar" : "");
    EXPECT_EQ(arcs(), c.arcs) << c.value << (c.bipolar ? " bipolar" : "");
  }
  // In radians the scale runs from −225° to 45°, a sweep of 270°, which is the 4.712389 used
  // below.
  EXPECT_FLOAT_EQ(knob::scale_angle(1.0f), 0.7853981f);
  EXPECT_FLOAT_EQ(knob::scale_angle(0.0f), -3.926991f);
  // Even a minute span gets 7 points; longer arcs get more.
  EXPECT_EQ(knob::arc_point_count(0.0f, 0.001f, 20.0f), 7);
  EXPECT_EQ(knob::arc_point_count(0.0f, 4.712389f, 100.0f), 43);
}

TEST_F(Knob, BodyNeverBelowNineAndInnerRingFromThirteen) {
  // The radii of the knob's circles in paint order, after a fresh drawing at the given diameter.
  auto radii = [this](float diameter) {
    clear();
    show(0.5f, 0.5f, false, "", nullptr, diameter);
    std::vector<float> out;
    for (const auto& c : only<CircleShape>()) out.push_back(c.radius);
    return out;
  };
  const auto small = radii(20);  // R 8: body 9
  EXPECT_EQ(std::count(small.begin(), small.end(), 9.0f), 2) << "shadow and rim";
  EXPECT_EQ(small.size(), 4u) << "halo, shadow, rim, pointer dot: no inner ring";
  const auto large = radii(44);  // R 20: body 14.6
  // The fifth circle is the inner ring, present because a body of 14.6 is above the limit of 13
  // and one of 9 is not.
  EXPECT_EQ(large.size(), 5u);
}

// The output string is written only when the caption had to be shortened. The value "kept" shows
// that a caption that fits, or an empty one even at width 0, leaves the caller's string alone.
TEST_F(Knob, ShortenedCaptionReportsTheWholeText) {
  std::string full = "kept";
  show(0.5f, 0.5f, false, "Master output level", &full, 44, 30);
  EXPECT_EQ(full, "Master output level");
  full = "kept";
  show(0.5f, 0.5f, false, "Gain", &full, 44, 60);
  EXPECT_EQ(full, "kept");
  show(0.5f, 0.5f, false, "", &full, 44, 0);
  EXPECT_EQ(full, "kept");
}

TEST_F(Knob, LightHaloIsASurfaceMixNotBlack) {
  // The theme has to be replaced before show(), which reads it while painting.
  theme = gallery::gallery_theme(false);
  show(0.5f, 0.5f, false);
  const auto circles = only<CircleShape>();
  ASSERT_FALSE(circles.empty());
  // The halo is painted first, beneath the other circles, so it is index 0.
  EXPECT_EQ(circles[0].fill, mix_color(theme.surface, theme.border, 0.5f));
}

}  // namespace
}  // namespace corvina::kit
