#pragma once
// The OLED-style screen: its style record, the canvas handed to its
// content, and the painters that turn points into soft-edged meshes. Each
// painter adds exactly one mesh (the dots: plain circles).
#include <functional>
#include <optional>
#include <vector>

#include "toolkit/painter.hpp"
#include "toolkit/response.hpp"

namespace corvina::kit {

class Ui;

struct OledStyle {
  std::optional<float> width;
  std::optional<Color32> secondary;
  float height = 84.0f;
  float corner_radius = 7.0f;
  float padding_x = 7.0f;
  float padding_y = 5.0f;
  Color32 main;
  float intensity = 0.25f;
  bool lit = true;
  bool grid = true;
  std::uint8_t grid_rows = 4;
  std::uint8_t grid_columns = 6;
  bool ambient_glow = true;
  bool sheen = true;

  explicit OledStyle(Color32 main_colour) : main(main_colour) {}
  OledStyle with_corner_radius(float r) const;
  OledStyle with_intensity(float k) const;
  OledStyle with_size(float w, float h) const;
};

struct OledCanvas {
  Painter* painter = nullptr;
  Rect content;
  Color32 trace;
  Color32 secondary;
  bool lit = true;
};

namespace oled_screen {

Color32 lerp_color(Color32 a, Color32 b, float t);

void paint_gradient_path(const OledCanvas& canvas, const std::vector<Pos2>& points, Color32 start, Color32 end,
                         float baseline, float top_alpha, float bottom_alpha);
// The soft-edged band along a polyline: four rails a point (outer edge
// transparent, core in the point's colour), mitred joints limited to 1.65
// times the width. Empty for fewer than two points.
Mesh feathered_rails(const std::vector<Pos2>& points, float half_width, float feather,
                     const std::function<Color32(std::size_t)>& colour);
void stroke_polyline(Painter& painter, const std::vector<Pos2>& points, Color32 start, Color32 end, float half_width,
                     float feather, float intensity);
void paint_glow_trace(const OledCanvas& canvas, const std::vector<Pos2>& points, Color32 start, Color32 end,
                      float line_width, float intensity);
void paint_led_dot(const OledCanvas& canvas, Color32 colour, float x, float y, float radius);
void paint_radial_glow(Painter& painter, Color32 colour, float x, float y, float radius, float intensity);
void paint_glass_sheen(Painter& painter, Rect rect, Color32 colour, float intensity);

// Allocates the screen (hover sense), paints face, glows, border, sheen and
// grid, then runs the content on the padded inner rectangle.
Response show(const OledStyle& style, Ui& ui, bool dark_theme, const std::function<void(const OledCanvas&)>& content);

}  // namespace oled_screen
}  // namespace corvina::kit
