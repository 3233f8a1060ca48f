/*
 * Lays out and paints one frame of the window in immediate mode. `show` settles the density first,
 * draws the two bars, gives the space between them to `show_central`, then puts the overlay and
 * the border on top. What the user asks for is pushed into the action and command lists of the
 * returned output, while the draft is changed in place and carries pointer and overlay state to
 * the next frame. The density outlives the frame in the context's memory instead.
 */
#include "ui/workspace.hpp"

#include <algorithm>
#include <cmath>

#include "fonts/kit_fonts.hpp"
#include "theme/theme.hpp"
#include "toolkit/context.hpp"
#include "ui/chrome/bar.hpp"
#include "ui/chrome/status_bar.hpp"
#include "ui/compact_panel.hpp"
#include "ui/deck.hpp"
#include "ui/device_menu.hpp"
#include "ui/keybed.hpp"
#include "ui/resize_zones.hpp"
#include "ui/selector_row.hpp"
#include "ui/texts.hpp"
#include "ui/wash.hpp"
#include "ui/about/about_modal.hpp"
#include "ui/settings/settings_window.hpp"

namespace corvina::ui {

LayoutDensity responsive_density(kit::Context& ctx) {
  const kit::Id id = kit::Id::make(kDensityId);
  const auto* stored = ctx.memory().get_temp<std::uint8_t>(id);
  // `previous` stays empty when nothing is stored yet or when the stored byte is above 2, so no
  // out-of-range value is cast to a density; `next_density` then has to choose without a history.
  std::optional<LayoutDensity> previous;
  if (stored && *stored <= 2) previous = static_cast<LayoutDensity>(*stored);
  const kit::Rect screen = ctx.screen_rect();
  // A resize through the window manager holds the button outside the
  // toolkit's view; the shell reports it in the viewport.
  const bool held = ctx.input().primary_down() || ctx.input().viewport().resizing;
  const LayoutDensity d = next_density(previous, screen.width(), screen.height(), held);
  // Stored on every call, changed or not. A second call in the same frame would take this result
  // as its previous density, so `show` calls it once and hands the value down.
  ctx.memory().insert_temp(id, static_cast<std::uint8_t>(d));
  return d;
}

namespace workspace {

namespace {

// The two colours go to the first two corners; the other two take the default Rgba.
void paint_wash(kit::Painter& painter, kit::Rect r, Rgba c0, Rgba c1) {
  wash::paint_corner_gradient(painter, r, c0, c1, Rgba{}, Rgba{});
}

// Stacks the central blocks from top to bottom. Each block takes its rectangle from
// `available_rect`, so the `advance_after` of one must come before the next one asks, or both
// would start at the same place. The view's `settings`, `status` and `keyboard_map` are
// dereferenced without a check and must be set, although they default to null.
void show_central(kit::Ui& ui, const Palette& palette, const UiTexts& texts, const WorkspaceView& view,
                  UiDraft& draft, LayoutDensity density, WorkspaceOutput& out) {
  const bool dark = palette.is_dark();
  const kit::Rect area = ui.max_rect();
  // Reduced motion leaves out both washes. They are painted before any child so that the controls
  // lie over them.
  if (!view.reduce_motion) {
    // A window 600 high leaves 527 between the bars and 507 inside the Roomy margin, which gives a
    // wash about 223 high. From an area height of about 546 the cap of 240 applies.
    const float h = std::min(0.44f * area.height(), 240.0f);
    paint_wash(ui.painter(), {area.min, {area.max.x, area.min.y + h}},
               wash::with_opacity(palette.accent, dark ? 0.048f : 0.026f),
               wash::with_opacity(palette.info, dark ? 0.028f : 0.018f));
    // A second, fainter wash over the top 88 units adds to the first one there. Its info end has
    // 0.7 of the accent's opacity, 0.0168 against 0.024 in the dark theme.
    const float a = dark ? 0.024f : 0.012f;
    paint_wash(ui.painter(), {area.min, {area.max.x, area.min.y + 88.0f}}, wash::with_opacity(palette.accent, a),
               wash::with_opacity(palette.info, 0.7f * a));
  }
  // The selector row, the device notice and the console strip come before
  // the piano deck; the deck takes what is left.
  const bool roomy = density == LayoutDensity::Roomy;
  const float gap = roomy ? 8.0f : 6.0f;
  {
    kit::Ui row = ui.child_ui(ui.available_rect(), kit::Layout::top_down(), kit::Id::make("corvina-stage-selectors"));
    selector_row::show(row, palette, texts, view, !roomy, out.actions);
    ui.advance_after(row, kit::Sense::hover());
  }
  ui.add_space(gap);
  {
    kit::Ui notice = ui.child_ui(ui.available_rect(), kit::Layout::top_down(), kit::Id::make("corvina-stage-notice"));
    // An empty region would still count as an item and add spacing.
    if (device_notice::show(notice, palette, texts, view, out.actions)) {
      ui.advance_after(notice, kit::Sense::hover());
      ui.add_space(gap);
    }
  }
  if (roomy) {
    const kit::Rect avail = ui.available_rect();
    // The console gets a fixed height of 88, so unlike the compact panel it is not offered the
    // whole remaining area.
    kit::Ui console = ui.child_ui({avail.min, {avail.max.x, avail.min.y + 88.0f}}, kit::Layout::top_down(),
                                  kit::Id::make("corvina-stage-console"));
    deck::show(console, {&palette, &texts, &view, &draft, &out.actions, &out.commands});
    ui.advance_after(console, kit::Sense::hover());
  } else {
    kit::Ui panel = ui.child_ui(ui.available_rect(), kit::Layout::top_down(),
                                kit::Id::make("corvina-stage-compact-controls"));
    // This branch serves every density other than Roomy, so the panel is told which one it is.
    compact_panel::show(panel, {&palette, &texts, &view, &draft, &out.actions, &out.commands}, density);
    ui.advance_after(panel, kit::Sense::hover());
  }
  // The draft keeps the pointer state as bytes. It is unpacked here, worked on by the piano, and
  // written back after the call; without the write-back the next frame would not know that a key
  // is held by the pointer.
  keybed::PointerKeyState pointer{draft.pointer_playing != 0, draft.pointer_note};
  const auto& s = *view.settings;
  kit::Ui piano = ui.child_ui(ui.available_rect(), kit::Layout::top_down(), kit::Id::make("corvina-stage-piano"));
  keybed_housing::show(piano, palette, texts, view.status->keybed, *view.keyboard_map, pointer, view.reduce_motion,
                       s.show_note_labels, s.show_keyboard_hints, out.commands,
                       density == LayoutDensity::Roomy ? keybed_housing::Mode::Normal : keybed_housing::Mode::Compact);
  ui.advance_after(piano, kit::Sense::hover());
  draft.pointer_playing = pointer.playing ? 1 : 0;
  draft.pointer_note = pointer.note;
}

}  // namespace

WorkspaceOutput show(kit::Ui& root, const Palette& palette, const WorkspaceView& view, UiDraft& draft) {
  WorkspaceOutput out;
  kit::Context& ctx = root.ctx();
  const UiTexts& texts = ui_texts_for(view.ui_language);
  const LayoutDensity density = responsive_density(ctx);
  const bool maximized = ctx.input().viewport().maximized;
  // A maximised or fullscreen window has no edge of its own to drag, so it gets neither rounded
  // corners nor border nor resize zones.
  const bool framed = !maximized && !ctx.input().viewport().fullscreen;
  const kit::Rect screen = root.max_rect();
  // Rounded corners need a window that can show through them.
  const bool rounded = framed && ctx.input().viewport().transparent;
  const float r = rounded ? 10.0f : 0.0f;

  // Top panel.
  const kit::Rect top{screen.min, {screen.max.x, screen.min.y + 44.0f}};
  // Only the outer corners are rounded, here the top two and in the bottom panel the lower two, so
  // the fills meet the central panel in straight edges.
  root.painter().rect_filled(top, {r, r, 0, 0}, palette.surface);
  {
    // The insets of 9 above and below leave 26 of the 44 units for the bar's content.
    kit::Ui bar = root.child_ui({{top.min.x + 14, top.min.y + 9}, {top.max.x - 12, top.max.y - 9}},
                                kit::Layout::left_to_right(kit::Align::Center), kit::Id::make("corvina-top-panel"));
    title_bar::show(bar, maximized, palette, texts, view.logo, draft, out.actions);
  }
  root.painter().line_segment({top.min.x, top.max.y}, {top.max.x, top.max.y}, {1.0f, palette.border});

  // Bottom panel.
  const kit::Rect bottom{{screen.min.x, screen.max.y - 29.0f}, screen.max};
  root.painter().rect_filled(bottom, {0, 0, r, r}, palette.surface);
  {
    kit::Ui bar = root.child_ui({{bottom.min.x + 14, bottom.min.y}, {bottom.max.x - 12, bottom.max.y}},
                                kit::Layout::left_to_right(kit::Align::Center), kit::Id::make("corvina-bottom-panel"));
    status_bar::show(bar, palette, texts, *view.status);
  }
  root.painter().line_segment(bottom.min, {bottom.max.x, bottom.min.y}, {1.0f, palette.border});

  // Central panel.
  const kit::Rect central{{screen.min.x, top.max.y}, {screen.max.x, bottom.min.y}};
  root.painter().rect_filled(central, kit::CornerRadius::same(0), palette.background);
  const float m = density == LayoutDensity::Roomy ? 10.0f : 8.0f;
  {
    kit::Ui body = root.child_ui(central.shrink(m), kit::Layout::top_down(), kit::Id::make("corvina-central-panel"));
    // The clip is the full central rectangle, not the shrunken body: content may paint into the
    // margin but not over the bars.
    body.set_clip_rect(central);
    show_central(body, palette, texts, view, draft, density, out);
  }

  // The open overlay, over the central panel.
  if (draft.overlay == OverlayKind::Settings) {
    settings_window::show(ctx, palette, texts, view, draft, out.actions);
  } else if (draft.overlay == OverlayKind::About) {
    // Unlike the settings window, the about window returns its outcome, and the overlay is closed
    // here. A notice path is only queued as an action; nothing is opened during layout.
    AboutResult about = about_modal::show(ctx, palette, texts, view.ui_language, view.artwork, view.notice_path,
                                          view.notice_open_failed, draft.about_tab, draft.products_category);
    if (!about.open) draft.overlay = OverlayKind::None;
    if (about.open_path) out.actions.push_back(action::OpenNotice{std::move(*about.open_path)});
  }

  if (framed) {
    // The shell resizes through its hit test by the same zones; here the
    // pointer gets the zone's resize cursor.
    ctx.set_resizable(true, kResizeCorner, kResizeEdge);
    // The cursor is touched only inside a zone, so elsewhere the one chosen by the widgets stays.
    if (auto pos = ctx.input().pointer_pos(); pos && screen.contains(*pos)) {
      if (const kit::HitZone zone = resize_zone(*pos, screen); zone != kit::HitZone::Normal)
        ctx.set_cursor_icon(kit::resize_cursor(zone));
    }
    const bool dark_look = kit::current_theme(root).dark != 0;
    // The border has its own foreground layer, as the root's painter would put it beneath content
    // in higher layers.
    kit::Painter border = ctx.layer_painter({kit::Order::Foreground, kit::Id::make("corvina-window-border")});
    border.rect_stroke(screen.shrink(0.5f), kit::CornerRadius::same(r),
                       {1.0f, dark_look ? kit::Color32{24, 24, 24, 24} : kit::Color32{0, 0, 0, 24}},
                       kit::StrokeKind::Inside);
  } else {
    // Set in both branches each frame, so resizing comes back by itself once the window is
    // restored.
    ctx.set_resizable(false, 0.0f, 0.0f);
  }
  return out;
}

}  // namespace workspace
}  // namespace corvina::ui
