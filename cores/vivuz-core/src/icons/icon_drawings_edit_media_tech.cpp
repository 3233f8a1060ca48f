// Drawings of the editing, media and developer icons.
#include <cmath>

#include "icons/icon_draw.hpp"

namespace corvina::kit {

using namespace icon_draw;

namespace {

// Draws the wide box shared by the split, merge and sidebar icons. Coordinates here, as in the
// painters below, sit on a grid about 20 units square with y growing downwards, so this box is
// centred on (10, 10): 2.4 + 17.6 and 4.2 + 15.8 both make 20. Moving an edge means moving the
// dividers that end on it, such as those running from y 4.2 to 15.8.
void frame(const IconCanvas& c) { rect(c, 2.4, 4.2, 17.6, 15.8, 1.4); }
// Closed speaker body for the loud and muted icons. Its right edge is at x 11, and those callers
// place waves or a cross beyond it. VolumeLow has its own shifted copy of these points, so a
// change of shape has to be made there too.
void speaker_cone(const IconCanvas& c) {
  outline(c, 0.45, {{3.5, 8}, {6.8, 8}, {11, 4.5}, {11, 15.5}, {6.8, 12}, {3.5, 12}});
}
// Three arcs around one dot, with radii growing by 3.2. With y pointing down, negative angles lie
// above the centre. The two limits add up to -pi, which makes the fan symmetrical about straight
// up, and the last argument rises with the radius to keep the larger arcs smooth.
void wifi(const IconCanvas& c) {
  dot(c, 10, 15.2, 1.15);
  arc(c, 10, 15.2, 3.8, -2.38761, -0.753982, 10);
  arc(c, 10, 15.2, 7, -2.38761, -0.753982, 12);
  arc(c, 10, 15.2, 10.2, -2.38761, -0.753982, 14);
}
// Draws the two left rings, their trunk and a third ring at a position chosen by the caller. The
// trunk touches the ring edges without entering them: 5.2 + 1.8 = 7 and 14.8 - 1.8 = 13. The
// caller adds the curve that reaches the third ring, so its end point must follow x3, y3 and the
// 1.8 radius.
void git_rings(const IconCanvas& c, float x3, float y3) {
  circle(c, 6, 5.2, 1.8);
  circle(c, 6, 14.8, 1.8);
  circle(c, x3, y3, 1.8);
  seg(c, 6, 7, 6, 13);
}

}  // namespace

// Builds the palette outline as four arcs, each starting where the previous one ends or leaving a
// straight edge to it. The big arc runs from (10, 17.2) to (17.2, 10), and the small ones turn
// inwards to form the notch at the lower right. The points are meant to be closed by the consumer,
// since the first point is not repeated at the end.
std::vector<Pos2> icon_palette_points() {
  std::vector<Pos2> g;
  add_arc(g, {10, 10}, 7.2f, kPi / 2, kPi / 2 + 1.5f * kPi, 20, 0, 20);
  // Starts at index 1 because index 0 would be (17.2, 10), which the big arc has already added.
  add_arc(g, {15, 10}, 2.2f, 0, kPi / 2, 7, 1, 7);
  // Sweeps backwards, from (13.4, 12.2) to (11.8, 13.8), so this corner curves inwards while the
  // others bulge out.
  add_arc(g, {13.4f, 13.8f}, 1.6f, -kPi / 2, -kPi, 7, 0, 7);
  // Stops at index 6 of 7 because index 7 would be (10, 17.2), the very first point, and closing
  // the outline would then produce a zero-length edge.
  add_arc(g, {10, 15.4f}, 1.8f, 0, kPi / 2, 7, 0, 6);
  return g;
}

// Paints one editing icon and returns true, or returns false without drawing when the kind is not
// handled here. The media and tech painters follow the same contract, so a caller can tell from
// the result whether the icon was painted.
bool paint_edit_icons(IconKind kind, const IconCanvas& c) {
  // The limits are numeric enumerator values, and 74 to 99 inclusive matches the 26 cases below.
  // If the enum is reordered or extended in the middle, these limits must move as well, or valid
  // kinds are turned away before the switch sees them.
  if (!in_range(kind, 74, 99)) return false;
  switch (kind) {
    case I::Plus:
      seg(c, 10, 4, 10, 16);
      seg(c, 4, 10, 16, 10);
      return true;
    case I::Minus: seg(c, 4, 10, 16, 10); return true;
    case I::Close:
      seg(c, 5, 5, 15, 15);
      seg(c, 15, 5, 5, 15);
      return true;
    // The shaft ends at (12, 8), exactly where the half circle around (12, 12) begins. The arc
    // bulges right and comes out at (12, 16), where the short tail meets it.
    case I::Undo:
      polyline(c, {{7, 4.2}, {3.2, 8}, {7, 11.8}});
      seg(c, 3.2, 8, 12, 8);
      arc(c, 12, 12, 4, -kPi / 2, kPi / 2, 10);
      seg(c, 8.5, 16, 12, 16);
      return true;
    case I::Redo:
      polyline(c, {{13, 4.2}, {16.8, 8}, {13, 11.8}});
      seg(c, 16.8, 8, 8, 8);
      // Ends at -1.5 pi rather than pi / 2. Both name the same point, (8, 16), but this sweep
      // passes through -pi and so bulges left, mirroring Undo.
      arc(c, 8, 12, 4, -kPi / 2, -1.5f * kPi, 10);
      seg(c, 8, 16, 11.5, 16);
      return true;
    case I::Duplicate:
      rect(c, 7, 7, 16.6, 16.8, 2);
      // The rear sheet is an open line that stops on the top and left edges of the front sheet, so
      // it appears to be covered by it.
      polyline(c, {{13, 7}, {13, 3.4}, {3.4, 3.4}, {3.4, 13}, {7, 13}});
      return true;
    case I::DuplicatePlus:
      rect(c, 6.8, 6.8, 16.8, 16.8, 2);
      polyline(c, {{12.8, 6.8}, {12.8, 3.2}, {3.2, 3.2}, {3.2, 12.8}, {6.8, 12.8}});
      seg(c, 11.8, 9.6, 11.8, 14);
      seg(c, 9.6, 11.8, 14, 11.8);
      return true;
    case I::Trash:
      seg(c, 3.5, 5.5, 16.5, 5.5);
      polyline(c, {{7.5, 5.5}, {7.5, 3.4}, {12.5, 3.4}, {12.5, 5.5}});
      polyline(c, {{5.2, 5.5}, {6, 16.8}, {14, 16.8}, {14.8, 5.5}});
      seg(c, 8.5, 8.5, 8.8, 14);
      seg(c, 11.5, 8.5, 11.2, 14);
      return true;
    case I::Pencil:
      outline(c, 0.45, {{12.8, 3.4}, {16.6, 7.2}, {7.2, 16.6}, {3.4, 16.6}, {3.4, 12.8}});
      // Both ends lie on the long sides of the pencil: x + y is 16.2 on one side and 23.8 on the
      // other, which these points satisfy.
      seg(c, 10.8, 5.4, 14.6, 9.2);
      return true;
    // The blades start on the rims of the finger rings, about 2.2 from each centre, and cross at y
    // 10.
    case I::Cut:
      circle(c, 5.6, 5.8, 2.2);
      circle(c, 5.6, 14.2, 2.2);
      seg(c, 7.3, 7.2, 16.4, 14.6);
      seg(c, 7.3, 12.8, 16.4, 5.4);
      return true;
    case I::Eraser:
      outline(c, 0.45, {{11.6, 3.4}, {16.8, 8.6}, {9.8, 15.6}, {5.4, 15.6}, {3, 13.2}});
      seg(c, 7.4, 7.6, 12.6, 12.8);
      seg(c, 9.8, 15.6, 16.8, 15.6);
      return true;
    case I::Wand:
      seg(c, 3.4, 16.6, 13.6, 6.4);
      seg(c, 11.4, 8.6, 12.8, 10);
      seg(c, 15, 3, 15, 6.2);
      seg(c, 13.4, 4.6, 16.6, 4.6);
      seg(c, 7.8, 3.4, 7.8, 5.8);
      seg(c, 6.6, 4.6, 9, 4.6);
      seg(c, 15.4, 10.6, 15.4, 13);
      seg(c, 14.2, 11.8, 16.6, 11.8);
      return true;
    case I::Dice:
      rect(c, 3.2, 3.2, 16.8, 16.8, 2.5);
      dot(c, 6.6, 6.6, 1.05);
      dot(c, 13.4, 6.6, 1.05);
      dot(c, 10, 10, 1.05);
      dot(c, 6.6, 13.4, 1.05);
      dot(c, 13.4, 13.4, 1.05);
      return true;
    // The divider is three dashes of 3.2 with gaps of 2.6, and it extends 1.6 beyond the frame at
    // both ends.
    case I::SplitView:
      frame(c);
      seg(c, 10, 2.6, 10, 5.8);
      seg(c, 10, 8.4, 10, 11.6);
      seg(c, 10, 14.2, 10, 17.4);
      return true;
    case I::MergeColumns:
      frame(c);
      seg(c, 10, 4.2, 10, 15.8);
      polyline(c, {{5.4, 7.6}, {7.8, 10}, {5.4, 12.4}});
      polyline(c, {{14.6, 7.6}, {12.2, 10}, {14.6, 12.4}});
      return true;
    case I::SidebarPlus:
      frame(c);
      seg(c, 5.6, 4.2, 5.6, 15.8);
      seg(c, 11.6, 7.2, 11.6, 12.8);
      seg(c, 8.8, 10, 14.4, 10);
      return true;
    case I::SidebarMinus:
      frame(c);
      seg(c, 5.6, 4.2, 5.6, 15.8);
      seg(c, 8.8, 10, 14.4, 10);
      return true;
    case I::Filter:
      outline(c, 0.45, {{3, 4}, {17, 4}, {11.6, 10.2}, {11.6, 16.2}, {8.4, 14.6}, {8.4, 10.2}});
      return true;
    case I::ArrowUpDown:
      seg(c, 6.5, 4, 6.5, 16);
      polyline(c, {{3.8, 6.8}, {6.5, 4}, {9.2, 6.8}});
      seg(c, 13.5, 4, 13.5, 16);
      polyline(c, {{10.8, 13.2}, {13.5, 16}, {16.2, 13.2}});
      return true;
    case I::Refresh:
      // Leaves a gap of about 65 degrees on the right. The arc ends near (15.2, 6.3), beside the
      // corner of the arrowhead drawn next, so the angle and the arrowhead must be changed
      // together.
      arc(c, 10, 10, 6.4, 0.52, 5.66, 20);
      polyline(c, {{15.3, 2.7}, {15.3, 6.4}, {11.6, 6.4}});
      return true;
    case I::AlignLeft:
      seg(c, 3.4, 4.6, 16.6, 4.6);
      seg(c, 3.4, 8.2, 12.4, 8.2);
      seg(c, 3.4, 11.8, 16.6, 11.8);
      seg(c, 3.4, 15.4, 11.2, 15.4);
      return true;
    case I::AlignCenter:
      seg(c, 3.4, 4.6, 16.6, 4.6);
      seg(c, 5.6, 8.2, 14.4, 8.2);
      seg(c, 3.4, 11.8, 16.6, 11.8);
      seg(c, 6.2, 15.4, 13.8, 15.4);
      return true;
    case I::AlignRight:
      seg(c, 3.4, 4.6, 16.6, 4.6);
      seg(c, 7.6, 8.2, 16.6, 8.2);
      seg(c, 3.4, 11.8, 16.6, 11.8);
      seg(c, 8.8, 15.4, 16.6, 15.4);
      return true;
    case I::Text:
      polyline(c, {{4.2, 6.4}, {4.2, 4}, {15.8, 4}, {15.8, 6.4}});
      seg(c, 10, 4, 10, 16.2);
      seg(c, 7.2, 16.2, 12.8, 16.2);
      return true;
    case I::Palette:
      outline(c, 0.15, icon_palette_points());
      dot(c, 6.4, 10.6, 1.05);
      dot(c, 7.4, 6.8, 1.05);
      dot(c, 11.2, 5.8, 1.05);
      dot(c, 14, 8.2, 1.05);
      return true;
    case I::Droplet: {
      // The tip comes first, and the 240 degree arc then runs from the right shoulder (14.16, 9.8)
      // through the bottom to the left one (5.84, 9.8). The tip is 9.6 above the centre, twice the
      // radius of 4.8, so tangents from it touch the circle exactly at -30 and 210 degrees and the
      // sides join without a kink.
      std::vector<Pos2> g{{10, 2.6f}};
      add_arc(g, {10, 12.2f}, 4.8f, -kPi / 6, -kPi / 6 + 4 * kPi / 3, 16, 0, 16);
      outline(c, 0.45, g);
      return true;
    }
    default: return false;
  }
}

// Paints one playback, audio or capture icon, with the same return contract as the editing
// painter.
bool paint_media_icons(IconKind kind, const IconCanvas& c) {
  // 100 to 130 inclusive covers the 31 cases below and has to stay in step with the enum values.
  if (!in_range(kind, 100, 130)) return false;
  switch (kind) {
    // Each track is split in two so that no line shows inside its knob. The gap is 4 units and the
    // knob 3.8, leaving 0.1 on both sides: the first track stops at 5 and resumes at 9 around a
    // knob from 5.1 to 8.9. Moving a knob means moving both track ends.
    case I::SlidersVertical:
      seg(c, 5, 3, 5, 5);
      seg(c, 5, 9, 5, 17);
      rect_centred(c, 3.1, 5.1, 6.9, 8.9, 0.9);
      seg(c, 10, 3, 10, 11);
      seg(c, 10, 15, 10, 17);
      rect_centred(c, 8.1, 11.1, 11.9, 14.9, 0.9);
      seg(c, 15, 3, 15, 4.2);
      seg(c, 15, 8.2, 15, 17);
      rect_centred(c, 13.1, 4.3, 16.9, 8.1, 0.9);
      return true;
    case I::SlidersHorizontal:
      seg(c, 3, 5.2, 5.4, 5.2);
      seg(c, 9.4, 5.2, 17, 5.2);
      rect_centred(c, 5.5, 3.3, 9.3, 7.1, 0.9);
      seg(c, 3, 10, 11.2, 10);
      seg(c, 15.2, 10, 17, 10);
      rect_centred(c, 11.3, 8.1, 15.1, 11.9, 0.9);
      seg(c, 3, 14.8, 4.4, 14.8);
      seg(c, 8.4, 14.8, 17, 14.8);
      rect_centred(c, 4.5, 12.9, 8.3, 16.7, 0.9);
      return true;
    case I::Waveform:
      seg(c, 3, 7.8, 3, 12.2);
      seg(c, 6.5, 4.8, 6.5, 15.2);
      seg(c, 10, 2.4, 10, 17.6);
      seg(c, 13.5, 5.8, 13.5, 14.2);
      seg(c, 17, 7.8, 17, 12.2);
      return true;
    case I::Bars:
      seg(c, 4, 16.4, 4, 10.6, 1.75);
      seg(c, 7, 16.4, 7, 5.8, 1.75);
      seg(c, 10, 16.4, 10, 8.2, 1.75);
      seg(c, 13, 16.4, 13, 3.8, 1.75);
      seg(c, 16, 16.4, 16, 7.2, 1.75);
      return true;
    case I::Play: triangle(c, 1.15, {6, 3.9}, {16.2, 10}, {6, 16.1}); return true;
    case I::Pause:
      filled_rect(c, 5.5, 4.5, 8.5, 15.5, 1.2);
      filled_rect(c, 11.5, 4.5, 14.5, 15.5, 1.2);
      return true;
    case I::Stop: filled_rect(c, 5, 5, 15, 15, 2.2); return true;
    case I::Record:
      dot(c, 10, 10, 4.6);
      circle(c, 10, 10, 7.2);
      return true;
    case I::SkipBack:
      seg(c, 4.6, 4.6, 4.6, 15.4, 1.6);
      outline(c, 0.85, {{15.4, 4.8}, {7.6, 10}, {15.4, 15.2}});
      return true;
    case I::SkipForward:
      outline(c, 0.85, {{4.6, 4.8}, {12.4, 10}, {4.6, 15.2}});
      seg(c, 15.4, 4.6, 15.4, 15.4, 1.6);
      return true;
    // The two triangles overlap by 0.4, between x 9.8 and 10.2. FastForward is the same drawing
    // with every x replaced by 20 - x.
    case I::Rewind:
      outline(c, 0.8, {{10.2, 5.2}, {3.4, 10}, {10.2, 14.8}});
      outline(c, 0.8, {{16.6, 5.2}, {9.8, 10}, {16.6, 14.8}});
      return true;
    case I::FastForward:
      outline(c, 0.8, {{3.4, 5.2}, {10.2, 10}, {3.4, 14.8}});
      outline(c, 0.8, {{9.8, 5.2}, {16.6, 10}, {9.8, 14.8}});
      return true;
    // The lower half is the upper half turned by 180 degrees about (10, 10), and each line ends on
    // the tip of its arrowhead.
    case I::Repeat:
      polyline(c, {{14.2, 3.2}, {16.6, 5.6}, {14.2, 8}});
      polyline_r(c, 1.6, {{3.4, 9.2}, {3.4, 5.6}, {16.6, 5.6}});
      polyline(c, {{5.8, 16.8}, {3.4, 14.4}, {5.8, 12}});
      polyline_r(c, 1.6, {{16.6, 10.8}, {16.6, 14.4}, {3.4, 14.4}});
      return true;
    // The loop is 0.6 taller at top and bottom than in Repeat, giving the digit in the middle more
    // room.
    case I::RepeatOne:
      polyline(c, {{14.4, 2.8}, {16.6, 5}, {14.4, 7.2}});
      polyline_r(c, 1.6, {{3.4, 8.6}, {3.4, 5}, {16.6, 5}});
      polyline(c, {{5.6, 17.2}, {3.4, 15}, {5.6, 12.8}});
      polyline_r(c, 1.6, {{16.6, 11.4}, {16.6, 15}, {3.4, 15}});
      polyline(c, {{9.1, 8.8}, {10.3, 7.9}, {10.3, 12.1}});
      return true;
    // The falling strand is whole, while the rising one is broken between (8.4, 11.9) and (11.6,
    // 8.1). The gap makes it seem to pass underneath at the centre.
    case I::Shuffle:
      polyline(c, {{3.2, 6.2}, {6.8, 6.2}, {13.2, 13.8}, {16.6, 13.8}});
      polyline(c, {{14.2, 11.4}, {16.6, 13.8}, {14.2, 16.2}});
      polyline(c, {{3.2, 13.8}, {6.8, 13.8}, {8.4, 11.9}});
      polyline(c, {{11.6, 8.1}, {13.2, 6.2}, {16.6, 6.2}});
      polyline(c, {{14.2, 3.8}, {16.6, 6.2}, {14.2, 8.6}});
      return true;
    case I::Music:
      polyline(c, {{8, 14}, {8, 4.2}, {16, 3}, {16, 13}});
      seg(c, 8, 7.2, 16, 6);
      dot(c, 5.6, 14.5, 2.3);
      dot(c, 13.6, 13.5, 2.3);
      return true;
    case I::VolumeHigh:
      speaker_cone(c);
      arc(c, 11.5, 10, 3, -0.8, 0.8, 8);
      arc(c, 11.5, 10, 5.3, -0.8, 0.8, 10);
      return true;
    case I::VolumeLow:
      // This is the cone from speaker_cone moved 0.7 to the right, which balances the icon when
      // there is only one wave.
      outline(c, 0.45, {{4.2, 8}, {7.5, 8}, {11.7, 4.5}, {11.7, 15.5}, {7.5, 12}, {4.2, 12}});
      arc(c, 12.2, 10, 3.2, -0.85, 0.85, 8);
      return true;
    case I::VolumeMute:
      speaker_cone(c);
      seg(c, 13.5, 7.8, 17.2, 12.2);
      seg(c, 17.2, 7.8, 13.5, 12.2);
      return true;
    case I::Mic:
      // The 2.6 is half the 5.2 width, so the capsule gets fully round ends.
      rect_centred(c, 7.4, 2.8, 12.6, 10.8, 2.6);
      arc(c, 10, 9.2, 4.8, 0, kPi, 12);
      seg(c, 10, 14, 10, 17);
      seg(c, 6.8, 17, 13.2, 17);
      return true;
    // The microphone is drawn in pieces to leave openings around the slash. The capsule has no
    // left wall, and the holder arc starts at 1.05 instead of 0, which drops the right arm that
    // Mic has. The slash follows y = x, so moving it means choosing new arc limits.
    case I::MicOff:
      arc(c, 10, 5.4, 2.6, -2.57611, 0, 8);
      seg(c, 12.6, 5.4, 12.6, 9.2);
      arc(c, 10, 8.2, 2.6, 0.55, kPi, 8);
      arc(c, 10, 9.2, 4.8, 1.05, kPi, 10);
      seg(c, 10, 14, 10, 17);
      seg(c, 6.8, 17, 13.2, 17);
      seg(c, 3.4, 3.4, 16.6, 16.6);
      return true;
    // The half circle ends at x 3.4 and 16.6, where the straight sides continue down along the
    // outer edges of the cups.
    case I::Headphones:
      arc(c, 10, 10.2, 6.6, kPi, 2 * kPi, 14);
      seg(c, 3.4, 10.2, 3.4, 14);
      seg(c, 16.6, 10.2, 16.6, 14);
      rect_centred(c, 3.4, 10.8, 6.4, 16, 1.4);
      rect_centred(c, 13.6, 10.8, 16.6, 16, 1.4);
      return true;
    case I::Speaker:
      rect(c, 4.6, 2.6, 15.4, 17.4, 2);
      dot(c, 10, 6, 1);
      circle(c, 10, 12.2, 3);
      dot(c, 10, 12.2, 0.85);
      return true;
    // Each filled key is 2.2 wide and centred on a separator, for example 5.1 to 7.3 around 6.2.
    // The separators start at 10.4, slightly inside the keys that end at 10.6, so no gap can show
    // between them.
    case I::Piano:
      rect(c, 2.4, 4.2, 17.6, 15.8, 1.6);
      seg(c, 6.2, 10.4, 6.2, 15.8);
      seg(c, 10, 10.4, 10, 15.8);
      seg(c, 13.8, 10.4, 13.8, 15.8);
      filled_rect(c, 5.1, 4.2, 7.3, 10.6, 0.6);
      filled_rect(c, 8.9, 4.2, 11.1, 10.6, 0.6);
      filled_rect(c, 12.7, 4.2, 14.9, 10.6, 0.6);
      return true;
    case I::Metronome:
      outline(c, 0.45, {{3.6, 16.6}, {6.8, 3.2}, {13.2, 3.2}, {16.4, 16.6}});
      seg(c, 5.8, 13.4, 14.2, 13.4);
      seg(c, 10, 13.4, 14.8, 5.2);
      // The weight sits two thirds of the way up the pendulum: x 13.2 on the line from (10, 13.4)
      // to (14.8, 5.2) gives y of about 7.9.
      dot(c, 13.2, 7.9, 1.35);
      return true;
    case I::FramePlus:
      // The frame is left open at the lower right to make room for the plus, and its line ends at
      // the arrowhead.
      polyline_r(c, 1.8, {{14.4, 8}, {14.4, 3.6}, {3.4, 3.6}, {3.4, 14.6}, {9.2, 14.6}});
      polyline(c, {{6.8, 12.2}, {9.4, 14.6}, {6.8, 17}});
      seg(c, 14.6, 11.2, 14.6, 16.4);
      seg(c, 12, 13.8, 17.2, 13.8);
      return true;
    case I::Jack:
      seg(c, 7.2, 3.2, 7.2, 8.6);
      seg(c, 12.8, 3.2, 12.8, 8.6);
      arc(c, 10, 8.6, 2.8, 0, kPi, 10);
      seg(c, 10, 11.4, 10, 16.6);
      dot(c, 10, 16.4, 1.05);
      return true;
    // The five pins lie on a circle of radius 4.1 around (10, 10.2), 45 degrees apart over its
    // upper half. The diagonal ones are offset by 4.1 * 0.7071 = 2.8991.
    case I::MidiPort:
      circle(c, 10, 10, 7.2);
      dot(c, 5.9, 10.2, 0.95);
      dot(c, 7.1009, 7.3009, 0.95);
      dot(c, 10, 6.1, 0.95);
      dot(c, 12.8991, 7.3009, 0.95);
      dot(c, 14.1, 10.2, 0.95);
      rect_centred(c, 8.6, 15.2, 11.4, 17, 0.5);
      return true;
    // The tip, the body and the thick stem share the diagonal x + y = 20, and the short collar
    // crosses it at right angles.
    case I::Pipette:
      seg(c, 3.2, 16.8, 5.8, 14.2);
      outline(c, 0.45, {{5.2, 12}, {8, 14.8}, {11.6, 11.2}, {8.8, 8.4}});
      seg(c, 10.2, 9.8, 16.2, 3.8, 1.8);
      seg(c, 12.8, 5.8, 14.2, 7.2);
      return true;
    case I::Video:
      rect(c, 2.6, 5.2, 12.8, 14.8, 2);
      outline(c, 0.45, {{12.8, 8.2}, {17.4, 5.8}, {17.4, 14.2}, {12.8, 11.8}});
      return true;
    case I::Camera:
      outline(c, 0.45, {{2.6, 6.4}, {6, 6.4}, {7.4, 4.2}, {12.6, 4.2}, {14, 6.4}, {17.4, 6.4}, {17.4, 16}, {2.6, 16}});
      circle(c, 10, 11, 3);
      return true;
    default: return false;
  }
}

// Paints one developer, hardware or network icon, with the same return contract as the other two
// painters.
bool paint_tech_icons(IconKind kind, const IconCanvas& c) {
  // 153 to 176 inclusive covers the 24 cases below. It does not follow directly on from the media
  // range, so kinds in between are refused by all three painters.
  if (!in_range(kind, 153, 176)) return false;
  switch (kind) {
    case I::Command:
      rect_centred(c, 7.2, 7.2, 12.8, 12.8, 0);
      arc(c, 5.4, 5.4, 1.8, 0, 1.5f * kPi, 10);
      arc(c, 14.6, 5.4, 1.8, -kPi / 2, kPi, 10);
      arc(c, 5.4, 14.6, 1.8, kPi / 2, 2 * kPi, 10);
      arc(c, 14.6, 14.6, 1.8, -kPi, kPi / 2, 10);
      seg(c, 5.4, 7.2, 7.2, 7.2);
      seg(c, 7.2, 5.4, 7.2, 7.2);
      seg(c, 12.8, 7.2, 14.6, 7.2);
      seg(c, 12.8, 5.4, 12.8, 7.2);
      seg(c, 5.4, 12.8, 7.2, 12.8);
      seg(c, 7.2, 12.8, 7.2, 14.6);
      seg(c, 12.8, 12.8, 14.6, 12.8);
      seg(c, 12.8, 12.8, 12.8, 14.6);
      return true;
    case I::Terminal:
      rect(c, 2.5, 3.5, 17.5, 16.5, 2);
      polyline(c, {{5.5, 7.5}, {8.8, 10.2}, {5.5, 12.9}});
      seg(c, 10.5, 13, 14.5, 13);
      return true;
    case I::Code:
      polyline(c, {{7.2, 6.2}, {3.2, 10}, {7.2, 13.8}});
      polyline(c, {{12.8, 6.2}, {16.8, 10}, {12.8, 13.8}});
      seg(c, 11.2, 4.8, 8.8, 15.2);
      return true;
    case I::Braces:
      polyline(c, {{7.6, 3.6}, {5.8, 3.6}, {5.8, 8.6}, {3.8, 10}, {5.8, 11.4}, {5.8, 16.4}, {7.6, 16.4}});
      polyline(c, {{12.4, 3.6}, {14.2, 3.6}, {14.2, 8.6}, {16.2, 10}, {14.2, 11.4}, {14.2, 16.4}, {12.4, 16.4}});
      return true;
    case I::Brackets:
      polyline(c, {{7.6, 3.6}, {4.6, 3.6}, {4.6, 16.4}, {7.6, 16.4}});
      polyline(c, {{12.4, 3.6}, {15.4, 3.6}, {15.4, 16.4}, {12.4, 16.4}});
      return true;
    case I::Insect:
      arc(c, 10, 7.2, 2.1, kPi, 2 * kPi, 8);
      seg(c, 8.4, 5.5, 6.8, 3.8);
      seg(c, 11.6, 5.5, 13.2, 3.8);
      // The 3.7 is half the 7.4 width, which rounds the body completely. Its top edge at 7.2 is
      // also the base of the half-circle head.
      rect_centred(c, 6.3, 7.2, 13.7, 16.2, 3.7);
      seg(c, 6.4, 10.2, 13.6, 10.2);
      seg(c, 10, 10.2, 10, 16.2);
      seg(c, 3.2, 7.8, 6.3, 8.8);
      seg(c, 16.8, 7.8, 13.7, 8.8);
      seg(c, 3, 11.5, 6.3, 11.5);
      seg(c, 17, 11.5, 13.7, 11.5);
      seg(c, 3.4, 15.2, 6.5, 14);
      seg(c, 16.6, 15.2, 13.5, 14);
      return true;
    case I::Cpu:
      rect(c, 5.2, 5.2, 14.8, 14.8, 1.6);
      rect_centred(c, 8, 8, 12, 12, 0.6);
      seg(c, 7.8, 2.8, 7.8, 5.2);
      seg(c, 7.8, 14.8, 7.8, 17.2);
      seg(c, 2.8, 7.8, 5.2, 7.8);
      seg(c, 14.8, 7.8, 17.2, 7.8);
      seg(c, 12.2, 2.8, 12.2, 5.2);
      seg(c, 12.2, 14.8, 12.2, 17.2);
      seg(c, 2.8, 12.2, 5.2, 12.2);
      seg(c, 14.8, 12.2, 17.2, 12.2);
      return true;
    case I::RamModule:
      rect(c, 2.4, 5.4, 17.6, 13, 1.4);
      rect_centred(c, 5.2, 7.6, 8.6, 10.8, 0.5);
      rect_centred(c, 11.4, 7.6, 14.8, 10.8, 0.5);
      // Contacts 3.2 apart hang from the lower edge of the board at y 13 and are centred on x 10.
      for (float x : {5.2f, 8.4f, 11.6f, 14.8f}) seg(c, x, 13, x, 15.4);
      return true;
    case I::HardDrive:
      polyline(c, {{2.8, 11.4}, {4.8, 4.2}, {15.2, 4.2}, {17.2, 11.4}});
      rect(c, 2.8, 11.4, 17.2, 16.4, 1.6);
      dot(c, 6, 13.9, 0.9);
      dot(c, 8.8, 13.9, 0.9);
      return true;
    // Only the lid is a full ellipse. The lower two are front halves, as the back would be hidden,
    // and the sides stand at 10 - 6.2 and 10 + 6.2 to meet their ends.
    case I::Database:
      ellipse(c, 10, 5.2, 6.2, 2.2, 18);
      seg(c, 3.8, 5.2, 3.8, 14.8);
      seg(c, 16.2, 5.2, 16.2, 14.8);
      earc(c, 10, 10, 6.2, 2.2, 0, kPi, 12);
      earc(c, 10, 14.8, 6.2, 2.2, 0, kPi, 12);
      return true;
    case I::Server:
      rect(c, 2.8, 3.4, 17.2, 8.8, 1.6);
      rect(c, 2.8, 11.2, 17.2, 16.6, 1.6);
      dot(c, 5.6, 6.1, 0.9);
      dot(c, 5.6, 13.9, 0.9);
      seg(c, 11.4, 6.1, 14.6, 6.1);
      seg(c, 11.4, 13.9, 14.6, 13.9);
      return true;
    case I::Usb:
      circle(c, 10, 15.8, 1.5);
      seg(c, 10, 14.3, 10, 4.2);
      triangle(c, 0.55, {10, 2.6}, {8.2, 5.2}, {11.8, 5.2});
      polyline(c, {{10, 12.2}, {5.6, 9.6}, {5.6, 7.4}});
      dot(c, 5.6, 6.6, 1.25);
      polyline(c, {{10, 10.4}, {14.4, 7.8}, {14.4, 6.2}});
      filled_rect(c, 13.2, 4.4, 15.6, 6.6, 0.4);
      return true;
    case I::Plug:
      seg(c, 7.6, 3, 7.6, 7);
      seg(c, 12.4, 3, 12.4, 7);
      seg(c, 4.8, 7, 15.2, 7);
      seg(c, 6, 7, 6, 9.6);
      seg(c, 14, 7, 14, 9.6);
      arc(c, 10, 9.6, 4, 0, kPi, 10);
      seg(c, 10, 13.6, 10, 17);
      return true;
    // One continuous path joins the centres of the two boxes: down at x 4.8, round a lower half
    // circle to x 10, up, then over an upper half circle to x 15.2. Both radii are 2.6, half the
    // distance between neighbouring vertical lines, so a line cannot move without its arc.
    case I::Route:
      rect_centred(c, 3, 3.2, 6.6, 7.2, 1);
      rect_centred(c, 13.4, 12.8, 17, 16.8, 1);
      seg(c, 4.8, 7.2, 4.8, 13.4);
      arc(c, 7.4, 13.4, 2.6, 0, kPi, 10);
      seg(c, 10, 13.4, 10, 6.6);
      arc(c, 12.6, 6.6, 2.6, kPi, 2 * kPi, 10);
      seg(c, 15.2, 6.6, 15.2, 12.8);
      return true;
    case I::Wifi: wifi(c); return true;
    case I::WifiOff:
      wifi(c);
      seg(c, 3.4, 3.4, 16.6, 16.6);
      return true;
    case I::Radio:
      dot(c, 10, 10, 1.5);
      arc(c, 10, 10, 4, -0.78, 0.78, 8);
      arc(c, 10, 10, 6.8, -0.78, 0.78, 10);
      // The left waves use pi - 0.78 and pi + 0.78, mirroring the right ones.
      arc(c, 10, 10, 4, 2.36159, 3.92159, 8);
      arc(c, 10, 10, 6.8, 2.36159, 3.92159, 10);
      return true;
    case I::Network:
      rect_centred(c, 7.8, 3, 12.2, 6.8, 1);
      rect_centred(c, 3.2, 13.2, 7.6, 17, 1);
      rect_centred(c, 12.4, 13.2, 16.8, 17, 1);
      seg(c, 10, 6.8, 10, 10);
      polyline(c, {{5.4, 13.2}, {5.4, 10}, {14.6, 10}, {14.6, 13.2}});
      return true;
    case I::GitBranch:
      git_rings(c, 14.2, 6.6);
      // Arrives at the lower edge of the third ring, 6.6 + 1.8 = 8.4. Each control point shares
      // the x of its end point, so the curve leaves and arrives vertically.
      cubic(c, {6, 12.8}, {6, 9.8}, {14.2, 11.4}, {14.2, 8.4}, 14);
      return true;
    case I::GitCommit:
      circle(c, 10, 10, 2.8);
      seg(c, 2.8, 10, 7.2, 10);
      seg(c, 12.8, 10, 17.2, 10);
      return true;
    case I::GitMerge:
      git_rings(c, 14.2, 13.4);
      // Leaves the trunk vertically but arrives horizontally at the left edge of the ring, 14.2 -
      // 1.8 = 12.4, because the last two points share y 13.4.
      cubic(c, {6, 7.2}, {6, 11.6}, {9.8, 13.4}, {12.4, 13.4}, 14);
      return true;
    case I::Bits:
      rect_centred(c, 4.2, 3.6, 7.8, 9, 1.6);
      polyline(c, {{11.6, 4.6}, {13.2, 3.6}, {13.2, 9}});
      seg(c, 11.6, 9, 14.8, 9);
      polyline(c, {{4.6, 12}, {6.2, 11}, {6.2, 16.4}});
      seg(c, 4.6, 16.4, 7.8, 16.4);
      rect_centred(c, 11.6, 11, 15.2, 16.4, 1.6);
      return true;
    case I::QrCode:
      rect_centred(c, 3.4, 3.4, 8.4, 8.4, 0.8);
      rect_centred(c, 11.6, 3.4, 16.6, 8.4, 0.8);
      rect_centred(c, 3.4, 11.6, 8.4, 16.6, 0.8);
      dot(c, 5.9, 5.9, 0.85);
      dot(c, 14.1, 5.9, 0.85);
      dot(c, 5.9, 14.1, 0.85);
      polyline(c, {{11.6, 11.6}, {14.2, 11.6}, {14.2, 14.2}, {16.6, 14.2}, {16.6, 16.6}});
      dot(c, 11.8, 15.8, 0.9);
      return true;
    // Builds one hook and repeats it at 120 degree turns for a figure with threefold symmetry. The
    // arc spans about 241 degrees, and the added point continues it along its tangent.
    case I::Nodes: {
      std::vector<Pos2> hook;
      add_arc(hook, {10, 6.1f}, 2.25f, 0.28f, 0.28f - 4.20699f, 13, 0, 13);
      // This point lies 2.25 from (14.33, 13.6), the centre of the next loop after turning, so the
      // straight part ends on that loop's circle.
      hook.push_back({12.73f, 12.02f});
      polyline_r(c, 0.15, hook);
      // The two signs are the sine of +120 and -120 degrees, and -0.5 below is their common
      // cosine.
      for (float s : {0.866f, -0.866f}) {
        std::vector<Pos2> turned;
        for (Pos2 p : hook) {
          const float dx = p.x - 10, dy = p.y - 11.1f;
          // Rotates about (10, 11.1), always from the original hook so that rounding does not
          // build up. The loop centre (10, 6.1) has dx 0 and dy -5, which gives (14.33, 13.6) for
          // the positive sign and (5.67, 13.6) for the negative one.
          turned.push_back({10 + (-0.5f * dx - s * dy), 11.1f + (s * dx - 0.5f * dy)});
        }
        polyline_r(c, 0.15, turned);
      }
      return true;
    }
    default: return false;
  }
}

}  // namespace corvina::kit
