/*
 * Draws a framed tile and, inside it, a column of rows. `show` first settles the content width
 * from the requested width, the room available and the direction of the parent layout, and the row
 * helper and the sparkline strip then depend on that choice. The sparkline goes through
 * `paint_sparkline`, which scales the values and hands each unbroken stretch of finite ones to
 * `paint_run`. The badge is used twice, as a pill beside the value and through `tone_color` as the
 * colour of the line.
 */
#include "components/stat_tile/stat_tile.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "text/text_fitting.hpp"
#include "toolkit/containers.hpp"
#include "toolkit/context.hpp"

namespace corvina::kit::stat_tile {

Color32 tone_color(const Theme& t, const std::optional<BadgeOptions>& badge) {
  if (!badge) return t.accent;
  switch (badge->tone) {
    case Tone::Success: return t.success;
    case Tone::Warning: return t.warning;
    case Tone::Danger: return t.danger;
    default: return t.accent;
  }
}

namespace {

bool finite(Rect r) {
  return std::isfinite(r.min.x) && std::isfinite(r.min.y) && std::isfinite(r.max.x) && std::isfinite(r.max.y);
}

// Each pair of neighbouring points gets its own quad down to `floor_y`, so inner points appear
// twice in the mesh: three points give eight vertices and four triangles. The fill fades because
// the upper and lower vertices carry different colours. A run of one point draws nothing here.
void paint_run(Painter& p, const std::vector<Pos2>& run, float floor_y, Color32 color, bool dark) {
  if (run.size() < 2) return;
  const Color32 top = color.linear_multiply(dark ? 0.16f : 0.11f);
  const Color32 bottom = color.linear_multiply(0.01f);
  Mesh mesh;
  for (std::size_t i = 0; i + 1 < run.size(); ++i) {
    const auto base = std::uint32_t(mesh.vertices.size());
    mesh.colored_vertex(run[i], top);
    mesh.colored_vertex(run[i + 1], top);
    mesh.colored_vertex({run[i + 1].x, floor_y}, bottom);
    mesh.colored_vertex({run[i].x, floor_y}, bottom);
    mesh.add_triangle(base, base + 1, base + 2);
    mesh.add_triangle(base, base + 2, base + 3);
  }
  p.mesh(std::move(mesh));
  // Added after the mesh so that the line lies over the fill; a fully transparent colour also gets
  // zero width.
  p.line(run, {color.a == 0 ? 0.0f : 1.5f, color});
}

}  // namespace

void paint_sparkline(Painter& p, Rect rect, std::span<const float> values, Color32 color, bool dark) {
  const std::size_t n = values.size();
  if (n < 2 || !finite(rect) || rect.width() <= 2.0f || rect.height() <= 2.0f) return;
  // The bounds start crossed and only finite values move them, so `lo > hi` below means that there
  // was nothing finite to scale.
  float lo = std::numeric_limits<float>::infinity(), hi = -lo;
  for (float v : values)
    if (std::isfinite(v)) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  if (lo > hi) return;
  // Half of the 3 points is left free at each end: a strip 103 wide with five values steps by 25,
  // from 1.5 to 101.5.
  const float step = (rect.width() - 3.0f) / float(n - 1);
  const float band_bottom = rect.max.y - 2.5f;
  const float H = band_bottom - (rect.min.y + 2.5f);
  const float span = hi - lo;
  auto y_of = [&](float v) {
    // Equal values have no range to divide by, so a flat series runs through the middle of the
    // band.
    if (std::fabs(span) < 0.00001f) return band_bottom - H / 2.0f;
    if (!std::isfinite(span))  // the range overflows a float: take the ratio in doubles
      return band_bottom - float((double(v) - double(lo)) / (double(hi) - double(lo))) * H;
    // With `lo` 10, `hi` 20 and a band 19 high, the value 15 lies 9.5 above the bottom.
    return band_bottom - std::clamp((v - lo) / std::max(span, 0.00001f), 0.0f, 1.0f) * H;
  };
  std::vector<Pos2> run;
  for (std::size_t j = 0; j < n; ++j) {
    // A gap ends the run but still uses up its index, so later points keep their place in time.
    if (!std::isfinite(values[j])) {
      paint_run(p, run, band_bottom, color, dark);
      run.clear();
      continue;
    }
    run.push_back({rect.min.x + 1.5f + float(j) * step, y_of(values[j])});
  }
  paint_run(p, run, band_bottom, color, dark);
  // The run still holds points only if the final value was finite, so the dot marks the newest
  // reading and not an older one.
  if (!run.empty()) p.circle_filled(run.back(), 2.4f, color);
}

Response show(const StatTileOptions& o, Ui& ui) {
  const Theme theme = current_theme(ui);
  const bool dark = theme.dark != 0;
  // Taken from the caller's Ui, before the frame opens an inner one with a layout of its own.
  const bool vertical_parent = !ui.layout().horizontal();
  FrameStyle fs;
  fs.fill = theme.raised_surface;
  fs.stroke = {1.0f, mix_color(theme.raised_surface, theme.border, dark ? 0.40f : 0.34f)};
  fs.corner_radius = CornerRadius::same(10.0f);
  fs.inner_margin = {14, 14, 12, 12};
  fs.shadow = dark ? Shadow{{0, 4}, 14, 0, Color32{0, 0, 0, 72}} : Shadow{{0, 2}, 10, 0, Color32{0, 0, 0, 12}};
  return frame(ui, fs, [&](Ui& inner) {
    float max_w = inner.available_size().x;
    float min_w = 0.0f;
    if (o.width) {
      // The 30 is two side margins of 14 plus the stroke on both sides: a width of 200 leaves 170
      // for content. The result is capped by the available room but does not drop below 80.
      max_w = min_w = std::min(std::max(*o.width - 30.0f, 80.0f), std::max(inner.available_size().x, 80.0f));
    } else if (vertical_parent) {
      min_w = max_w;
    }
    // Margins and stroke again, 12 + 12 + 2: a minimum height of 100 asks for 74 inside.
    const float min_h = o.min_height ? std::max(*o.min_height - 26.0f, 24.0f) : 0.0f;
    const Pos2 start = inner.cursor();
    Ui col = inner.child_ui(Rect::from_min_size(start, {max_w, std::numeric_limits<float>::infinity()}),
                            Layout::top_down(Align::Min), Id::make("stat-tile"));
    col.set_item_spacing({col.item_spacing().x, 6.0f});
    const FontId small{11.5f, FontFamily::proportional()};

    // A tile of natural width (no width, in a row) packs its rows; otherwise
    // the rows span the content width and the icon sits at the right end.
    const auto row = [&](float h, const std::function<void(Ui&)>& contents) {
      if (min_w > 0.0f) col.allocate_ui_with_layout({min_w, h}, Layout::left_to_right(Align::Center), contents);
      else col.horizontal(contents);
    };
    row(16.0f, [&](Ui& r) {
      r.label_with(o.caption, small, theme.muted_text);
      if (o.icon == kNoIcon) return;
      // A child over the rest of the row, filled from the right, puts the icon at the far edge
      // whatever the caption's length.
      if (min_w > 0.0f) {
        Ui right = r.child_ui(Rect{{r.cursor().x, r.max_rect().min.y}, r.max_rect().max},
                              Layout::right_to_left(Align::Center));
        paint_icon(o.icon, right.painter(), right.allocate_space({16, 16}), theme.muted_text);
        r.advance_after(right, Sense::hover());
      } else {
        paint_icon(o.icon, r.painter(), r.allocate_space({16, 16}), theme.muted_text);
      }
    });
    row(30.0f, [&](Ui& r) {
      r.set_item_spacing({8.0f, r.item_spacing().y});
      r.label_with(o.value, FontId{22, FontFamily::proportional()}, theme.text);
      if (o.badge) badge::show(r, *o.badge);
    });
    // Checked before allocating, so that a series too short to draw leaves no blank strip.
    if (o.sparkline && o.sparkline->size() >= 2) {
      const Rect strip = col.allocate_space({col.available_size().x, 24.0f});
      paint_sparkline(col.painter(), strip, *o.sparkline, tone_color(theme, o.badge), dark);
    }
    if (o.footnote) {
      const ElidedText e = elide_text(col.painter(), *o.footnote, small, col.available_size().x);
      const auto [r, resp] = col.allocate_exact_size(e.galley->size, Sense::hover());
      paint_text_at(col.painter(), e.galley, theme.muted_text, r.min.x, r.min.y);
      if (e.shortened) resp.on_hover_text(*o.footnote);
    }
    // The column was a detached child, so its extent is reported here, along with the minimum
    // rectangle that keeps a short tile at the requested size.
    inner.advance_after(col, Sense::hover(), Rect::from_min_size(start, {min_w, min_h}));
  });
}

}  // namespace corvina::kit::stat_tile
