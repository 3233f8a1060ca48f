#pragma once
// The undecorated window's own resize zones: 12-px squares at the corners,
// 7-px bands along the edges. The shell's hit test resizes by the same zones.
#include "toolkit/frame_output.hpp"
#include "toolkit/geometry.hpp"

namespace corvina::ui {

inline constexpr float kResizeCorner = 12.0f;
inline constexpr float kResizeEdge = 7.0f;

inline kit::HitZone resize_zone(kit::Pos2 pointer, kit::Rect window) {
  return kit::resize_zone(pointer, window, kResizeCorner, kResizeEdge);
}

}  // namespace corvina::ui
