#pragma once
// Soft background meshes with per-vertex colours: a rectangle with a colour
// per corner, a feathered polyline stroke, and the area under a polyline
// fading towards a baseline. Each call builds one mesh of exact size.
#include <cstdint>
#include <span>
#include <vector>

#include "toolkit/painter.hpp"
#include "toolkit/shape.hpp"
#include "ui/color.hpp"

namespace corvina::ui::wash {

using Point = kit::Pos2;
using Mesh = kit::Mesh;  // vertices on the white texel, so only their colours show

Rgba with_opacity(Rgba opaque, float opacity);

// Empty when the rectangle is 1 px or less wide or high.
Mesh corner_gradient(Point min, Point max, Rgba top_left, Rgba top_right, Rgba bottom_right, Rgba bottom_left);


// Empty for fewer than 2 points or an opacity of 0.002 or less.
Mesh feathered_stroke(std::span<const Point> points, Rgba start, Rgba end, float core, float feather, float opacity);

// Empty for fewer than 2 points.
Mesh area_gradient(std::span<const Point> points, Rgba start, Rgba end, float baseline_y, float top_opacity,
                   float bottom_opacity);

// The same meshes added to a painter as one shape each (nothing when empty).
void paint_corner_gradient(kit::Painter& painter, kit::Rect rect, Rgba top_left, Rgba top_right, Rgba bottom_right,
                           Rgba bottom_left);
void paint_feathered_stroke(kit::Painter& painter, std::span<const Point> points, Rgba start, Rgba end, float core,
                            float feather, float opacity);
void paint_area_gradient(kit::Painter& painter, std::span<const Point> points, Rgba start, Rgba end, float baseline_y,
                         float top_opacity, float bottom_opacity);

}  // namespace corvina::ui::wash
