/*
 * Holds the pieces that settings pages are built from: a framed card, a one-line and a wrapped
 * text, and a row with a label column and a control. The text helpers measure first, then reserve
 * the space, paint and report the full text to a reader. In the control row, widths divides the
 * room, label_column fills its part, and the caller's callback draws the control in the cell that
 * is left.
 */
#include "ui/settings/settings_card.hpp"

#include <algorithm>

#include "accessibility/widget_description.hpp"
#include "text/text_fitting.hpp"
#include "theme/theme.hpp"
#include "toolkit/containers.hpp"
#include "toolkit/context.hpp"

namespace corvina::ui {

namespace settings_card {

kit::Response show(kit::Ui& ui, const std::function<void(kit::Ui&)>& content) {
  const kit::Theme th = kit::current_theme(ui);
  kit::FrameStyle fs;
  fs.fill = th.dark ? kit::mix_color(th.surface, th.background, 0.28f) : th.surface;
  fs.stroke = {1.0f, th.border.linear_multiply(th.dark ? 0.8f : 0.92f)};
  fs.corner_radius = kit::CornerRadius::same(10);
  fs.inner_margin = {14, 14, 11, 11};
  return kit::frame(ui, fs, [&](kit::Ui& in) {
    // Rows take the card's whole inner width.
    in.allocate_space({in.available_size().x, 0});
    content(in);
  });
}

}  // namespace settings_card

void settings_line(kit::Ui& ui, const std::string& text, const kit::FontId& font, Rgba color, float width) {
  auto e = kit::elide_text(ui.painter(), text, font, std::max(width, 1.0f));
  // The space follows the text after shortening, so a short title takes no more than it needs.
  auto [r, resp] = ui.allocate_exact_size({std::min(e.galley->size.x, width), e.galley->size.y}, kit::Sense::hover());
  kit::paint_text_at(ui.painter(), e.galley, color, r.min.x, r.min.y);
  // The full text is offered on hover just when part of it was cut; a reader gets it whole in both
  // cases.
  if (e.shortened) resp.on_hover_text(text);
  kit::report_text(resp, text);
}

void settings_paragraph(kit::Ui& ui, const std::string& text, float size, Rgba color) {
  // The wrap width is whatever room the given ui has, so a caller sets it by passing a ui of that
  // width.
  const float w = std::max(ui.available_size().x, 1.0f);
  auto g = ui.ctx().layout(text, {size, kit::FontFamily::proportional()}, color, w, kit::WrapMode::Wrap);
  auto [r, resp] = ui.allocate_exact_size({std::min(g->size.x, w), g->size.y}, kit::Sense::hover());
  ui.painter().galley_with_color(r.min, g, color);
  kit::report_text(resp, text);
}

namespace settings_control_row {

Widths widths(float W) {
  // The negated >= sends NaN to the stacked form too.
  if (!(W >= kSideBySideFrom)) return {true, W, std::min(W, 224.0f)};
  // The control gets 48% up to 224, a cap reached at about 467. A side-by-side row of 600 gives it
  // 224 and the label 600 - 224 - 14 = 362; the 14 covers the spacing of 12 that show sets.
  const float c = std::min(0.48f * W, 224.0f);
  return {false, std::max(W - c - 14.0f, 120.0f), c};
}

namespace {

void label_column(kit::Ui& ui, float x, const Palette& p, kit::IconKind icon, const std::string& title,
                  const std::string& description) {
  // The 34 is the icon tile's 25 and the spacing of 9.
  const float tw = std::max(x - 34.0f, 60.0f);
  const float th = ui.ctx().row_height({12.5f, kit::FontFamily::proportional()});
  // Laid out here just for its height, which the row needs before it is made. Font size and width
  // must match those of the settings_paragraph call below, or the reserved height will not fit the
  // text.
  const float dh =
      ui.ctx().layout(description, {10.5f, kit::FontFamily::proportional()}, p.text_2, tw, kit::WrapMode::Wrap)->size.y;
  const float h = std::max(36.0f, th + 1.5f + dh);
  ui.allocate_ui_with_layout({x, h}, kit::Layout::left_to_right(kit::Align::Center), [&](kit::Ui& row) {
    row.set_item_spacing({9, 0});
    auto [tile, r] = row.allocate_exact_size({25, 25}, kit::Sense::hover());
    row.painter().rect_filled(tile, kit::CornerRadius::same(6),
                              p.is_dark() ? blend_color(p.surface_2, p.accent, 0.14f)
                                          : blend_color(p.raised, p.accent, 0.08f));
    kit::paint_icon(icon, row.painter(), kit::Rect::from_center_size(tile.center(), {13.5f, 13.5f}), p.accent_strong);
    // Centres the title and description as one block on the row's middle, also when the minimum
    // height of 36 exceeds the text.
    const float top = row.max_rect().center().y - (th + 1.5f + dh) / 2.0f;
    // The id is made from the title, so rows shown together need different titles.
    kit::Ui col = row.child_ui(kit::Rect::from_min_size({row.cursor().x, top}, {tw, th + 1.5f + dh + 1.0f}),
                               kit::Layout::top_down(), kit::Id::make("settings-row-text").with(title));
    col.set_item_spacing({0, 1.5f});
    settings_line(col, title, {12.5f, kit::FontFamily::proportional()}, p.text, tw);
    settings_paragraph(col, description, 10.5f, p.text_2);
    row.advance_after(col, kit::Sense::hover());
  });
}

}  // namespace

void show(kit::Ui& ui, const Palette& p, kit::IconKind icon, const std::string& title, const std::string& description,
          const std::function<void(kit::Ui&, float)>& control) {
  const float W = ui.available_size().x;
  const Widths w = widths(W);
  if (w.stacked) {
    ui.vertical([&](kit::Ui& col) {
      col.set_item_spacing({col.item_spacing().x, 6});
      label_column(col, w.label, p, icon, title, description);
      // The callback is told its width as well as given the cell, so that a control can size
      // itself to it.
      col.allocate_ui_with_layout({w.control, 30}, kit::Layout::left_to_right(kit::Align::Center),
                                  [&](kit::Ui& c) { control(c, w.control); });
    });
    return;
  }
  ui.with_layout(kit::Layout::left_to_right(kit::Align::Min), [&](kit::Ui& row) {
    row.set_item_spacing({12, 0});
    label_column(row, w.label, p, icon, title, description);
    // The height of 36 equals the label column's minimum, so a control lines up with a label that
    // needs no more.
    row.allocate_ui_with_layout({w.control, 36}, kit::Layout::left_to_right(kit::Align::Center),
                                [&](kit::Ui& c) { control(c, w.control); });
  });
}

}  // namespace settings_control_row
}  // namespace corvina::ui
