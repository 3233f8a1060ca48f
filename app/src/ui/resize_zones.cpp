/*
 * Sorts a pointer position into one of nine outcomes, testing 12-unit corners before 7-unit edge
 * bands so that a corner wins wherever the two overlap.
 */
#include "ui/resize_zones.hpp"

namespace corvina::ui {

ResizeZone resize_zone(kit::Pos2 p, kit::Rect w) {
  constexpr float kCorner = 12.0f, kEdge = 7.0f;
  if (p.x <= w.min.x + kCorner) {
    if (p.y <= w.min.y + kCorner) return ResizeZone::NorthWest;
    if (p.y >= w.max.y - kCorner) return ResizeZone::SouthWest;
  } else if (p.x >= w.max.x - kCorner) {
    if (p.y <= w.min.y + kCorner) return ResizeZone::NorthEast;
    if (p.y >= w.max.y - kCorner) return ResizeZone::SouthEast;
  }
  // At mid-height, 10 units in from the left, neither corner matches and these bands miss too.
  if (p.x <= w.min.x + kEdge) return ResizeZone::West;
  if (p.x >= w.max.x - kEdge) return ResizeZone::East;
  if (p.y <= w.min.y + kEdge) return ResizeZone::North;
  if (p.y >= w.max.y - kEdge) return ResizeZone::South;
  return ResizeZone::None;
}

}  // namespace corvina::ui
