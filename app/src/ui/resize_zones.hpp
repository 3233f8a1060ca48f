#pragma once
// The undecorated window's own resize zones: 12-px squares at the corners,
// 7-px bands along the edges.
#include <cstdint>

#include "toolkit/geometry.hpp"

namespace corvina::ui {

enum class ResizeZone : std::uint8_t { None, NorthWest, SouthWest, NorthEast, SouthEast, West, East, North, South };

ResizeZone resize_zone(kit::Pos2 pointer, kit::Rect window);

}  // namespace corvina::ui
