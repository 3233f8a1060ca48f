// Which parts of the window a frame repaints: the damage between two frames'
// triangle lists, and the covering of the marked grid cells.
#include <gtest/gtest.h>

#include <vector>

#include "shell/frame_damage.hpp"

namespace corvina::kit {
namespace {

// A filled square as two triangles, inside a clip of the whole 640 × 320 drawable.
std::vector<KitGl_Triangle> square(float x, float y, float size, unsigned colour) {
  // Both triangles share the diagonal from the top left to the bottom right corner. The vector
  // value-initialises them, so members not set below start out alike in every square, and two
  // squares differ only by position and colour.
  std::vector<KitGl_Triangle> out(2);
  const float corners[2][3][2] = {{{x, y}, {x + size, y}, {x + size, y + size}},
                                  {{x, y}, {x + size, y + size}, {x, y + size}}};
  for (int t = 0; t < 2; ++t) {
    out[std::size_t(t)].clip = {0, 0, 640, 320};
    for (int k = 0; k < 3; ++k) {
      out[std::size_t(t)].xyuv[k][0] = corners[t][k][0];
      out[std::size_t(t)].xyuv[k][1] = corners[t][k][1];
      out[std::size_t(t)].colour[k] = colour;
    }
  }
  return out;
}

// Joins the parts in argument order, so the first one comes first in the frame's triangle list.
std::vector<KitGl_Triangle> scene(std::initializer_list<std::vector<KitGl_Triangle>> parts) {
  std::vector<KitGl_Triangle> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A scratch copy to hand to an update (which swaps it for the kept frame).
std::vector<KitGl_Triangle>& copy(const std::vector<KitGl_Triangle>& t) {
  // One buffer serves all calls, so a returned reference holds its triangles only until the next
  // call. Whatever an update swapped into it is overwritten by the assignment.
  static std::vector<KitGl_Triangle> scratch;
  scratch = t;
  return scratch;
}

// Rectangles are half-open: x1 and y1 lie just outside, so a 20 pixel square at 300 ends with
// pixel 319.
bool covers(const std::vector<KitGl_Rect>& parts, int x, int y) {
  for (const KitGl_Rect& r : parts)
    if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1) return true;
  return false;
}

long long area(const std::vector<KitGl_Rect>& parts) {
  long long a = 0;
  // Overlaps would be counted twice. The cast comes before the product so that it is computed in
  // long long.
  for (const KitGl_Rect& r : parts) a += (long long)(r.x1 - r.x0) * (r.y1 - r.y0);
  return a;
}

// Each case names pixels that must be repainted, pixels that must not, and a limit on the total
// area. The limit leaves room for rounding out to cells: a recoloured square of 20 × 20 may cost
// 48 × 48 pixels, far below the whole 640 × 320. A moved square must be repainted both where it
// was and where it is now.
TEST(FrameDamage, RepaintsWhatCameWentOrChangedAndNothingElse) {
  const auto back = square(0, 0, 640, 0xFF202020u);
  const auto a = square(40, 40, 20, 0xFF0000FFu), b = square(300, 200, 20, 0xFF00FF00u), c = square(560, 40, 20, 0xFFFF0000u);
  const auto before = scene({back, a, b, c});
  struct Case {
    const char* name;
    std::vector<KitGl_Triangle> after;
    std::vector<std::pair<int, int>> repainted, kept;  // pixels inside / outside the parts
    long long max_area;
  };
  const Case cases[] = {
      {"nothing changed", before, {}, {{50, 50}, {310, 210}}, 0},
      {"a colour", scene({back, a, square(300, 200, 20, 0xFF00FFFFu), c}), {{300, 200}, {319, 219}}, {{50, 50}, {570, 50}}, 48 * 48},
      {"one moved", scene({back, a, square(340, 200, 20, 0xFF00FF00u), c}), {{310, 210}, {350, 210}}, {{50, 50}, {570, 50}}, 96 * 48},
      {"one more in the middle", scene({back, a, square(100, 250, 10, 0xFFFFFFFFu), b, c}), {{105, 255}}, {{50, 50}, {310, 210}, {570, 50}}, 32 * 32},
      {"one gone", scene({back, a, c}), {{310, 210}}, {{50, 50}, {570, 50}}, 48 * 48},
      {"two far apart", scene({back, square(40, 40, 20, 0xFF0000AAu), b, square(560, 40, 20, 0xFFAA0000u)}), {{50, 50}, {570, 50}}, {{310, 210}, {300, 50}}, 2 * 48 * 48},
      {"the background", scene({square(0, 0, 640, 0xFF303030u), a, b, c}), {{0, 0}, {639, 319}, {310, 210}}, {}, 640 * 320},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new object for each case, so that the comparison is between this case's two frames only:
    // the first update stores the frame before, the second is measured against it.
    FrameDamage d;
    auto first = d.update(copy(before), 640, 320, false);
    ASSERT_EQ(first, (std::vector<KitGl_Rect>{{0, 0, 640, 320}}));  // nothing kept yet
    const auto parts = d.update(copy(k.after), 640, 320, false);
    EXPECT_LE(parts.size(), FrameDamage::kMaxParts);
    for (auto [x, y] : k.repainted) EXPECT_TRUE(covers(parts, x, y)) << x << "," << y;
    for (auto [x, y] : k.kept) EXPECT_FALSE(covers(parts, x, y)) << x << "," << y;
    EXPECT_LE(area(parts), k.max_area);
    for (std::size_t i = 0; i < parts.size(); ++i)
      for (std::size_t j = i + 1; j < parts.size(); ++j)
        EXPECT_FALSE(parts[i].x0 < parts[j].x1 && parts[j].x0 < parts[i].x1 && parts[i].y0 < parts[j].y1 &&
                     parts[j].y0 < parts[i].y1)
            << "parts overlap: the overlap would be drawn twice";
  }
}

TEST(FrameDamage, RepaintsAllOfANewSizeOrWhenToldAndClipsToTheDrawable) {
  const auto s = scene({square(0, 0, 640, 0xFF202020u), square(600, 300, 100, 0xFF0000FFu)});
  FrameDamage d;
  d.update(copy(s), 640, 320, false);
  // The triangles are the same as in the kept frame, so only the new height can cause the full
  // repaint.
  EXPECT_EQ(d.update(copy(s), 640, 300, false), (std::vector<KitGl_Rect>{{0, 0, 640, 300}}));
  // Size and triangles now both match the kept frame; the true flag alone asks for everything.
  EXPECT_EQ(d.update(copy(s), 640, 300, true), (std::vector<KitGl_Rect>{{0, 0, 640, 300}}));
  d.forget();
  // After forget() the update acts as on a first frame, although neither the size nor the
  // triangles changed.
  EXPECT_EQ(d.update(copy(s), 640, 300, false), (std::vector<KitGl_Rect>{{0, 0, 640, 300}}));
  // A square running off the drawable's corner: its part stays inside.
  const auto parts = d.update(copy(scene({square(0, 0, 640, 0xFF202020u), square(600, 280, 100, 0xFFFF0000u)})), 640, 300, false);
  // Without this, an empty result would pass the loop below unchecked. The square reaches to 700 ×
  // 380, well past the 640 × 300 drawable.
  ASSERT_FALSE(parts.empty());
  for (const KitGl_Rect& r : parts) {
    EXPECT_GE(r.x0, 0);
    EXPECT_GE(r.y0, 0);
    EXPECT_LE(r.x1, 640);
    EXPECT_LE(r.y1, 300);
  }
  // The last pixel of the drawable lies within the new square, so clipping must not cut it off.
  EXPECT_TRUE(covers(parts, 639, 299));
  // Nothing there at all.
  EXPECT_TRUE(d.update(copy({}), 0, 0, false).empty());
}

TEST(FrameDamage, CoversMarkedCellsWithFewDisjointRectangles) {
  struct Case {
    const char* name;
    std::vector<const char*> grid;  // '#' marked
    // The first is the limit handed to cover_cells, the second the exact count wanted. With nine
    // scattered cells and a limit of three, rectangles have to be joined.
    std::size_t max_parts, expected_parts;
  };
  const Case cases[] = {
      {"none", {"....", "...."}, 4, 0},
      {"one block", {".##.", ".##.", "...."}, 4, 1},
      {"an L in two", {"#...", "#...", "###."}, 4, 2},
      {"scattered, capped", {"#.#.#", ".....", "#.#.#", ".....", "#.#.#"}, 3, 3},
      {"joined into one", {"#..#", "....", "#..#"}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The width is taken from the first row, so all rows of a grid must be equally long.
    const int rows = int(c.grid.size()), cols = int(std::string_view(c.grid[0]).size());
    std::vector<unsigned char> marked;
    for (const char* row : c.grid)
      for (int x = 0; x < cols; ++x) marked.push_back(row[x] == '#');
    // Cells are 16 pixels wide, but the drawable is 5 short of the full grid: five columns make 80
    // pixels, the drawable 75, and the last column keeps only 11.
    const auto parts = cover_cells(marked, cols, rows, 16, cols * 16 - 5, rows * 16, c.max_parts);
    EXPECT_EQ(parts.size(), c.expected_parts);
    // Probes a pixel in the middle of each marked cell: column 4, row 2 is tested at (72, 40).
    // Unmarked cells are not checked, since joining may cover them too, as when one rectangle
    // spans four marked corners.
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x)
        if (marked[std::size_t(y * cols + x)]) {
          EXPECT_TRUE(covers(parts, std::min(x * 16 + 8, cols * 16 - 6), y * 16 + 8));
        }
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_LE(parts[i].x1, cols * 16 - 5);  // clamped to the drawable
      for (std::size_t j = i + 1; j < parts.size(); ++j)
        EXPECT_FALSE(parts[i].x0 < parts[j].x1 && parts[j].x0 < parts[i].x1 && parts[i].y0 < parts[j].y1 &&
                     parts[j].y0 < parts[i].y1);
    }
  }
}

}  // namespace
}  // namespace corvina::kit
