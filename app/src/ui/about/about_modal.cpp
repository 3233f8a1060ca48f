/*
 * Draws the About dialog as a modal with two tabs, built anew on each call from the palette, the
 * texts and the caller's state. The overview body stacks a header card, the capability tiles, a
 * strip that leads to the other tab, and a footer; the second body lists entries filtered by
 * category. The chosen tab and category belong to the caller and are written through references.
 * Web links are opened through the context at once, while a request to open the notice travels
 * back as a path in the result.
 */
#include "ui/about/about_modal.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "accessibility/widget_description.hpp"
#include "animation/transition.hpp"
#include "components/button/button.hpp"
#include "components/chip/chip.hpp"
#include "components/modal/widget.hpp"
#include "components/settings_row/widget.hpp"
#include "components/tabs/widget.hpp"
#include "theme/theme.hpp"
#include "fonts/kit_fonts.hpp"
#include "toolkit/containers.hpp"
#include "ui/wash.hpp"

namespace corvina::ui {

namespace {

kit::FontId prop(float size) { return {size, kit::FontFamily::proportional()}; }

// Lays the text out at the available width, reserves the size that came out and paints the galley
// there. The width is at least 1, so a row with no space left still gives the layout a positive
// width. The text is painted directly and not through a label, so it is reported separately with
// its response.
void wrapped(kit::Ui& ui, std::string_view text, float size, Rgba color) {
  const float w = std::max(ui.available_size().x, 1.0f);
  auto g = ui.ctx().layout(std::string(text), prop(size), color, w, kit::WrapMode::Wrap);
  auto [r, resp] = ui.allocate_exact_size({std::min(w, g->size.x), g->size.y}, kit::Sense::hover());
  ui.painter().galley_with_color(r.min, g, color);
  kit::report_text(resp, text);
}

struct CapabilityTile {
  // Pointers to members instead of strings: the table stays constexpr, and the wording is taken
  // from whichever UiTexts is passed in when the tile is drawn.
  std::string_view UiTexts::*title;
  std::string_view UiTexts::*detail;
  int colour;  // 0 accent, 1 info, 2 indigo, 3 success
  kit::IconKind icon;
};
constexpr std::array<CapabilityTile, 4> kTiles{{
    {&UiTexts::engines_tile_title, &UiTexts::engines_tile_detail, 0, kit::IconKind(102)},
    {&UiTexts::keys_tile_title, &UiTexts::keys_tile_detail, 1, kit::IconKind(123)},
    {&UiTexts::input_tile_title, &UiTexts::input_tile_detail, 2, kit::IconKind(127)},
    {&UiTexts::free_tile_title, &UiTexts::free_tile_detail, 3, kit::IconKind(217)},
}};

// Index 2 is a fixed colour that does not follow the palette; an index outside 0 to 2 gives the
// success colour.
Rgba tile_colour(const Palette& p, int which) {
  switch (which) {
    case 0: return p.accent;
    case 1: return p.info;
    case 2: return Rgba::from_rgb(99, 102, 241);
    default: return p.success;
  }
}

// Placeholder entries of the other-apps tab: generic names, no real product.
struct AppEntry {
  // Salts the id of the entry's clickable cell, so entries that share a row need different keys.
  std::string_view key;
  std::string_view UiTexts::*name;
  std::string_view UiTexts::*blurb;
  // The same number as the filter's index in other_apps_tab, where 0 stands for all. An entry
  // numbered 0 or above 3 would not be listed, because the tab walks through 1 to 3 only.
  std::uint8_t category;  // 1 audio, 2 creative, 3 tools
  std::string_view url;
};
constexpr std::array<AppEntry, 11> kApps{{
    {"app-1", &UiTexts::app_1_name, &UiTexts::app_1_blurb, 1, "https://corvina.example/apps/1"},
    {"app-2", &UiTexts::app_2_name, &UiTexts::app_2_blurb, 1, "https://corvina.example/apps/2"},
    {"app-3", &UiTexts::app_3_name, &UiTexts::app_3_blurb, 1, "https://corvina.example/apps/3"},
    {"app-4", &UiTexts::app_4_name, &UiTexts::app_4_blurb, 1, "https://corvina.example/apps/4"},
    {"app-5", &UiTexts::app_5_name, &UiTexts::app_5_blurb, 2, "https://corvina.example/apps/5"},
    {"app-6", &UiTexts::app_6_name, &UiTexts::app_6_blurb, 2, "https://corvina.example/apps/6"},
    {"app-7", &UiTexts::app_7_name, &UiTexts::app_7_blurb, 2, "https://corvina.example/apps/7"},
    {"app-8", &UiTexts::app_8_name, &UiTexts::app_8_blurb, 2, "https://corvina.example/apps/8"},
    {"app-9", &UiTexts::app_9_name, &UiTexts::app_9_blurb, 3, "https://corvina.example/apps/9"},
    {"app-10", &UiTexts::app_10_name, &UiTexts::app_10_blurb, 3, "https://corvina.example/apps/10"},
    {"app-11", &UiTexts::app_11_name, &UiTexts::app_11_blurb, 3, "https://corvina.example/apps/11"},
}};

// The content is laid out first, and the card's rectangle that results is then used to fill two
// shape slots reserved beneath it. The artwork may be null.
void header_card(kit::Ui& ui, const Palette& p, const UiTexts& t, const AboutArtwork* art) {
  const bool dk = p.is_dark();
  kit::FrameStyle fs;
  const Rgba fill = dk ? blend_color(p.background, p.surface, 0.78f) : blend_color(p.raised, p.surface, 0.35f);
  fs.stroke = {1.0f, blend_color(p.border, p.accent, dk ? 0.34f : 0.24f)};
  fs.corner_radius = kit::CornerRadius::same(12);
  fs.inner_margin = {14, 14, 11, 11};
  // Fill and wash go under the content; their size is known afterwards.
  const kit::ShapeIdx fill_slot = ui.painter().add_reserved();
  // Reserved after the fill and before the content, so the wash lies over the fill and under the
  // text. Swapping the two reservations would hide the wash behind the fill.
  const kit::ShapeIdx wash_slot = ui.painter().add_reserved();
  const kit::Response card = kit::frame(ui, fs, [&](kit::Ui& in) {
    // Claims the full width with no height, so the card spans the space even when its content is
    // narrow.
    in.allocate_space({in.available_size().x, 0});
    in.with_layout(kit::Layout::left_to_right(kit::Align::Min), [&](kit::Ui& row) {
      row.set_item_spacing({14, 0});
      auto [tile, r] = row.allocate_exact_size({66, 66}, kit::Sense::hover());
      row.painter().rect_filled(tile, kit::CornerRadius::same(16),
                                dk ? blend_color(p.surface_2, p.accent, 0.14f) : p.raised);
      row.painter().rect_stroke(tile, kit::CornerRadius::same(16), {1.0f, blend_color(p.border, p.accent, 0.42f)});
      // Without artwork the plate stays empty but keeps its size, so the text column beside it
      // does not move.
      if (art) {
        const kit::Rect img = kit::Rect::from_center_size(tile.center(), {56, 56});
        row.painter().image(art->own, img, {{0, 0}, {1, 1}}, Rgba::white(), kit::CornerRadius::same(13));
      }
      row.vertical([&](kit::Ui& col) {
        col.set_item_spacing({0, 4});
        col.horizontal([&](kit::Ui& title) {
          title.set_item_spacing({7, 0});
          title.label_with("Corvina", kit::text_style::font_id(title, 20.5f), p.text);
          kit::badge::show(title, {kVersionText, kit::Tone::Info});
          kit::badge::show(title, {t.free_badge, kit::Tone::Success});
        });
        col.label_with(std::string(t.tagline), prop(12), p.text_2);
        col.add_space(1);
        col.horizontal_wrapped([&](kit::Ui& links) {
          links.set_item_spacing({7, 7});
          kit::ButtonOptions site;
          site.text = t.website_link;
          site.leading_icon = kit::IconKind(196);
          site.trailing_icon = kit::IconKind(17);
          site.variant = kit::ButtonVariant::Primary;
          site.size = kit::ControlSize::Small;
          if (kit::button::show(links, site).clicked()) links.ctx().open_url(std::string(kWebsiteUrl), true);
          kit::ButtonOptions privacy;
          privacy.text = t.privacy_link;
          privacy.leading_icon = kit::IconKind(146);
          privacy.variant = kit::ButtonVariant::Ghost;
          privacy.size = kit::ControlSize::Small;
          if (kit::button::show(links, privacy).clicked()) links.ctx().open_url(std::string(kPrivacyUrl), true);
        });
      });
    });
  });
  // The stroke is left empty here because the frame style above already carries the border.
  ui.painter().set(fill_slot, kit::RectShape{card.rect, kit::CornerRadius::same(12), fill, {}, kit::StrokeKind::Inside});
  // One unit in on each side, the width of the border, so that the wash does not paint over it.
  const kit::Rect in = card.rect.shrink(1);
  const Rgba tl = wash::with_opacity(p.accent, dk ? 0.075f : 0.042f);
  const Rgba tr = premultiplied(p.info.r, p.info.g, p.info.b, dk ? 13 : 7);
  const Rgba bl = wash::with_opacity(p.accent, dk ? 0.02f : 0.01f);
  kit::Mesh mesh = wash::corner_gradient(in.min, in.max, tl, tr, Rgba{}, bl);
  // With an empty mesh the reserved slot is simply left as it was, and the card shows its plain
  // fill.
  if (!mesh.vertices.empty())
    ui.painter().set(wash_slot, kit::MeshShape{std::make_shared<const kit::Mesh>(std::move(mesh))});
}

// Reserves the tile as one block and places everything in it by offsets from its edges. The icon's
// plate is 28 wide and centred 24 from the left, so it covers 10 to 38, and the texts begin at 48.
// A change to the plate's size moves the texts along, since they start from its right edge.
void capability_tile(kit::Ui& ui, const Palette& p, const UiTexts& t, const CapabilityTile& c, float w) {
  const bool dk = p.is_dark();
  auto [T, resp] = ui.allocate_exact_size({w, 46}, kit::Sense::hover());
  kit::Painter& pt = ui.painter();
  pt.rect_filled(T, kit::CornerRadius::same(9),
                 dk ? blend_color(p.background, p.surface, 0.72f) : blend_color(p.raised, p.surface, 0.45f));
  pt.rect_stroke(T, kit::CornerRadius::same(9), {1.0f, p.border});
  const Rgba colour = tile_colour(p, c.colour);
  const kit::Rect chip = kit::Rect::from_center_size({T.min.x + 24, T.center().y}, {28, 28});
  pt.rect_filled(chip, kit::CornerRadius::same(7), premultiplied(colour.r, colour.g, colour.b, dk ? 32 : 20));
  kit::paint_icon(c.icon, pt, kit::Rect::from_center_size(chip.center(), {14.5f, 14.5f}),
                  overview::tile_icon_color(colour, dk));
  // The title is part of the id because the same code builds the text area of each tile, and the
  // areas need to be told apart.
  kit::Ui texts = ui.child_ui({{chip.max.x + 10, T.min.y + 5}, {T.max.x - 10, T.max.y - 5}}, kit::Layout::top_down(),
                              kit::Id::make("bento-tile").with(std::string(t.*c.title)));
  texts.set_item_spacing({0, 1});
  texts.label_with(std::string(t.*c.title), kit::text_style::font_id(texts, 12.0f), p.text);
  texts.label_with(std::string(t.*c.detail), prop(10.5f), p.text_2);
}

// Paints a full-width strip by hand and gives whether it was clicked; switching the tab is left to
// the caller. As it is no kit button, it has to describe itself as one and set the hand cursor on
// its own.
bool other_apps_strip(kit::Ui& ui, const Palette& p, const UiTexts& t) {
  const kit::Id id = ui.id().with("about-other-apps-strip");
  const kit::Rect r = ui.allocate_space({ui.available_size().x, 56});
  const kit::Response resp = ui.interact(r, id, kit::Sense::click_only());
  kit::report_widget(resp, [&] {
    kit::WidgetDescription d = kit::button_description(t.other_apps_title, resp.enabled, false);
    d.description = std::string(t.other_apps_subtitle);
    return d;
  });
  // One eased value drives the fill, the border and the colour of the text at the right, so they
  // change together. Halfway through, at 0.5, the border is blended 0.15 of the way to the accent.
  // The theme's reduced-motion setting is passed along.
  const float hov = kit::transition::animate_bool(kit::TransitionEasing::Smoothstep, ui.ctx(), id.with("hover"),
                                                  resp.hovered(), kit::current_theme(ui).reduced_motion != 0, 0.1f);
  if (resp.hovered()) ui.ctx().set_cursor_icon(kit::CursorIcon::PointingHand);
  kit::Painter& pt = ui.painter();
  const bool dk = p.is_dark();
  pt.rect_filled(r, kit::CornerRadius::same(10),
                 blend_color(dk ? blend_color(p.background, p.surface, 0.6f) : p.raised, p.accent, 0.05f * hov));
  pt.rect_stroke(r, kit::CornerRadius::same(10), {1.0f, blend_color(p.border, p.accent, 0.3f * hov)});
  kit::paint_icon(kit::IconKind(217), pt, kit::Rect::from_center_size({r.min.x + 22, r.center().y}, {16, 16}),
                  p.accent_strong);
  pt.text({r.min.x + 42, r.center().y - 8}, kit::Align2::left_center(), std::string(t.other_apps_title),
          kit::text_style::font_id(ui, 12.5f), p.text);
  pt.text({r.min.x + 42, r.center().y + 9}, kit::Align2::left_center(), std::string(t.other_apps_subtitle), prop(10.5f),
          p.text_2);
  pt.text({r.max.x - 28, r.center().y}, kit::Align2::right_center(), std::string(t.other_apps_more), prop(11),
          blend_color(p.text_2, p.accent_strong, hov));
  kit::paint_icon(kit::IconKind::ChevronRight, pt, kit::Rect::from_center_size({r.max.x - 16, r.center().y}, {12, 12}),
                  p.text_2);
  return resp.clicked();
}

// Draws the filter chips, then the entries of the chosen category or of all three in order, then a
// link to the site. The category is read again after the chips, so the list already follows a
// click made in the same frame.
void other_apps_tab(kit::Ui& ui, const Palette& p, const UiTexts& t, std::uint8_t& category) {
  const std::array<std::string_view, 4> filters{t.apps_all, t.apps_category_audio, t.apps_category_creative,
                                                t.apps_category_tools};
  ui.horizontal([&](kit::Ui& row) {
    row.set_item_spacing({6, 0});
    for (std::size_t i = 0; i < filters.size(); ++i) {
      kit::ChipOptions c;
      c.text = filters[i];
      // The chip's index is the category value itself, so the order of the filters must match the
      // numbers used in kApps.
      c.selected = category == i;
      if (kit::chip::show(row, c).response.clicked()) category = std::uint8_t(i);
    }
  });
  ui.add_space(4);
  const float avail = ui.available_size().x;
  const int columns = avail >= 480.0f ? 2 : 1;
  // The gaps are taken off before the width is divided: 500 available gives two columns of
  // floor((500 - 10) / 2) = 245. The minimum of 180 holds even when less space is available.
  const float cw = std::max(std::floor((avail - 10.0f * float(columns - 1)) / float(columns)), 180.0f);
  const std::array<std::string_view, 3> headings{t.apps_heading_audio, t.apps_heading_creative, t.apps_heading_tools};
  for (std::uint8_t cat = 1; cat <= 3; ++cat) {
    if (category != 0 && category != cat) continue;
    // Headings appear only when all categories are listed together; with one chosen, the selected
    // chip already names it.
    if (category == 0) {
      kit::SectionHeadingOptions h;
      h.title = std::string(headings[cat - 1]);
      kit::section_heading::show(ui, h);
    }
    std::vector<const AppEntry*> list;
    for (const auto& a : kApps)
      if (a.category == cat) list.push_back(&a);
    // Steps by whole rows. The inner bound keeps the last row short when the entries run out:
    // three entries in two columns give a row of two and a row of one.
    for (std::size_t i = 0; i < list.size(); i += std::size_t(columns)) {
      ui.with_layout(kit::Layout::left_to_right(kit::Align::Min), [&](kit::Ui& row) {
        // This gap must equal the 10 subtracted when the column width was worked out, or the cells
        // no longer fit the available width.
        row.set_item_spacing({10, 0});
        for (std::size_t j = i; j < std::min(list.size(), i + std::size_t(columns)); ++j) {
          const AppEntry& a = *list[j];
          const kit::Rect r = row.allocate_space({cw, 52});
          const kit::Response resp = row.interact(r, row.id().with(a.key), kit::Sense::click_only());
          // The cell is painted by hand, so it reports itself as a button, with the name as its
          // label and the blurb as its description.
          kit::report_widget(resp, [&] {
            kit::WidgetDescription d = kit::button_description(t.*a.name, resp.enabled, false);
            d.description = std::string(t.*a.blurb);
            return d;
          });
          kit::Painter& pt = row.painter();
          pt.rect_filled(r, kit::CornerRadius::same(9),
                         blend_color(p.is_dark() ? blend_color(p.background, p.surface, 0.72f) : p.raised, p.accent,
                                     resp.hovered() ? 0.05f : 0.0f));
          pt.rect_stroke(r, kit::CornerRadius::same(9), {1.0f, p.border});
          pt.text({r.min.x + 12, r.center().y - 8}, kit::Align2::left_center(), std::string(t.*a.name),
                  kit::text_style::font_id(row, 12.5f), p.text);
          pt.text({r.min.x + 12, r.center().y + 9}, kit::Align2::left_center(), std::string(t.*a.blurb), prop(10.5f),
                  p.text_2);
          if (resp.hovered()) row.ctx().set_cursor_icon(kit::CursorIcon::PointingHand);
          if (resp.clicked()) row.ctx().open_url(std::string(a.url), true);
        }
      });
    }
  }
  ui.add_space(10);
  kit::ButtonOptions site;
  site.text = t.apps_open_site;
  site.trailing_icon = kit::IconKind(17);
  site.variant = kit::ButtonVariant::Ghost;
  site.size = kit::ControlSize::Small;
  if (kit::button::show(ui, site).clicked()) ui.ctx().open_url(std::string(kWebsiteUrl), true);
}

}  // namespace

namespace overview {

// Two columns from a width of 420 on, otherwise one, and no tile narrower than 160. A width of 700
// gives floor((700 - 8) / 2) = 346 for each tile; 300 gives one tile of 300, and 100 gives one of
// 160. NaN is tested for by name because it compares false with everything: it would pass as wide
// enough for two columns and then come through std::max as the tile width.
Grid capability_grid(float w) {
  const int c = (std::isnan(w) || w < 420.0f) ? 1 : 2;
  const float tw = std::isnan(w) ? 160.0f : std::max(std::floor((w - 8.0f * float(c - 1)) / float(c)), 160.0f);
  return {c, tw};
}

Rgba tile_icon_color(Rgba tile, bool dark) { return dark ? blend_color(tile, Rgba::white(), 0.25f) : tile; }

std::string footer_line(const UiTexts& t) { return std::string(t.footer_lead) + " · " + std::string(t.sample_set_credit); }

// Draws the tab from top to bottom and gathers the clicks in the result, without acting on the tab
// or the notice itself. The failure flag counts only when there is a notice path: without one
// there is no button, the footer line takes the full width and no callout is shown.
Result show(kit::Ui& ui, const Palette& p, const UiTexts& t, const AboutArtwork* art,
            const std::optional<std::string>& notice_path, bool failed) {
  Result result;
  ui.set_item_spacing({ui.item_spacing().x, 8});
  header_card(ui, p, t, art);
  const Grid g = capability_grid(ui.available_size().x);
  for (std::size_t i = 0; i < kTiles.size(); i += std::size_t(g.columns)) {
    ui.with_layout(kit::Layout::left_to_right(kit::Align::Min), [&](kit::Ui& row) {
      // The same gap that capability_grid subtracts between columns; the two have to change
      // together.
      row.set_item_spacing({8, 0});
      for (std::size_t j = i; j < std::min(kTiles.size(), i + std::size_t(g.columns)); ++j)
        capability_tile(row, p, t, kTiles[j], g.tile_width);
    });
  }
  if (other_apps_strip(ui, p, t)) result.show_other_apps = true;
  {
    auto [r, resp] = ui.allocate_exact_size({ui.available_size().x, 1}, kit::Sense::hover());
    ui.painter().line_segment({r.min.x, r.center().y}, {r.max.x, r.center().y}, {1.0f, scaled(p.border, 0.55f)});
  }
  const std::string line = footer_line(t);
  if (notice_path) {
    ui.with_layout(kit::Layout::left_to_right(kit::Align::Min), [&](kit::Ui& row) {
      row.set_item_spacing({8, 0});
      kit::ButtonOptions b;
      b.text = t.open_notice;
      b.min_width = 116;
      b.leading_icon = kit::IconKind(54);
      b.variant = kit::ButtonVariant::Secondary;
      b.size = kit::ControlSize::Large;
      // The path is handed back and not opened here, so this code learns of a failure only through
      // the flag passed to a later call.
      if (kit::button::show(row, b).clicked()) result.open_path = *notice_path;
      row.vertical([&](kit::Ui& col) { wrapped(col, line, 10.0f, p.text_3); });
    });
    if (failed) {
      ui.add_space(6);
      kit::CalloutOptions o;
      o.title = std::string(t.notice_open_failed);
      o.id_salt = kit::Id::make("about-notice-open-failed");
      o.tone = kit::Tone::Danger;
      kit::callout::show(ui, o);
    }
  } else {
    wrapped(ui, line, 10.0f, p.text_3);
  }
  return result;
}

}  // namespace overview

namespace about_modal {

// Shows the modal for one frame. The caller keeps the tab and the category between calls, and
// finds in the result whether the modal is still open and whether the notice is to be opened.
AboutResult show(kit::Context& ctx, const Palette& p, const UiTexts& t, std::size_t, const AboutArtwork* art,
                 const std::optional<std::string>& notice_path, bool failed, std::uint8_t& tab,
                 std::uint8_t& category) {
  AboutResult result;
  kit::ModalOptions o;
  o.max_height = 520.0f;
  o.id = kit::Id::make("corvina-about");
  o.title = std::string(t.about_title);
  o.close_label = std::string(t.close);
  o.subtitle = std::string(t.tagline);
  o.width = 780.0f;
  o.icon = kit::IconKind(123);
  o.tone = kit::Tone::Info;
  // The tab shown in this frame: a tab chosen during it shows from the next
  // frame on, in its own scroll position.
  const std::uint8_t shown = tab == 1 ? 1 : 0;
  o.body_page = shown;
  const kit::ModalResult m = kit::modal::show(ctx, o, [&](kit::Ui& body) {
    // The count is taken from the table, so it follows when entries are added to or removed from
    // kApps.
    const std::array<kit::TabItem, 2> items{{{std::nullopt, std::string(t.about_tab_overview), kit::IconKind(132), 1},
                                             {std::to_string(kApps.size()), std::string(t.about_tab_apps),
                                              kit::IconKind(217), 1}}};
    // The tabs write into this copy, and the caller's value changes only when they report a
    // change. The body below goes by the tab fixed at the start of the frame, so it always matches
    // the page given to the modal.
    std::size_t selected = shown;
    kit::TabsOptions to;
    to.items = items;
    to.id_salt = kit::Id::make("about-section");
    to.selected = &selected;
    if (kit::tabs::show(to, body).changed()) tab = std::uint8_t(selected);
    body.add_space(2);
    if (shown == 1) {
      other_apps_tab(body, p, t, category);
    } else {
      const overview::Result r = overview::show(body, p, t, art, notice_path, failed);
      // Only the caller's value changes here, since the overview has already been drawn in this
      // frame.
      if (r.show_other_apps) tab = 1;
      result.open_path = r.open_path;
    }
  });
  // The newly chosen tab has not been drawn yet. Without this request it might not appear until
  // something else caused a repaint.
  if (tab != shown) ctx.request_repaint();
  result.open = !m.closed;
  return result;
}

}  // namespace about_modal
}  // namespace corvina::ui
