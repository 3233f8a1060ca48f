/*
 * Draws the title bar with its three window buttons and turns clicks into viewport commands,
 * overlay changes in the draft, or actions for the caller. The bar claims its drag area first,
 * then lays out the logo and the name from the left and the buttons from the right. Whether the
 * window is maximized is passed in and not changed here; it picks the label, the glyph and the
 * command, so a click shows its effect once the caller passes the new state.
 */
#include "ui/chrome/bar.hpp"

#include <algorithm>

#include "components/icon_button/icon_button.hpp"
#include "fonts/kit_fonts.hpp"
#include "toolkit/context.hpp"

namespace corvina::ui {

namespace window_controls {

namespace {

constexpr float kRadius = 6.5f;
constexpr WindowControl kOrder[3] = {WindowControl::Minimize, WindowControl::Maximize, WindowControl::Close};

// The place from the left, which centre turns into a position. kOrder decides only the order in
// which the buttons are registered and drawn, so moving a button means changing this function.
int slot(WindowControl kind) {
  switch (kind) {
    case WindowControl::Minimize: return 0;
    case WindowControl::Maximize: return 1;
    case WindowControl::Close: return 2;
  }
  return 0;
}

// Darkens a channel to 80 percent, rounded to the nearest whole number: 255 gives 204, and 95
// gives 76.
std::uint8_t pressed_channel(std::uint8_t c) { return std::uint8_t(std::clamp(int(float(c) * 0.8f + 0.5f), 0, 255)); }

}  // namespace

// Without focus the three buttons share one grey, and only then does the dark flag matter. A
// pressed button is darkened and also made partly transparent, with an alpha of 204 out of 255.
Rgba fill_color(WindowControl kind, bool focused, bool dark, bool pressed) {
  std::uint8_t r, g, b;
  if (!focused) {
    if (dark) r = 85, g = 85, b = 92;
    else r = 202, g = 206, b = 218;
  } else {
    switch (kind) {
      case WindowControl::Close: r = 0xFF, g = 0x5F, b = 0x57; break;
      case WindowControl::Minimize: r = 0xFE, g = 0xBC, b = 0x2E; break;
      case WindowControl::Maximize: default: r = 0x28, g = 0xC8, b = 0x40; break;
    }
  }
  if (!pressed) return kit::Color32::from_rgb(r, g, b);
  return kit::Color32::from_rgba_unmultiplied(pressed_channel(r), pressed_channel(g), pressed_channel(b), 204);
}

// Takes the middle of the block's left edge. Centres lie 21 apart: with the edge at 100 they fall
// at 106.5, 127.5 and 148.5, which leaves 8 between circles of radius 6.5.
kit::Pos2 centre(kit::Pos2 left_centre, WindowControl kind) {
  return {left_centre.x + 21.0f * float(slot(kind)) + kRadius, left_centre.y};
}

std::string_view label(const UiTexts& t, WindowControl kind, bool maximized) {
  switch (kind) {
    case WindowControl::Minimize: return t.minimize;
    case WindowControl::Maximize: return maximized ? t.restore : t.maximize;
    case WindowControl::Close: return t.close;
  }
  return t.close;
}

// Two triangles, points 0 to 2 and 3 to 5, each the other mirrored through the centre. Normally
// their right angles are the outer corners, at 2.45 up and left and 2.45 down and right, so they
// point outwards. When maximized the right angles sit at 0.55 from the centre, and the triangles
// point inwards.
std::array<kit::Pos2, 6> maximize_glyph(kit::Pos2 c, bool maximized) {
  const float x = c.x, y = c.y;
  if (!maximized) {
    return {{{x - 2.45f, y - 0.55f}, {x - 2.45f, y - 2.45f}, {x - 0.55f, y - 2.45f},
             {x + 2.45f, y + 0.55f}, {x + 2.45f, y + 2.45f}, {x + 0.55f, y + 2.45f}}};
  }
  return {{{x - 0.55f, y - 2.45f}, {x - 0.55f, y - 0.55f}, {x - 2.45f, y - 0.55f},
           {x + 0.55f, y + 2.45f}, {x + 0.55f, y + 0.55f}, {x + 2.45f, y + 0.55f}}};
}

void show(kit::Ui& ui, const Palette& p, const UiTexts& t, bool maximized, bool focused) {
  auto [block, block_resp] = ui.allocate_exact_size(kBlockSize, kit::Sense::hover());
  const float cy = block.center().y;
  const bool dark = p.is_dark();
  const kit::Color32 glyph{0, 0, 0, 145};
  for (const WindowControl kind : kOrder) {
    const kit::Pos2 c = centre({block.min.x, cy}, kind);
    const kit::Rect r{{c.x - kRadius, cy - kRadius}, {c.x + kRadius, cy + kRadius}};
    const std::string text(label(t, kind, maximized));
    // Built from a fixed name and the kind, not from the label, so the button keeps its identity
    // when its text changes between maximize and restore.
    const kit::Id id = kit::Id::make("titlebar-window-control").with(std::uint64_t(kind));
    kit::Response resp = ui.interact(r, id, kit::Sense::click_only());
    resp.describe([&] { return kit::AccessNode{id, kit::AccessRole::Button, text, {}, r}; });
    resp.on_hover_text(text);

    kit::Painter& painter = ui.painter();
    painter.circle_filled(c, kRadius, fill_color(kind, focused, dark, resp.is_pointer_button_down_on()));
    painter.circle_stroke(c, kRadius, {0.75f, kit::Color32{0, 0, 0, std::uint8_t(focused ? 36 : 24)}});
    if (resp.hovered()) painter.circle_stroke(c, 5.5f, {1.5f, p.accent});
    // The pointer anywhere in the block brings up the glyphs of all three buttons, not just the
    // one beneath it. The button's own response is asked too, as its area lies on top of the
    // block's.
    if (block_resp.contains_pointer() || resp.contains_pointer()) {
      switch (kind) {
        case WindowControl::Minimize:
          painter.line_segment({c.x - 2.65f, c.y}, {c.x + 2.65f, c.y}, {1.2f, glyph});
          break;
        case WindowControl::Close:
          painter.line_segment({c.x - 2.25f, c.y - 2.25f}, {c.x + 2.25f, c.y + 2.25f}, {1.1f, glyph});
          painter.line_segment({c.x - 2.25f, c.y + 2.25f}, {c.x + 2.25f, c.y - 2.25f}, {1.1f, glyph});
          break;
        case WindowControl::Maximize: {
          const auto g = maximize_glyph(c, maximized);
          painter.convex_polygon({g[0], g[1], g[2]}, glyph, {});
          painter.convex_polygon({g[3], g[4], g[5]}, glyph, {});
          break;
        }
      }
    }
    if (!resp.clicked()) continue;
    using K = kit::ViewportCommand::Kind;
    switch (kind) {
      case WindowControl::Close: ui.ctx().send_viewport_cmd(kit::ViewportCommand::of(K::Close)); break;
      case WindowControl::Minimize: ui.ctx().send_viewport_cmd(kit::ViewportCommand::of(K::Minimize)); break;
      case WindowControl::Maximize:
        ui.ctx().send_viewport_cmd(kit::ViewportCommand::of(maximized ? K::Restore : K::Maximize));
        break;
    }
  }
}

}  // namespace window_controls

namespace title_bar {

namespace {

// Opens the overlay, or closes it when it is the one already open. The draft holds a single
// overlay, so opening one replaces another.
void toggle(UiDraft& draft, OverlayKind kind) { draft.overlay = draft.overlay == kind ? OverlayKind::None : kind; }

bool bar_button(kit::Ui& ui, std::string_view text, std::uint8_t icon, bool selected) {
  kit::IconButtonOptions o;
  o.text = text;
  o.icon = kit::IconKind(icon);
  o.dot = kit::kNoTone;
  o.variant = kit::ButtonVariant::Ghost;
  o.size = kit::IconButtonSize::Toolbar;
  o.selected = selected;
  return kit::icon_button::show(ui, o).clicked();
}

}  // namespace

// The order of calls matters: the drag area comes before the widgets, and the right-hand group is
// laid out in the space that the logo and the name leave over.
void show(kit::Ui& bar, bool maximized, const Palette& p, const UiTexts& t, std::optional<kit::TextureId> logo,
          UiDraft& draft, std::vector<UiAction>& actions) {
  kit::Context& ctx = bar.ctx();
  bar.set_min_interact_height(26.0f);
  const bool focused = ctx.input().viewport().focused;
  const kit::Rect r = bar.max_rect();
  // Registered before the widgets so that their presses stay theirs. Where
  // the shell cannot start a move itself, the zone hands presses to the
  // window manager through its hit test.
  ctx.add_window_drag_zone(bar.clip_rect().intersect(r));
  const kit::Response area = bar.interact(r, kit::Id::make(kDragId), {true, true, false});
  using K = kit::ViewportCommand::Kind;
  // The double click is tested first, so it changes the window's size and does not start a move in
  // the same frame.
  if (area.clicked() && area.double_clicked()) {
    ctx.send_viewport_cmd(kit::ViewportCommand::of(maximized ? K::Restore : K::Maximize));
  } else if (area.drag_started()) {
    ctx.send_viewport_cmd(kit::ViewportCommand::of(K::StartDrag));
  }

  kit::Ui row = bar.child_ui(r, kit::Layout::left_to_right(kit::Align::Center), kit::Id::make("corvina-titlebar-row"));
  row.set_item_spacing({8.0f, row.item_spacing().y});
  if (logo) {
    const kit::Rect cell = row.allocate_space({19.0f, 19.0f});
    row.painter().image(*logo, cell, {{0, 0}, {1, 1}}, kit::Color32::white(), kit::CornerRadius::same(5));
  }
  row.label_with("Corvina", kit::text_style::font_id(row, 13.0f), p.text);

  // Fills from the right edge inwards, so the first widget added ends up outermost: the window
  // buttons, then the divider, settings, about and the theme button.
  kit::Ui right = row.child_ui(row.available_rect(), kit::Layout::right_to_left(kit::Align::Center),
                               kit::Id::make("corvina-titlebar-right"));
  right.set_item_spacing({3.0f, right.item_spacing().y});
  window_controls::show(right, p, t, maximized, focused);
  {
    const kit::Rect cell = right.allocate_space({15.0f, 16.0f});
    const float x = cell.center().x;
    right.painter().line_segment({x, cell.min.y}, {x, cell.max.y}, {1.0f, p.border});
  }
  if (bar_button(right, t.settings_title, 195, draft.overlay == OverlayKind::Settings))
    toggle(draft, OverlayKind::Settings);
  if (bar_button(right, t.about_title, 132, draft.overlay == OverlayKind::About)) toggle(draft, OverlayKind::About);
  const bool dark = p.is_dark();
  // The label names the theme that a click switches to, not the present one.
  if (bar_button(right, dark ? t.theme_light : t.theme_dark, dark ? 200 : 201, false)) {
    // The theme is not changed here: the choice goes out as an action, and the repaint is
    // requested so that its effect does not wait for the next input.
    actions.push_back(action::SetTheme{dark ? startup::ThemeChoice::Light : startup::ThemeChoice::Dark});
    ctx.request_repaint();
  }
}

}  // namespace title_bar
}  // namespace corvina::ui
