// Drawings of the file, status, business and social icons.
#include <cmath>

#include "icons/icon_draw.hpp"

namespace corvina::kit {

using namespace icon_draw;

namespace {

// Shared base of the file icons. Callers draw it first and put their mark on top, so marks have to
// fit the sheet, x 4.5 to 15.5 and y 2.8 to 17.2, with the upper right corner cut off.
void page(const IconCanvas& c) {
  outline(c, 1.3, {{4.5, 2.8}, {11.8, 2.8}, {15.5, 6.5}, {15.5, 17.2}, {4.5, 17.2}});
  // The fold starts and ends 0.2 units inside the ends of the cut, (11.8, 2.8) and (15.5, 6.5), so
  // it meets the outline without poking through it.
  polyline_r(c, 0.8, {{11.6, 3}, {11.6, 6.7}, {15.3, 6.7}});
}
void folder(const IconCanvas& c) {
  outline(c, 1.4, {{2.8, 4.2}, {8, 4.2}, {9.8, 6.2}, {17.2, 6.2}, {17.2, 16.2}, {2.8, 16.2}});
}
// The board is an open path that starts and ends on the clip's sides, x 7.2 and 12.8, so no line
// runs through the clip.
void clipboard(const IconCanvas& c) {
  rect_centred(c, 7.2, 2.8, 12.8, 5.4, 1);
  polyline(c, {{7.2, 4.2}, {4.4, 4.2}, {4.4, 17}, {15.6, 17}, {15.6, 4.2}, {12.8, 4.2}});
}
// Base of the circled status icons. Marks drawn over it have to stay within 7.2 units of (10, 10).
void ring(const IconCanvas& c) { circle(c, 10, 10, 7.2); }
// Mirrored about x = 10: a point at x on one side needs its partner at 20 - x.
void shield(const IconCanvas& c) {
  outline(c, 1.2, {{10, 2.8}, {16.2, 5}, {16.2, 10.2}, {14.4, 14.4}, {10, 17.2}, {5.6, 14.4}, {3.8, 10.2}, {3.8, 5}});
}
// The top edge at y 9.2 is where Lock and Unlock end the legs of their shackle. Moving it means
// moving those too.
void padlock_body(const IconCanvas& c) { rect(c, 4.5, 9.2, 15.5, 16.8, 2); }
// Angles grow clockwise on screen because y points down, so this is the lower half of a circle.
// Trimming 0.15 rad at each end starts it near y 14.87, just under the bell's base line at 14.5.
void clapper(const IconCanvas& c) { arc(c, 10, 14.6, 1.8, 0.15, kPi - 0.15f, 8); }

}  // namespace

// Builds one closed loop in grid units, starting at the tip (10.8, 2.5). The last three numbers of
// each call are the step count and the first and last step taken. The second and third curves
// start at step 1 so that the joint they share with the curve before is not repeated.
std::vector<Pos2> icon_flame_points() {
  std::vector<Pos2> g;
  add_cubic(g, {10.8f, 2.5f}, {15.4f, 5.8f}, {16.4f, 11.2f}, {14.4f, 14.8f}, 12, 0, 12);
  add_cubic(g, {14.4f, 14.8f}, {13, 17.2f}, {7, 17.2f}, {5.4f, 14.6f}, 10, 1, 10);
  // Stopping at step 7 of 8 leaves out (6.5, 7.2), so the edge jumps straight to the notch point
  // pushed next.
  add_cubic(g, {5.4f, 14.6f}, {4, 12.2f}, {4.5f, 9.2f}, {6.5f, 7.2f}, 8, 1, 7);
  g.push_back({7.7f, 9.6f});
  // Step 0 repeats the notch point. icon_round_corners leaves a point with a coincident neighbour
  // as it is, which keeps the notch sharp. Step 8 is left out because it is the tip, the loop's
  // first point.
  add_cubic(g, {7.7f, 9.6f}, {7.6f, 6.6f}, {8.9f, 4.2f}, {10.8f, 2.5f}, 8, 0, 7);
  return g;
}

// Returns true once a drawing is made. paint_icon tries the group painters in turn and stops at
// the first true, so false means the kind belongs to another group.
bool paint_file_icons(IconKind kind, const IconCanvas& c) {
  // The bounds are enum values, and 50 to 73 inclusive holds 24, one for each case below. Adding
  // or moving a kind in the enum shifts these numbers, and a kind outside them is turned away
  // before its case is reached.
  if (!in_range(kind, 50, 73)) return false;
  switch (kind) {
    case I::Folder: folder(c); return true;
    case I::FolderOpen:
      // The back panel stays open and stops at y 8.6, just above the flap's top edge at 8.8. The
      // flap is 12.6 units wide at top and bottom and shares the corner (2.6, 15.8).
      polyline_r(c, 1.3, {{2.6, 15.8}, {2.6, 4.4}, {7.6, 4.4}, {9.4, 6.2}, {15.8, 6.2}, {15.8, 8.6}});
      outline(c, 1.2, {{2.6, 15.8}, {5, 8.8}, {17.6, 8.8}, {15.2, 15.8}});
      return true;
    case I::FolderPlus:
      folder(c);
      seg(c, 10, 8.8, 10, 13.6);
      seg(c, 7.6, 11.2, 12.4, 11.2);
      return true;
    case I::File: page(c); return true;
    case I::FileText:
      page(c);
      seg(c, 7.2, 9.4, 12.8, 9.4);
      seg(c, 7.2, 12, 12.8, 12);
      seg(c, 7.2, 14.6, 10.8, 14.6);
      return true;
    case I::FilePlus:
      page(c);
      seg(c, 10, 9.2, 10, 14.4);
      seg(c, 7.4, 11.8, 12.6, 11.8);
      return true;
    case I::FileCode:
      page(c);
      polyline(c, {{8.8, 9.6}, {6.8, 11.8}, {8.8, 14}});
      polyline(c, {{11.2, 9.6}, {13.2, 11.8}, {11.2, 14}});
      return true;
    case I::FileAudio:
      page(c);
      polyline(c, {{9.8, 14}, {9.8, 9}, {12.5, 9.9}});
      // The note head reaches x 8.5 + 1.35 = 9.85, which just covers the stem at x 9.8.
      dot(c, 8.5, 14.1, 1.35);
      return true;
    case I::FileImage:
      page(c);
      dot(c, 8, 9.2, 1);
      polyline(c, {{6.4, 14.8}, {9.4, 11.6}, {11.4, 13.6}, {12.6, 12.4}, {14, 14.8}});
      return true;
    case I::FileArchive:
      page(c);
      // The teeth alternate between x 7.3 to 8.8 and x 8.2 to 9.7, two units apart in y. The pull
      // below spans both columns.
      seg(c, 7.3, 5.8, 8.8, 5.8);
      seg(c, 8.2, 7.8, 9.7, 7.8);
      seg(c, 7.3, 9.8, 8.8, 9.8);
      seg(c, 8.2, 11.8, 9.7, 11.8);
      rect_centred(c, 7.3, 13.5, 9.7, 15.4, 0.5);
      return true;
    case I::FileCheck:
      page(c);
      polyline(c, {{7.2, 11.8}, {9.2, 13.8}, {13, 9.8}});
      return true;
    case I::Download:
      seg(c, 10, 3, 10, 13);
      // The arrow tip lies 0.2 past the end of the shaft, so the shaft's round end does not stick
      // out beyond the point. Upload does the same at the top.
      polyline(c, {{6, 9.2}, {10, 13.2}, {14, 9.2}});
      polyline(c, {{3.2, 13.2}, {3.2, 16.8}, {16.8, 16.8}, {16.8, 13.2}});
      return true;
    case I::Upload:
      seg(c, 10, 13.2, 10, 3.2);
      polyline(c, {{6, 7}, {10, 3}, {14, 7}});
      polyline(c, {{3.2, 13.2}, {3.2, 16.8}, {16.8, 16.8}, {16.8, 13.2}});
      return true;
    case I::Import:
      // The left side is left open between y 6.6 and 14.4 to let the arrow in. The arrowhead spans
      // 7.8 to 13.2, 1.2 units clear of both ends of the gap.
      polyline_r(c, 1.3, {{6.6, 6.6}, {6.6, 2.8}, {12.6, 2.8}, {16.4, 6.6}, {16.4, 17.2}, {6.6, 17.2}, {6.6, 14.4}});
      polyline_r(c, 0.8, {{12.5, 3}, {12.5, 6.7}, {16.2, 6.7}});
      seg(c, 2.4, 10.5, 12, 10.5);
      polyline(c, {{9.2, 7.8}, {12, 10.5}, {9.2, 13.2}});
      return true;
    case I::Export:
      // Here the gap is on the right, from y 7 to 14.4, and the arrow at y 10.7 runs through its
      // middle.
      polyline_r(c, 1.3, {{13.4, 14.4}, {13.4, 17.2}, {3.6, 17.2}, {3.6, 2.8}, {10, 2.8}, {13.4, 6.2}, {13.4, 7}});
      polyline_r(c, 0.8, {{9.9, 3}, {9.9, 6.3}, {13.2, 6.3}});
      seg(c, 8, 10.7, 17.6, 10.7);
      polyline(c, {{14.8, 8}, {17.6, 10.7}, {14.8, 13.4}});
      return true;
    case I::Save:
      outline(c, 0.45, {{3.2, 3.2}, {14, 3.2}, {16.8, 6}, {16.8, 16.8}, {3.2, 16.8}});
      rect_centred(c, 6.2, 3.2, 12.8, 7.8, 0.5);
      rect_centred(c, 5.8, 11.8, 14.2, 16.8, 0.5);
      return true;
    case I::Archive:
      rect(c, 2.6, 3.6, 17.4, 7.2, 1.2);
      // The box has no top line of its own, as the lower edge of the lid at y 7.2 closes it.
      polyline(c, {{3.8, 7.2}, {3.8, 16.6}, {16.2, 16.6}, {16.2, 7.2}});
      seg(c, 8, 10.6, 12, 10.6);
      return true;
    case I::Inbox:
      outline(c, 0.45, {{4.8, 3.6}, {15.2, 3.6}, {17.2, 11.2}, {17.2, 16.4}, {2.8, 16.4}, {2.8, 11.2}});
      polyline(c, {{2.8, 11.4}, {7, 11.4}, {8.2, 13.4}, {11.8, 13.4}, {13, 11.4}, {17.2, 11.4}});
      return true;
    case I::Clipboard: clipboard(c); return true;
    case I::ClipboardCheck:
      clipboard(c);
      polyline(c, {{7.2, 11.2}, {9.2, 13.2}, {13.2, 9}});
      return true;
    case I::Paperclip: {
      // The wire is one path, and the jumps between the listed points and arcs become its straight
      // runs. The first arc ends near (14.47, 8.30) and the second starts near (7.40, 15.37), 7.07
      // apart in both x and y. That 45 degree run is tangent to both arcs, so changing a centre or
      // radius alone would put a kink in the wire.
      std::vector<Pos2> g{{5.3463f, 10.4889f}};
      add_arc(g, {12.7355f, 6.5645f}, 2.45f, -135.0f * kDeg, 45.0f * kDeg, 12, 0, 12);
      add_arc(g, {6.5307f, 14.5017f}, 1.225f, 45.0f * kDeg, 225.0f * kDeg, 10, 0, 10);
      g.push_back({12.1698f, 7.1302f});
      polyline_r(c, 0.2, g);
      return true;
    }
    case I::Link:
      // Each half is a half circle facing outwards, and its two straight lines start at the arc's
      // ends, y 10 - 3.4 and 10 + 3.4. The halves stop 1.6 units apart and the middle bar bridges
      // them.
      arc(c, 6.6, 10, 3.4, 90 * kDeg, 270 * kDeg, 10);
      seg(c, 6.6, 6.6, 9.2, 6.6);
      seg(c, 6.6, 13.4, 9.2, 13.4);
      arc(c, 13.4, 10, 3.4, -90 * kDeg, 90 * kDeg, 10);
      seg(c, 10.8, 6.6, 13.4, 6.6);
      seg(c, 10.8, 13.4, 13.4, 13.4);
      seg(c, 7.4, 10, 12.6, 10);
      return true;
    case I::Unlink:
      // The halves are smaller than in Link and stand 4.8 units apart, which leaves room for the
      // slash.
      arc(c, 6, 10, 3.2, 90 * kDeg, 270 * kDeg, 10);
      seg(c, 6, 6.8, 7.6, 6.8);
      seg(c, 6, 13.2, 7.6, 13.2);
      arc(c, 14, 10, 3.2, -90 * kDeg, 90 * kDeg, 10);
      seg(c, 12.4, 6.8, 14, 6.8);
      seg(c, 12.4, 13.2, 14, 13.2);
      seg(c, 4.2, 4.2, 15.8, 15.8);
      return true;
    case I::Bookmark: outline(c, 1, {{5.2, 3.2}, {14.8, 3.2}, {14.8, 16.8}, {10, 13.2}, {5.2, 16.8}}); return true;
    default: return false;
  }
}

// Same contract as paint_file_icons: true when drawn, false to let the next group try.
bool paint_status_icons(IconKind kind, const IconCanvas& c) {
  // 131 to 152 inclusive holds 22 values, matching the 22 cases.
  if (!in_range(kind, 131, 152)) return false;
  switch (kind) {
    case I::Check: polyline(c, {{4, 10.2}, {8, 14.2}, {16, 6}}); return true;
    case I::Info:
      ring(c);
      dot(c, 10, 6.6, 0.9);
      seg(c, 10, 9.4, 10, 14);
      return true;
    case I::AlertTriangle:
      outline(c, 1.45, {{10, 2.9}, {17.5, 16.3}, {2.5, 16.3}});
      seg(c, 10, 8.2, 10, 12.1);
      dot(c, 10, 14.3, 0.85);
      return true;
    case I::AlertCircle:
      ring(c);
      seg(c, 10, 6.2, 10, 11.2);
      dot(c, 10, 13.8, 0.9);
      return true;
    case I::Eye: {
      std::vector<Pos2> g;
      // Each lid leaves out step 16 because that point is step 0 of the other lid, so the closed
      // loop has 32 points and no repeats. At its middle the upper lid is at y 5.35, well clear of
      // the iris, whose top is at 7.65.
      add_cubic(g, {2.2f, 10}, {6, 3.8f}, {14, 3.8f}, {17.8f, 10}, 16, 0, 15);
      add_cubic(g, {17.8f, 10}, {14, 16.2f}, {6, 16.2f}, {2.2f, 10}, 16, 0, 15);
      outline(c, 0.45, g);
      circle(c, 10, 10, 2.35);
      return true;
    }
    case I::EyeOff:
      // The outline is drawn in two parts with gaps where the slash passes: between (5.3, 6.7) and
      // (8, 5.4), and between (14.7, 13.3) and (12, 14.6).
      cubic(c, {8, 5.4}, {11.6, 4.4}, {15.4, 6.2}, {17.6, 10}, 12);
      cubic(c, {17.6, 10}, {16.8, 11.4}, {15.8, 12.5}, {14.7, 13.3}, 8);
      cubic(c, {5.3, 6.7}, {4.2, 7.5}, {3.2, 8.6}, {2.4, 10}, 8);
      cubic(c, {2.4, 10}, {4.6, 13.8}, {8.4, 15.6}, {12, 14.6}, 12);
      // Only the iris below the slash is kept. The slash cuts the circle at 45 and 225 degrees,
      // and the arc stops 31.5 and 18 degrees short of those.
      arc(c, 10, 10, 2.35, 76.5 * kDeg, 207 * kDeg, 8);
      seg(c, 3.4, 3.4, 16.6, 16.6);
      return true;
    case I::Lock:
      padlock_body(c);
      arc(c, 10, 7, 3.3, kPi, 2 * kPi, 10);
      // The legs stand at 10 - 3.3 and 10 + 3.3, the ends of the arc, and run down to the body's
      // top edge.
      seg(c, 6.7, 7, 6.7, 9.2);
      seg(c, 13.3, 7, 13.3, 9.2);
      dot(c, 10, 13, 1);
      return true;
    case I::Unlock:
      padlock_body(c);
      // Ending 0.55 rad early and leaving out the right leg opens the shackle on the right.
      arc(c, 10, 6.8, 3.3, kPi, 2 * kPi - 0.55f, 10);
      seg(c, 6.7, 6.8, 6.7, 9.2);
      dot(c, 10, 13, 1);
      return true;
    case I::CheckCircle:
      ring(c);
      polyline(c, {{6.8, 10.2}, {9, 12.4}, {13.4, 7.8}});
      return true;
    case I::XCircle:
      ring(c);
      seg(c, 7.4, 7.4, 12.6, 12.6);
      seg(c, 12.6, 7.4, 7.4, 12.6);
      return true;
    case I::HelpCircle: {
      ring(c);
      std::vector<Pos2> g;
      add_cubic(g, {7.8f, 7.7f}, {7.9f, 5.2f}, {12.3f, 5.2f}, {12.2f, 7.8f}, 11, 0, 11);
      // Starting at step 1 skips the joint (12.2, 7.8), which the first curve already added. Both
      // curves form one path, so no round cap falls in the middle of the hook.
      add_cubic(g, {12.2f, 7.8f}, {12.1f, 9.5f}, {10, 9.6f}, {10, 11.4f}, 10, 1, 10);
      polyline_r(c, 0.15, g);
      dot(c, 10, 14, 0.92);
      return true;
    }
    case I::MinusCircle:
      ring(c);
      seg(c, 6.8, 10, 13.2, 10);
      return true;
    case I::PlusCircle:
      ring(c);
      seg(c, 10, 6.8, 10, 13.2);
      seg(c, 6.8, 10, 13.2, 10);
      return true;
    case I::Ban:
      ring(c);
      // The ends lie 5.1 units from the centre in x and y, about 7.21 in a straight line, which
      // puts them on the ring.
      seg(c, 4.9, 4.9, 15.1, 15.1);
      return true;
    case I::Shield: shield(c); return true;
    case I::ShieldCheck:
      shield(c);
      polyline(c, {{7.2, 10}, {9.2, 12}, {13, 8}});
      return true;
    case I::ShieldAlert:
      shield(c);
      seg(c, 10, 6.6, 10, 11);
      dot(c, 10, 13.4, 0.85);
      return true;
    case I::Key:
      circle(c, 6.4, 10, 3.2);
      // The shaft starts at 6.4 + 3.2 = 9.6, on the edge of the bow.
      seg(c, 9.6, 10, 16.8, 10);
      seg(c, 13.6, 10, 13.6, 13);
      seg(c, 16, 10, 16, 12.2);
      return true;
    case I::Fingerprint: {
      arc(c, 10, 10, 6.8, -144 * kDeg, -36 * kDeg, 14);
      // The leading point sits right below the arc's start at x 10 - 4.7 = 5.3, so the ridge
      // continues down as a straight line. The inner ridge does the same at x 10 - 2.5 = 7.5.
      std::vector<Pos2> mid{{5.3f, 14.2f}};
      add_arc(mid, {10, 10}, 4.7f, -kPi, 0.18f, 14, 0, 14);
      polyline_r(c, 0.15, mid);
      seg(c, 14.4, 12.4, 13.8, 15.4);
      std::vector<Pos2> inner{{7.5f, 15.8f}};
      add_arc(inner, {10, 10}, 2.5f, -kPi, 0.35f, 12, 0, 12);
      inner.push_back({11.9f, 14.2f});
      polyline_r(c, 0.15, inner);
      seg(c, 10, 9.8, 10, 16.6);
      return true;
    }
    case I::BadgeCheck: {
      std::vector<Pos2> g;
      // Sixteen points at 22.5 degree steps alternate between radius 7.2 and 5.8, giving eight
      // bumps: k = 0 is (17.2, 10), k = 1 about (15.36, 12.22). A step 16 would repeat k = 0, and
      // the outline closes by itself.
      for (int k = 0; k < 16; ++k) {
        const float a = float(k) * 22.5f * kDeg, r = k % 2 == 0 ? 7.2f : 5.8f;
        g.push_back({10 + r * std::cos(a), 10 + r * std::sin(a)});
      }
      outline(c, 0.45, g);
      polyline(c, {{7.2, 10.2}, {9.2, 12.2}, {13, 8}});
      return true;
    }
    case I::Loader: spokes(c, 4, 7.2); return true;
    case I::Hourglass:
      seg(c, 4.8, 3.2, 15.2, 3.2);
      seg(c, 4.8, 16.8, 15.2, 16.8);
      // Each side runs from one top corner to the opposite bottom corner. It passes (10, 10)
      // without changing direction, so corner rounding leaves the waist where the two lines cross
      // alone.
      polyline(c, {{5.8, 3.2}, {5.8, 6.6}, {10, 10}, {14.2, 13.4}, {14.2, 16.8}});
      polyline(c, {{14.2, 3.2}, {14.2, 6.6}, {10, 10}, {5.8, 13.4}, {5.8, 16.8}});
      return true;
    default: return false;
  }
}

bool paint_business_icons(IconKind kind, const IconCanvas& c) {
  // 177 to 194 inclusive holds 18 values, matching the 18 cases.
  if (!in_range(kind, 177, 194)) return false;
  switch (kind) {
    case I::Activity: polyline(c, {{2.5, 10}, {6, 10}, {8.2, 4.2}, {11.8, 15.8}, {14, 10}, {17.5, 10}}); return true;
    case I::TrendingUp:
      polyline(c, {{2.8, 14.4}, {7.8, 9.4}, {11.2, 12.6}, {17, 6.2}});
      polyline(c, {{12.6, 6.2}, {17, 6.2}, {17, 10.6}});
      return true;
    case I::TrendingDown:
      // TrendingUp turned upside down: each y is 20 minus the one there, such as 14.4 to 5.6.
      polyline(c, {{2.8, 5.6}, {7.8, 10.6}, {11.2, 7.4}, {17, 13.8}});
      polyline(c, {{12.6, 13.8}, {17, 13.8}, {17, 9.4}});
      return true;
    case I::BarChart:
      polyline(c, {{3.2, 3.4}, {3.2, 16.6}, {16.8, 16.6}});
      // The last argument widens the stroke into a bar. Its round end adds 0.975 units, so the
      // foot reaches about y 14.98 and stays clear of the axis at 16.6.
      seg(c, 7, 14, 7, 10.2, 1.95);
      seg(c, 10.8, 14, 10.8, 5.4, 1.95);
      seg(c, 14.6, 14, 14.6, 8, 1.95);
      return true;
    case I::LineChart:
      polyline(c, {{3.4, 3.4}, {3.4, 16.6}, {16.8, 16.6}});
      polyline(c, {{5.8, 13.2}, {9, 8.8}, {12, 11.2}, {16, 5.4}});
      return true;
    case I::PieChart: {
      std::vector<Pos2> big{{8.8f, 5.4f}, {8.8f, 11.2f}};
      // The arc runs clockwise from the right to the top and ends at (8.8, 5.4), the list's first
      // point, leaving the upper right quarter open for the slice.
      add_arc(big, {8.8f, 11.2f}, 5.8f, 0, 270 * kDeg, 16, 0, 16);
      outline(c, 0.35, big);
      // The slice's centre is moved 2.8 units right and 2.8 up from the pie's. Only the centre and
      // the arc are listed, since closing the outline draws both straight sides.
      std::vector<Pos2> slice{{11.6f, 8.4f}};
      add_arc(slice, {11.6f, 8.4f}, 5.6f, -90 * kDeg, 0, 8, 0, 8);
      outline(c, 0.35, slice);
      return true;
    }
    case I::Gauge:
      arc(c, 10, 13.2, 6.8, 180 * kDeg, 360 * kDeg, 16);
      dot(c, 10, 13.2, 1.3);
      // The needle is about 6.53 units long, a little under the dial's radius of 6.8, so it does
      // not cross the arc.
      seg(c, 10, 13.2, 14.2, 8.2);
      seg(c, 4.8, 13.2, 6, 13.2);
      seg(c, 10, 6.4, 10, 7.6);
      seg(c, 14, 13.2, 15.2, 13.2);
      return true;
    case I::Percent:
      seg(c, 15.4, 4.6, 4.6, 15.4);
      circle(c, 6.2, 6.2, 2);
      circle(c, 13.8, 13.8, 2);
      return true;
    case I::DollarSign:
      seg(c, 10, 2.6, 10, 17.4);
      seg(c, 13.2, 4.9, 9.4, 4.9);
      // The upper bowl covers y 4.9 to 9.9 and the lower one 9.9 to 15.1. They meet at 9.9, where
      // the short line joins them, so a new radius on one means moving the other.
      arc(c, 9.4, 7.4, 2.5, 90 * kDeg, 270 * kDeg, 10);
      seg(c, 9.4, 9.9, 10.6, 9.9);
      arc(c, 10.6, 12.5, 2.6, -90 * kDeg, 90 * kDeg, 10);
      seg(c, 6.6, 15.1, 10.6, 15.1);
      return true;
    case I::Coins:
      ellipse(c, 7.4, 11, 4.4, 1.85, 18);
      seg(c, 3, 11, 3, 15.6);
      seg(c, 11.8, 11, 11.8, 15.6);
      earc(c, 7.4, 13.3, 4.4, 1.85, 0, 180 * kDeg, 12);
      earc(c, 7.4, 15.6, 4.4, 1.85, 0, 180 * kDeg, 12);
      ellipse(c, 12.6, 5, 4.4, 1.85, 18);
      seg(c, 8.2, 5, 8.2, 8.2);
      seg(c, 17, 5, 17, 11.8);
      // The right stack stands behind the left one, so its rims are cut short instead of painted
      // over. This one stops near (10.24, 8.86), just above the front stack's top at y 9.15. The
      // next two stop near x 14.47, to the right of its side at 11.8.
      earc(c, 12.6, 7.3, 4.4, 1.85, 0, 122.4 * kDeg, 10);
      earc(c, 12.6, 9.6, 4.4, 1.85, 0, 64.8 * kDeg, 8);
      earc(c, 12.6, 11.8, 4.4, 1.85, 0, 64.8 * kDeg, 8);
      return true;
    case I::CreditCard:
      rect(c, 2.4, 4.4, 17.6, 15.6, 2);
      seg(c, 2.4, 8.2, 17.6, 8.2);
      seg(c, 5.2, 12.4, 9, 12.4);
      seg(c, 12.8, 12.4, 14.8, 12.4);
      return true;
    case I::Receipt:
      outline(c, 0.45, {{4.4, 3}, {15.6, 3}, {15.6, 16.8}, {13.8, 15.2}, {11.9, 16.8}, {10, 15.2}, {8.1, 16.8},
                        {6.2, 15.2}, {4.4, 16.8}});
      seg(c, 7, 6.8, 13, 6.8);
      seg(c, 7, 9.8, 13, 9.8);
      seg(c, 7, 12.6, 10.6, 12.6);
      return true;
    case I::Wallet:
      rect(c, 2.8, 5.4, 17, 16.2, 2);
      polyline(c, {{4.2, 5.4}, {14.4, 3.2}, {15.2, 5.4}});
      rect_centred(c, 12.4, 9.4, 17, 12.4, 1);
      dot(c, 14.2, 10.9, 0.75);
      return true;
    case I::Calculator:
      rect(c, 4.2, 2.8, 15.8, 17.2, 2);
      rect_centred(c, 6.4, 5, 13.6, 8, 0.6);
      for (float x : {7.2f, 10.0f, 12.8f}) {
        dot(c, x, 10.8, 0.85);
        dot(c, x, 14, 0.85);
      }
      return true;
    case I::Scale:
      seg(c, 10, 3.2, 10, 16.8);
      seg(c, 6.4, 16.8, 13.6, 16.8);
      seg(c, 4.2, 6, 15.8, 6);
      outline(c, 0.45, {{2.6, 11.4}, {5, 6}, {7.4, 11.4}});
      // The bowl is the lower half of a circle, with its ends at 5 - 2.4 = 2.6 and 5 + 2.4 = 7.4,
      // the base corners of the triangle above it.
      arc(c, 5, 11.4, 2.4, 0, 180 * kDeg, 8);
      outline(c, 0.45, {{12.6, 11.4}, {15, 6}, {17.4, 11.4}});
      arc(c, 15, 11.4, 2.4, 0, 180 * kDeg, 8);
      return true;
    case I::Briefcase:
      rect(c, 2.6, 6.4, 17.4, 16.4, 2);
      polyline(c, {{7.2, 6.4}, {7.2, 3.8}, {12.8, 3.8}, {12.8, 6.4}});
      seg(c, 2.6, 10.8, 17.4, 10.8);
      dot(c, 10, 10.8, 1);
      return true;
    case I::Package:
      outline(c, 0.45, {{10, 2.6}, {16.4, 6.2}, {16.4, 13.8}, {10, 17.4}, {3.6, 13.8}, {3.6, 6.2}});
      polyline(c, {{3.6, 6.2}, {10, 9.8}, {16.4, 6.2}});
      seg(c, 10, 9.8, 10, 17.4);
      // The tape runs between the midpoints of two parallel lid edges: (6.8, 4.4) on the back left
      // edge and (13.2, 8) on the front right one.
      seg(c, 6.8, 4.4, 13.2, 8);
      return true;
    case I::ShoppingBag:
      outline(c, 0.45, {{4.4, 6.6}, {15.6, 6.6}, {16.4, 16.8}, {3.6, 16.8}});
      arc(c, 10, 6.6, 2.8, 180 * kDeg, 360 * kDeg, 10);
      return true;
    default: return false;
  }
}

// Last in paint_icon's chain, so it has no result to report. A kind that no painter takes draws
// nothing.
void paint_social_icons(IconKind kind, const IconCanvas& c) {
  // 213 to 229 inclusive holds 17 values, matching the 17 cases.
  if (!in_range(kind, 213, 229)) return;
  switch (kind) {
    case I::Bell:
      arc(c, 10, 8.5, 4.5, 180 * kDeg, 360 * kDeg, 12);
      polyline(c, {{5.5, 8.5}, {5.5, 12.5}, {3.8, 14.5}, {16.2, 14.5}, {14.5, 12.5}, {14.5, 8.5}});
      clapper(c);
      break;
    case I::BellOff:
      // The dome starts near (7.13, 5.03), to the right of the slash. The left side only begins at
      // y 8.8 and the base stops at x 12.6, so the bell's body leaves gaps where the slash passes.
      arc(c, 10, 8.5, 4.5, -129.6 * kDeg, 0, 10);
      seg(c, 14.5, 8.5, 14.5, 11.5);
      polyline(c, {{5.5, 8.8}, {5.5, 12.5}, {3.8, 14.5}, {12.6, 14.5}});
      clapper(c);
      seg(c, 3.4, 3.4, 16.6, 16.6);
      break;
    case I::Tag:
      outline(c, 0.45, {{3.5, 9.8}, {3.5, 3.5}, {9.8, 3.5}, {16.8, 10.5}, {10.5, 16.8}});
      dot(c, 6.8, 6.8, 1);
      break;
    case I::Hash:
      seg(c, 7.6, 3.4, 6, 16.6);
      seg(c, 13.6, 3.4, 12, 16.6);
      seg(c, 3.6, 7.6, 16.6, 7.6);
      seg(c, 3.2, 12.4, 16.2, 12.4);
      break;
    case I::Sparkles:
      outline(c, 0.45, {{9.2, 3}, {10.6, 7.6}, {15.2, 9}, {10.6, 10.4}, {9.2, 15}, {7.8, 10.4}, {3.2, 9}, {7.8, 7.6}});
      seg(c, 15.2, 13.2, 15.2, 17.2);
      seg(c, 13.2, 15.2, 17.2, 15.2);
      break;
    case I::Star:
      // Mirrored by hand about x = 10, so a point moved on one side needs the same change at 20 -
      // x on the other.
      outline(c, 0.55, {{10, 2.7}, {12.2, 7.4}, {17.3, 8.1}, {13.6, 11.6}, {14.5, 16.7}, {10, 14.2}, {5.5, 16.7},
                        {6.4, 11.6}, {2.7, 8.1}, {7.8, 7.4}});
      break;
    case I::Heart:
      // Each half is two strokes from the notch (10, 6.3) down to the tip (10, 16.3). The right
      // half is the left one with each x replaced by 20 - x.
      cubic(c, {10, 6.3}, {7.6, 2.8}, {2.4, 4.4}, {3.4, 9.2}, 14);
      cubic(c, {3.4, 9.2}, {4.2, 12.6}, {8.2, 14.8}, {10, 16.3}, 12);
      cubic(c, {10, 6.3}, {12.4, 2.8}, {17.6, 4.4}, {16.6, 9.2}, 14);
      cubic(c, {16.6, 9.2}, {15.8, 12.6}, {11.8, 14.8}, {10, 16.3}, 12);
      break;
    case I::User:
      circle(c, 10, 6.4, 3.2);
      arc(c, 10, 16.8, 6.2, 180 * kDeg, 360 * kDeg, 14);
      break;
    case I::Users:
      circle(c, 7.4, 6.6, 2.8);
      arc(c, 7.4, 16.6, 5, 180 * kDeg, 360 * kDeg, 12);
      // The second person's head and shoulders are left open on the side facing the first, so the
      // two figures do not run together.
      arc(c, 13.5, 6.6, 2.5, -122.4 * kDeg, 122.4 * kDeg, 12);
      arc(c, 13.5, 16.6, 4.4, -108 * kDeg, 0, 8);
      break;
    case I::UserPlus:
      circle(c, 7.8, 6.6, 3);
      arc(c, 7.8, 16.6, 5.2, 180 * kDeg, 360 * kDeg, 12);
      seg(c, 15, 7.6, 15, 12.4);
      seg(c, 12.6, 10, 17.4, 10);
      break;
    case I::Mail:
      rect(c, 2.4, 4.4, 17.6, 15.6, 1.8);
      polyline(c, {{3, 5.2}, {10, 10.8}, {17, 5.2}});
      break;
    case I::Send:
      outline(c, 0.9, {{16.8, 3.2}, {12, 16.8}, {9.2, 10.8}, {3.2, 8}});
      // The crease ends 0.4 units short of the corner at (16.8, 3.2) in x and y, because rounding
      // pulls the drawn tip inwards.
      seg(c, 9.2, 10.8, 16.4, 3.6);
      break;
    case I::MessageSquare:
      outline(c, 1.2, {{3, 3.6}, {17, 3.6}, {17, 13.4}, {8.2, 13.4}, {3.2, 16.8}});
      break;
    case I::Flag:
      seg(c, 4.2, 3, 4.2, 17.2);
      cubic(c, {4.2, 3.8}, {8.2, 2.6}, {12, 5.2}, {16.2, 3.8}, 14);
      // The lower edge is the upper one moved down 7.6 units, so the cloth keeps its height along
      // the wave.
      cubic(c, {4.2, 11.4}, {8.2, 10.2}, {12, 12.8}, {16.2, 11.4}, 14);
      seg(c, 16.2, 3.8, 16.2, 11.4);
      break;
    case I::Award:
      circle(c, 10, 7.8, 4.6);
      polyline_r(c, 0.6, {{7.6, 11.8}, {6.4, 17}, {10, 15}, {13.6, 17}, {12.4, 11.8}});
      break;
    case I::Flame:
      outline(c, 0.45, icon_flame_points());
      outline(c, 0.75, {{10.2, 10.6}, {12.1, 13.3}, {11.2, 14.9}, {9.2, 14.9}, {8.3, 13.3}});
      break;
    case I::Lightbulb: {
      std::vector<Pos2> g{{7.6f, 13.4f}, {7.3f, 11.8f}};
      // 401.4 is 41.4 degrees plus a full turn. Writing it that way makes the angle rise steadily
      // through the top of the bulb, 262.8 degrees in all. With 41.4 the arc would run the short
      // way, along the bottom.
      add_arc(g, {10, 8.1f}, 4.7f, 138.6f * kDeg, 401.4f * kDeg, 15, 0, 15);
      g.push_back({12.7f, 11.8f});
      g.push_back({12.4f, 13.4f});
      outline(c, 0.5, g);
      seg(c, 8, 15.3, 12, 15.3);
      seg(c, 8.8, 17, 11.2, 17);
      break;
    }
    default: break;
  }
}

}  // namespace corvina::kit
