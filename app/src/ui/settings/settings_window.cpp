/*
 * Draws the floating settings window afresh on every call and turns clicks and keys into changes
 * of the draft's overlay and section. show() places the window from the viewport, opens the dialog
 * scope and calls body(), which draws the header and then picks a rail or a tab strip by width.
 * Both write the chosen section before the page is built, so a new choice shows its page in the
 * same frame. show_page() reads the draft only, and the pages report through the action list. The
 * close button and Escape raise one flag, which show() turns into the overlay value at the end.
 */
#include "ui/settings/settings_window.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "accessibility/widget_description.hpp"
#include "animation/transition.hpp"
#include "components/icon_button/icon_button.hpp"
#include "components/tabs/widget.hpp"
#include "fonts/kit_fonts.hpp"
#include "icons/icon.hpp"
#include "text/text_fitting.hpp"
#include "toolkit/containers.hpp"
#include "ui/settings/appearance/appearance_page.hpp"
#include "ui/settings/audio/audio_page.hpp"
#include "ui/settings/latency.hpp"
#include "ui/settings/diagnostics_page.hpp"
#include "ui/settings/performance_page.hpp"

namespace corvina::ui {

namespace settings_window {

namespace {

// One navigation entry, shared by both layouts. `section` is the byte stored in the draft and is
// what clicks and keys write, never the entry's position. An empty `dot` means no status light;
// the tab strip drops the dot altogether.
struct RailItem {
  std::string label;
  std::uint8_t section;
  kit::IconKind icon;
  std::optional<Rgba> dot;
};

// The section bytes must match the cases in show_page(), and the list order is the order the arrow
// keys walk. The list is rebuilt on each call, so the two dots follow the current audio status and
// figures.
std::vector<RailItem> rail_items(const Palette& p, const UiTexts& t, const WorkspaceView& v) {
  return {{std::string(t.appearance_title), 0, kit::IconKind(98), std::nullopt},
          {std::string(t.audio_output), 1, kit::IconKind(122), audio_dot(p, v.status->audio)},
          {std::string(t.performance_title), 2, kit::IconKind(123), std::nullopt},
          {std::string(t.diagnostics), 3, kit::IconKind(177), diagnostics_dot(p, v.status->figures)}};
}

// One line cut with an ellipsis to the width, left-centred at (x, cy).
void line_at(kit::Ui& ui, const std::string& text, const kit::FontId& font, Rgba color, float x, float cy,
             float max_width) {
  // Callers subtract offsets from the room they have, so the width can reach zero or below in a
  // tiny window; the floor of 1 keeps the request positive.
  auto e = kit::elide_text(ui.painter(), text, font, std::max(max_width, 1.0f));
  kit::paint_text_at(ui.painter(), e.galley, color, x, cy - e.galley->size.y / 2.0f);
}

bool dark(const Palette& p) { return p.is_dark(); }

// `close` is only ever raised here, never cleared, so the caller must start it at false and may
// combine it with other ways of closing.
void header(kit::Ui& ui, float w, const Palette& p, const UiTexts& t, bool& close) {
  auto [rect, resp] = ui.allocate_exact_size({w, kHeaderHeight}, kit::Sense::hover());
  const kit::Rect inner{{rect.min.x + 14, rect.min.y + 8}, {rect.max.x - 14, rect.max.y - 8}};
  kit::Ui row = ui.child_ui(inner, kit::Layout::left_to_right(kit::Align::Center), kit::Id::make("settings-header"));
  row.set_item_spacing({10, row.item_spacing().y});
  auto [tile, r1] = row.allocate_exact_size({28, 28}, kit::Sense::hover());
  row.painter().rect_filled(tile, kit::CornerRadius::same(7), blend_color(p.surface, p.accent, dark(p) ? 0.20f : 0.11f));
  kit::paint_icon(kit::IconKind(195), row.painter(), kit::Rect::from_center_size(tile.center(), {15, 15}),
                  p.accent_strong);
  // The 84 px held back pay for the 28 px tile, the two 10 px gaps and the close button, which is
  // left 36 px. A 340 px window gives the texts 340 - 28 - 84 = 228 px; below 192 px the floor of
  // 80 takes over.
  const float col_w = std::max(80.0f, (w - 28.0f) - 84.0f);
  row.allocate_ui_with_layout({col_w, 28}, kit::Layout::top_down(), [&](kit::Ui& col) {
    col.set_item_spacing({0, 1});
    const kit::FontId title = kit::text_style::font_id(col, 14.5f);
    const kit::FontId sub{11.0f, kit::FontFamily::proportional()};
    auto a = kit::elide_text(col.painter(), std::string(t.settings_title), title, col_w);
    auto [ra, x1] = col.allocate_exact_size({col_w, a.galley->size.y}, kit::Sense::hover());
    kit::paint_text_at(col.painter(), a.galley, p.text, ra.min.x, ra.min.y);
    auto b = kit::elide_text(col.painter(), std::string(t.settings_subtitle), sub, col_w);
    auto [rb, x2] = col.allocate_exact_size({col_w, b.galley->size.y}, kit::Sense::hover());
    kit::paint_text_at(col.painter(), b.galley, p.text_2, rb.min.x, rb.min.y);
  });
  row.with_layout(kit::Layout::right_to_left(kit::Align::Center), [&](kit::Ui& end) {
    kit::IconButtonOptions o;
    o.text = t.close;
    o.icon = kit::IconKind(76);
    o.variant = kit::ButtonVariant::Ghost;
    o.size = kit::IconButtonSize::Medium;
    if (kit::icon_button::show(end, o).clicked()) close = true;
  });
}

// Built from the section alone, so rail_keys() can ask about a row's focus without holding its
// response. The row's two animations hang off the same id, so changing it also resets them.
kit::Id rail_id(std::uint8_t section) { return kit::Id::make("corvina-settings-rail").with(std::uint64_t(section)); }

// Draws one row and takes its click. `selected` is read before the click is handled, so a newly
// clicked row starts its highlight on the next frame, while the page already follows in this one.
void rail_row(kit::Ui& list, const RailItem& item, const Palette& p, const WorkspaceView& v, UiDraft& draft) {
  const kit::Id id = rail_id(item.section);
  const kit::Rect R = list.allocate_space({list.available_size().x, 35});
  const kit::Response resp = list.interact(R, id, kit::Sense::click_only());
  const bool selected = draft.settings_section == item.section;
  if (resp.hovered()) list.ctx().set_cursor_icon(kit::CursorIcon::PointingHand);
  // A reader hears the rail as the window's page tabs: which one is shown,
  // and where it stands among them.
  kit::report_widget(resp, [&] {
    kit::WidgetDescription d;
    d.kind = kit::WidgetKind::Tab;
    d.label = item.label;
    d.selected = selected;
    return d;
  });
  kit::Context& ctx = list.ctx();
  // sel and hov fade on their own clocks, 0.16 s and 0.10 s, and every colour below is a mix
  // weighted by them. With reduce_motion passed in, the toolkit decides how the change is shown.
  const float sel = kit::transition::animate_bool(kit::TransitionEasing::Smoothstep, ctx, id.with("rail-sel"), selected,
                                                  v.reduce_motion, 0.16f);
  const float hov = kit::transition::animate_bool(kit::TransitionEasing::Smoothstep, ctx, id.with("rail-hov"),
                                                  resp.hovered(), v.reduce_motion, 0.10f);
  const bool dk = dark(p);
  const Rgba hover_fill = dk ? blend_color(p.surface, p.surface_2, 0.72f) : blend_color(p.surface, p.raised, 0.72f);
  const Rgba sel_fill = dk ? blend_color(p.surface_2, p.accent, 0.16f) : p.raised;
  // Hover is weighted by (1 - sel), so it gives way as the selection fades in and a fully selected
  // row shows no hover fill. At rest both weights are 0, the default colour stays, and the alpha
  // test below skips the fill.
  const Rgba fill = blend_color(blend_color(Rgba{}, hover_fill, (1 - sel) * hov), sel_fill, sel);
  kit::Painter& pt = list.painter();
  const float cy = R.center().y;
  if (fill.a > 0) pt.rect_filled(R, kit::CornerRadius::same(8), fill);
  // Below 0.04 the outline and the accent bar would be all but invisible, so the tail of the fade
  // is not drawn.
  if (sel > 0.04f) {
    const Rgba outline = dk ? scaled(p.accent, 0.36f * sel) : scaled(blend_color(p.border, p.accent, 0.35f), sel);
    pt.rect_stroke(R, kit::CornerRadius::same(8), {1.0f, outline});
    pt.rect_filled({{R.min.x + 2, cy - 8.5f}, {R.min.x + 4.5f, cy + 8.5f}}, kit::CornerRadius::same(1),
                   scaled(p.accent, sel));
  }
  if (resp.has_focus()) pt.rect_stroke(R, kit::CornerRadius::same(8), {1.5f, p.accent});
  // The tile behind the icon peaks at alpha 34 on dark and 22 on light. Half way through the fade
  // on dark it is 17; once the cast truncates to 0, nothing is painted.
  const int a = int(std::clamp(sel * (dk ? 34.0f : 22.0f), 0.0f, 255.0f));
  if (a > 0) {
    pt.rect_filled({{R.min.x + 9, cy - 11}, {R.min.x + 31, cy + 11}}, kit::CornerRadius::same(6),
                   premultiplied(p.accent.r, p.accent.g, p.accent.b, std::uint8_t(a)));
  }
  kit::paint_icon(item.icon, pt, kit::Rect::from_center_size({R.min.x + 20, cy}, {13.5f, 13.5f}),
                  blend_color(p.text_2, p.accent_strong, 0.9f * sel + 0.2f * hov));
  // A dot is centred 10 px from the right edge with radius 2.8, so it begins 12.8 px in. Ending
  // the label 18 px in leaves about 5 px between them.
  const float x1 = R.max.x - (item.dot ? 18.0f : 8.0f);
  // The font switches at once with `selected`, while the colours fade with sel.
  const kit::FontId font = selected ? kit::text_style::font_id(list, 12.0f)
                                    : kit::FontId{12.0f, kit::FontFamily::proportional()};
  line_at(list, item.label, font, blend_color(p.text_2, p.text, std::clamp(sel + 0.4f * hov, 0.0f, 1.0f)),
          R.min.x + 38, cy, x1 - (R.min.x + 38));
  if (item.dot) pt.circle_filled({R.max.x - 10, cy}, 2.8f, *item.dot);
  if (resp.clicked()) draft.settings_section = item.section;
}

// The arrows move along the rail as along any page tabs: the focus and the
// section together, round at the ends; Home and End go to the ends.
void rail_keys(kit::Context& ctx, const std::vector<RailItem>& items, UiDraft& draft) {
  // Without a focused row the function leaves before touching any key, so arrows, Home and End
  // stay available to controls on the page.
  const auto at = std::find_if(items.begin(), items.end(),
                               [&](const RailItem& i) { return ctx.has_focus(rail_id(i.section)); });
  if (at == items.end()) return;
  const std::size_t n = items.size(), p = std::size_t(at - items.begin());
  std::size_t next = p;
  // Adding n before taking 1 away keeps the unsigned index from wrapping below zero: with four
  // rows, Up from 0 gives (0 + 4 - 1) % 4 = 3, and Down from 3 gives 0.
  if (ctx.consume_key(kit::Modifiers::none(), kit::Key::ArrowDown)) next = (p + 1) % n;
  else if (ctx.consume_key(kit::Modifiers::none(), kit::Key::ArrowUp)) next = (p + n - 1) % n;
  else if (ctx.consume_key(kit::Modifiers::none(), kit::Key::Home)) next = 0;
  else if (ctx.consume_key(kit::Modifiers::none(), kit::Key::End)) next = n - 1;
  else return;
  ctx.move_focus(rail_id(items[next].section));
  draft.settings_section = items[next].section;
  // The rows of this frame are already drawn, so another frame is needed to show the moved focus
  // ring and highlight.
  ctx.request_repaint();
}

// Builds the scrolled page for either layout. It reads the section from the draft, so it has to
// run after the rail or the tab strip has had its chance to change it.
void page_area(kit::Ui& ui, kit::Rect area, std::string_view scroll_salt, kit::Margin margin, float min_page,
               const Palette& p, const UiTexts& t, const WorkspaceView& v, UiDraft& draft,
               std::vector<UiAction>& actions) {
  kit::Ui page = ui.child_ui(area, kit::Layout::top_down(), kit::Id::make(scroll_salt));
  page.set_item_spacing({8, 8});
  kit::ScrollAreaOptions so;
  // The section is part of the salt, as in "settings-detail-scroll-2", so each page has a scroll
  // area of its own and does not inherit the offset of the one shown before.
  so.id_salt = std::string(scroll_salt) + "-" + std::to_string(draft.settings_section);
  so.max_height = area.height();
  so.auto_shrink = false;
  kit::scroll_area(page, so, [&](kit::Ui& s) {
    kit::FrameStyle fs;
    fs.inner_margin = margin;
    kit::frame(s, fs, [&](kit::Ui& in) {
      // The page fills the area inside the margins but never goes under min_page; in a very small
      // window it is therefore wider than the room it has rather than squeezed further.
      const float w = std::max(min_page, area.width() - (margin.left + margin.right));
      show_page(in, w, p, t, v, draft, actions);
    });
  });
}

// Stacks the layout from the top of the body: tab strip from 4 to 38 px, rule at 42, page from 43
// down. The strip edits the section in place, so it must come before page_area().
void narrow(kit::Ui& ui, kit::Rect b, const Palette& p, const UiTexts& t, const WorkspaceView& v, UiDraft& draft,
            std::vector<UiAction>& actions) {
  {
    kit::Ui strip = ui.child_ui({{b.min.x + 12, b.min.y + 4}, {b.max.x - 12, b.min.y + 38}}, kit::Layout::top_down(),
                                kit::Id::make("settings-tab-strip"));
    std::vector<section_tabs::Option> options;
    for (const auto& item : rail_items(p, t, v)) options.push_back({item.section, item.label, item.icon});
    section_tabs::show(strip, "settings-section", options, draft.settings_section);
  }
  ui.painter().line_segment({b.min.x, b.min.y + 42}, {b.max.x, b.min.y + 42}, {1.0f, p.border});
  page_area(ui, {{b.min.x, b.min.y + 43}, b.max}, "settings-compact-scroll", {14, 14, 12, 12}, 200.0f, p, t, v, draft,
            actions);
}

// Rail on the left, page on the right. Rows come first, then the keys, then the page, so that both
// mouse and keyboard choices are settled before the page is picked.
void wide(kit::Ui& ui, kit::Rect b, const Palette& p, const UiTexts& t, const WorkspaceView& v, UiDraft& draft,
          std::vector<UiAction>& actions) {
  const bool dk = dark(p);
  kit::Painter& pt = ui.painter();
  // One corner carries the same 12 px radius as the window frame, so the fill follows the frame's
  // curve; the content clip is a plain rectangle and would not round it.
  pt.rect_filled({b.min, {b.min.x + kRailWidth, b.max.y}}, {0, 0, 12, 0},
                 dk ? blend_color(p.background, p.surface, 0.56f) : p.surface);
  pt.line_segment({b.min.x + kRailWidth, b.min.y}, {b.min.x + kRailWidth, b.max.y}, {1.0f, p.border});
  {
    // The 72 px at the bottom belong to the footer and stay reserved even when it is hidden. On a
    // very short body the list still gets 70 px.
    kit::Ui list = ui.child_ui({{b.min.x + 8, b.min.y + 10}, {b.min.x + 164, std::max(b.min.y + 80, b.max.y - 72)}},
                               kit::Layout::top_down(), kit::Id::make("settings-rail"));
    list.set_item_spacing({list.item_spacing().x, 3});
    // The group is a local of this block, so it covers the rows and ends before the footer and the
    // page are built.
    const kit::AccessGroup tabs(list.interact(list.max_rect(), list.id().with("tab-list"), kit::Sense::hover()), "",
                                kit::AccessRole::TabList);
    const auto items = rail_items(p, t, v);
    for (const auto& item : items) rail_row(list, item, p, v, draft);
    rail_keys(list.ctx(), items, draft);
  }
  if (shows_rail_footer(b.height())) {
    pt.line_segment({b.min.x + 10, b.max.y - 72}, {b.min.x + 162, b.max.y - 72}, {1.0f, scaled(p.border, 0.65f)});
    kit::Ui card = ui.child_ui({{b.min.x + 8, b.max.y - 64}, {b.min.x + 164, b.max.y - 10}}, kit::Layout::top_down(),
                               kit::Id::make("settings-rail-footer"));
    kit::FrameStyle fs;
    fs.fill = dk ? blend_color(p.background, p.accent, 0.06f) : blend_color(p.raised, p.accent, 0.03f);
    fs.stroke = {1.0f, scaled(p.border, 0.8f)};
    fs.corner_radius = kit::CornerRadius::same(8);
    fs.inner_margin = {9, 9, 8, 8};
    const RailFooter f = rail_footer(p, t, v.status->audio, v.settings->audio_buffer_frames);
    kit::frame(card, fs, [&](kit::Ui& in) { rail_status_card(in, f.line1, f.line2, f.dot, p.text, p.text_3); });
  }
  // The extra pixel skips the rule drawn at the rail's edge. At the 580 px where the rail first
  // appears, the page area is 580 - 173 = 407 px wide, well above its 220 px minimum.
  page_area(ui, {{b.min.x + kRailWidth + 1, b.min.y}, b.max}, "settings-detail-scroll", {16, 16, 14, 14}, 220.0f, p, t,
            v, draft, actions);
}

}  // namespace

// Sizes first, then centres what came out. A 1280 x 720 viewport gives 744 x 436 for width and
// body, a left offset of (1280 - 744) / 2 = 268 and a top offset of (720 - 436 - 49) / 2 = 117.5.
Geometry geometry(kit::Rect vp) {
  const float W = vp.width(), H = vp.height();
  Geometry g;
  // Leaves 48 px beside the window, but not at the price of going under 340: a 360 px viewport
  // gives 340 instead of 312. A viewport narrower than 340 is filled edge to edge in width.
  g.width = std::min(744.0f, std::max(std::min(340.0f, W), W - 48.0f));
  // The floor of 216 itself shrinks with the viewport, down to 140. Height 300 gives max(216, 188)
  // = 216; height 200 gives max(140, 88) = 140.
  g.body_height = std::min(436.0f, std::max(std::min(216.0f, std::max(H - 72.0f, 140.0f)), H - 112.0f));
  float ox = std::max(12.0f, (W - g.width) / 2.0f);
  // The 49 px are the header and its rule, the same sum that Geometry::height() adds. The minimum
  // of 34 wins over centring on low viewports, so the window may then reach past the lower edge.
  float oy = std::max(34.0f, (H - g.body_height - 49.0f) / 2.0f);
  // An unbounded viewport yields an infinite offset although the size is capped; falling back to
  // the minimum keeps the position usable.
  if (!std::isfinite(ox)) ox = 12.0f;
  if (!std::isfinite(oy)) oy = 34.0f;
  g.pos = {vp.min.x + ox, vp.min.y + oy};
  return g;
}

// The footer card starts 64 px above the bottom, and four 35 px rows with 3 px gaps, starting at
// 10, end at 159. A body of 223 puts the card at exactly 159, below the last row.
bool shows_rail_footer(float body_height) { return body_height - 64.0f > 158.0f; }

// Tests ready before connecting, in the same order and with the same colours as audio_dot(), so
// the footer and the rail's audio dot agree. Change the two together.
RailFooter rail_footer(const Palette& p, const UiTexts& t, const app::AudioState& audio, std::uint32_t frames) {
  if (const auto* r = audio.ready()) {
    // A rate the device did not report shows as 0.0 kHz; the latency then
    // uses the usual 48 kHz rather than dividing by almost nothing.
    const double shown = double(r->sample_rate);
    // `frames` is the buffer size from the settings; the text shows l.frames, the count this call
    // returns, which is why the setting is not printed directly.
    const StreamLatency l = stream_latency(audio, frames);
    char l1[64], l2[48];
    std::snprintf(l1, sizeof l1, "%.1f kHz · %u", shown / 1000.0, unsigned(l.frames));
    // Time is held frames over rate: 512 frames at 48000 per second print as "~10.7 ms". The
    // device name is appended as a string afterwards, so its length is not bound by the small
    // buffer.
    std::snprintf(l2, sizeof l2, "~%.1f ms · ", double(l.held) / l.rate * 1000.0);
    return {l1, std::string(l2) + r->device_name, p.success};
  }
  if (audio.connecting()) return {std::string(t.connecting), std::string(t.audio_output), p.info};
  return {std::string(t.audio_unavailable), std::string(t.retry_audio), p.danger};
}

Rgba audio_dot(const Palette& p, const app::AudioState& a) {
  if (a.ready()) return p.success;
  if (a.connecting()) return p.info;
  return p.danger;
}

// Success needs all five counters at zero; a single event in any of them is enough for the warning
// colour.
Rgba diagnostics_dot(const Palette& p, const app::PerformanceFigures& f) {
  if (f.overrun_blocks != 0 || f.skipped_note_ons != 0 || f.stream_decode_errors != 0 || f.device_underruns != 0)
    return p.warning;
  return f.engine_commands_dropped == 0 ? p.success : p.warning;
}

void rail_status_card(kit::Ui& ui, const std::string& line1, const std::string& line2, Rgba dot, Rgba text,
                      Rgba muted) {
  ui.set_item_spacing({ui.item_spacing().x, 4});
  const float w = ui.available_size().x;
  ui.allocate_ui_with_layout({w, 15}, kit::Layout::left_to_right(kit::Align::Center), [&](kit::Ui& row) {
    row.set_item_spacing({5, 0});
    auto [cell, r] = row.allocate_exact_size({7, 7}, kit::Sense::hover());
    row.painter().circle_filled(cell.center(), 3.0f, dot);
    // Taken after the dot's cell has been allocated, so the text is cut to what is left of the row
    // rather than to the whole card.
    const kit::Rect rest = row.available_rect();
    line_at(row, line1, {10.5f, kit::FontFamily::proportional()}, text, rest.min.x, rest.center().y, rest.width());
  });
  ui.allocate_ui_with_layout({w, 14}, kit::Layout::left_to_right(kit::Align::Center), [&](kit::Ui& row) {
    const kit::Rect rest = row.available_rect();
    line_at(row, line2, {10.0f, kit::FontFamily::proportional()}, muted, rest.min.x, rest.center().y, rest.width());
  });
}

// The draft is const here: a page cannot switch sections or close the window, only append actions.
void show_page(kit::Ui& ui, float page_width, const Palette& p, const UiTexts& t, const WorkspaceView& v,
               const UiDraft& draft, std::vector<UiAction>& actions) {
  const kit::Pos2 at = ui.cursor();
  // The huge height lets a page grow as long as its rows need; the visible part is limited by the
  // scroll area around it.
  kit::Ui page = ui.child_ui({at, {at.x + page_width, at.y + 1e6f}}, kit::Layout::top_down(),
                             kit::Id::make("settings-page"));
  page.set_item_spacing({8, 8});
  // Section 0 and any byte without a case of its own end at the appearance page, so an unknown
  // stored value still shows something.
  switch (draft.settings_section) {
    case 1: audio_page::show(page, p, t, v, actions); break;
    case 2: performance_page::show(page, p, t, v, actions); break;
    case 3: diagnostics_page::show(page, p, t, v, actions); break;
    default: appearance_page::show(page, p, t, v, actions); break;
  }
  // The page keeps its width even when its rows are narrower.
  page.allocate_space({page_width, 0});
  // The page was laid out in a child, so the parent has to be moved past it; the scroll area
  // learns the content's length that way.
  ui.advance_after(page, kit::Sense::hover());
}

// Expects `size` to include the header and the rule. Spacing is set to zero first, because any gap
// between the three stacked parts would break the sum below.
void body(kit::Ui& ui, kit::Vec2 size, const Palette& p, const UiTexts& t, const WorkspaceView& v, UiDraft& draft,
          bool& close, std::vector<UiAction>& actions) {
  ui.set_item_spacing({0, 0});
  const float w = size.x;
  header(ui, w, p, t, close);
  ui.ctx().mark_dialog_body();
  auto [rule, r1] = ui.allocate_exact_size({w, 1}, kit::Sense::hover());
  ui.painter().line_segment({rule.min.x, rule.center().y}, {rule.max.x, rule.center().y}, {1.0f, p.border});
  // Takes off the same 48 + 1 that Geometry::height() added, so this rectangle has the body_height
  // that the footer test works with.
  const kit::Rect b = ui.allocate_space({w, size.y - kHeaderHeight - 1});
  if (w < kWideFrom) narrow(ui, b, p, t, v, draft, actions);
  else wide(ui, b, p, t, v, draft, actions);
}

// Does not look at draft.overlay but overwrites it, with Settings as long as nothing closes the
// window. Call it only while that overlay is wanted, or the call itself opens the window.
void show(kit::Context& ctx, const Palette& p, const UiTexts& t, const WorkspaceView& v, UiDraft& draft,
          std::vector<UiAction>& actions) {
  const kit::Rect vp = ctx.screen_rect();
  const Geometry g = geometry(vp);
  // Read before anything is drawn, since a popup on a page may close during this frame. Its Escape
  // then dismisses the popup alone, and the window needs a second press.
  const bool popup_was_open = ctx.any_popup_open();
  bool close = false;
  kit::AreaOptions ao;
  ao.id = kit::Id::make("corvina-settings-window");
  ao.pos = g.pos;
  ao.width = g.width;
  kit::show_area(ctx, ao, [&](kit::Ui& area) {
    const kit::Rect r = kit::Rect::from_min_size(g.pos, {g.width, g.height()});
    // A reader meets the window as a dialog holding its own controls; the
    // keyboard focus moves in when it opens and stays inside.
    kit::DialogScope dialog(ctx, ao.id, r, t.settings_title, t.settings_subtitle, false);
    const bool dk = dark(p);
    const kit::Shadow shadow = kit::FrameStyle::window(*ctx.style()).shadow;
    area.painter().shadow(r, kit::CornerRadius::same(12), shadow);
    area.painter().rect(r, kit::CornerRadius::same(12), dk ? p.surface_2 : p.raised,
                        {1.0f, dk ? scaled(p.border_strong, 0.85f) : p.border});
    kit::Ui content = area.child_ui(r, kit::Layout::top_down(), kit::Id::make("corvina-settings-body"));
    // On low viewports the window is taller than the space: at height 200 it starts at 34 and is
    // 189 high, ending at 223. The clip cuts the content at the viewport's edge.
    content.set_clip_rect(r.intersect(vp));
    body(content, {g.width, g.height()}, p, t, v, draft, close, actions);
    // The frame was only painted and the content sits in a child, so the area claims the window's
    // rectangle here itself.
    area.allocate_rect(r, kit::Sense::hover());
  });
  if (!popup_was_open && ctx.consume_key(kit::Modifiers{}, kit::Key::Escape)) close = true;
  draft.overlay = close ? OverlayKind::None : OverlayKind::Settings;
  // The frame without the window, and its closing heard by a reader, come
  // at once rather than with the next input.
  if (close) ctx.request_repaint();
}

}  // namespace settings_window

namespace section_tabs {

// An empty list also gives 0, which is then no valid index; show() leaves early for that reason.
std::size_t selected_option(const std::vector<Option>& options, std::uint8_t selected) {
  for (std::size_t i = 0; i < options.size(); ++i)
    if (options[i].section == selected) return i;
  return 0;
}

void show(kit::Ui& ui, std::string_view id, const std::vector<Option>& options, std::uint8_t& selected) {
  if (options.empty()) return;
  std::vector<kit::TabItem> items;
  for (const auto& o : options) items.push_back({std::nullopt, o.label, o.icon, 1});
  std::size_t index = selected_option(options, selected);
  kit::TabsOptions to;
  to.items = items;
  to.id_salt = kit::Id::make(id);
  to.selected = &index;
  // The section is written only after a real change. A byte that matches no option highlights the
  // first tab but stays as it was until the user picks one.
  if (kit::tabs::show(to, ui).changed() && index < options.size()) selected = options[index].section;
}

}  // namespace section_tabs
}  // namespace corvina::ui
