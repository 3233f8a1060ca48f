/*
 * Draws the 88 px console strip: body and accent bar first, then the areas placed by
 * console_geometry, which are the patch monitor, the octave and toggle column, and the studio bay.
 * One set of patch weights is taken per call and feeds the tint mix, the accent bar and the
 * monitor, so they change together. The column only reads the settings; its clicks become entries
 * in the caller's action list, and a change shows once the settings passed in have changed.
 */
#include "ui/deck.hpp"

#include <algorithm>
#include <cmath>

#include "accessibility/widget_description.hpp"
#include "components/chip/chip.hpp"
#include "components/keycap/keycap.hpp"
#include "fonts/kit_fonts.hpp"
#include "ui/color.hpp"
#include "ui/performance_controls.hpp"
#include "ui/stage/stage.hpp"

namespace corvina::ui::deck {

namespace {

struct TintPair {
  Rgba primary, secondary;
};

// Patch 0 takes its primary from the palette and so follows the theme, while the other colours are
// fixed. Index 3 and anything else outside 0 to 2 share the default pair.
TintPair tint_of(const Palette& p, int patch) {
  switch (patch) {
    case 0: return {p.accent, kit::Color32::from_rgb(56, 189, 248)};
    case 1: return {kit::Color32::from_rgb(245, 158, 11), kit::Color32::from_rgb(167, 139, 250)};
    case 2: return {kit::Color32::from_rgb(14, 165, 233), kit::Color32::from_rgb(139, 92, 246)};
    default: return {kit::Color32::from_rgb(56, 189, 248), kit::Color32::from_rgb(236, 72, 153)};
  }
}

std::uint8_t weighted(const PatchWeights& w, const std::array<std::uint8_t, 4>& ch) {
  float v = 0.0f;
  for (int i = 0; i < 4; ++i) v += w.w[i] * float(ch[i]);
  return std::uint8_t(std::clamp(std::round(v), 0.0f, 255.0f));
}

std::string patch_summary(const UiTexts& t, std::size_t patch) {
  return std::string(t.patches[patch].name) + " · " + std::string(engine_label(t, patch));
}

// A row Wl wide, indented by Wi, items vertically centred.
void row(kit::Ui& ui, float indent, float width, float height, float spacing,
         const std::function<void(kit::Ui&)>& contents) {
  ui.horizontal([&](kit::Ui& line) {
    // The indent snaps to steps of 1/32 px: 1.35 becomes 43/32, which is 1.34375.
    if (indent > 0.0f) line.add_space(std::round(indent * 32.0f) / 32.0f);
    line.allocate_ui_with_layout({width, height}, kit::Layout::left_to_right(kit::Align::Center), [&](kit::Ui& r) {
      r.set_item_spacing({spacing, r.item_spacing().y});
      contents(r);
    });
  });
}

void vertical_divider(kit::Ui& ui, Rgba colour) {
  // The cell is 13 px wide for a 1 px line, which leaves 6 px clear on either side.
  const kit::Rect cell = ui.allocate_space({13.0f, 18.0f});
  const float x = cell.center().x;
  ui.painter().line_segment({x, cell.min.y}, {x, cell.max.y}, {1.0f, colour});
}

}  // namespace

ConsoleGeometry console_geometry(kit::Rect D) {
  ConsoleGeometry g;
  const float W = D.width();
  float M = 0.0f;
  if (W >= 760.0f) {
    g.monitor = true;
    // The monitor takes 29% of the strip, up to 370 px, a cap reached near a width of 1276. On a
    // strip 1000 wide starting at x 0 it spans 12 to 302.
    M = std::clamp(0.29f * W, 220.0f, 370.0f);
    g.monitor_area = {{D.min.x + 12, D.min.y + 9}, {D.min.x + 12 + M, D.min.y + 79}};
  }
  // The bay hangs off the right edge and takes 44% of the width until that reaches 260 px, at a
  // strip width of about 591.
  const float K = std::min(0.44f * W, 260.0f);
  g.bay = {{D.max.x - 12 - K, D.min.y + 9}, {D.max.x - 12, D.min.y + 79}};
  g.divider_x = (D.max.x - 12 - K) - 10;
  const float L = g.monitor ? D.min.x + 12 + M + 16 : D.min.x + 14;
  const float right = (D.max.x - 12 - K) - 22;
  // The column keeps at least 120 px however little the bay leaves. With the 1000 px strip, L is
  // 318 and right is 706, so it gets 388. A NaN right edge falls back to the minimum width.
  const float R = std::isnan(right) ? L + 120 : std::max(L + 120, right);
  g.centre = {{L, D.min.y + 9}, {R, D.max.y - 9}};
  return g;
}

Tints patch_tints(const Palette& p, const PatchWeights& w) {
  TintPair t[4];
  for (int i = 0; i < 4; ++i) t[i] = tint_of(p, i);
  // Gathers each channel across the four patches and mixes it by itself; alpha takes no part.
  auto mix = [&](bool primary) {
    auto pick = [&](int i) { return primary ? t[i].primary : t[i].secondary; };
    return kit::Color32::from_rgb(weighted(w, {pick(0).r, pick(1).r, pick(2).r, pick(3).r}),
                                  weighted(w, {pick(0).g, pick(1).g, pick(2).g, pick(3).g}),
                                  weighted(w, {pick(0).b, pick(1).b, pick(2).b, pick(3).b}));
  };
  return {mix(true), mix(false)};
}

// The upper octave is capped at 8, so base octave 7 reads C7–E8.
std::string range_text(int o) { return "C" + std::to_string(o) + "–E" + std::to_string(std::min(o + 2, 8)); }

// Every pointer in cx must be set, as must the view's settings and status, because they are
// dereferenced without a check.
void show(kit::Ui& ui, const DeckContext& cx) {
  const Palette& p = *cx.palette;
  const auto& view = *cx.view;
  const auto& s = *view.settings;
  const bool dark = p.is_dark();
  const float W = ui.available_size().x;
  auto [D, resp] = ui.allocate_exact_size({W, 88.0f}, kit::Sense::hover());
  const PatchWeights weights = stage::patch_morph(ui.ctx(), s.selected_patch, view.reduce_motion);
  const Tints tints = patch_tints(p, weights);

  const kit::CornerRadius r12 = kit::CornerRadius::same(12);
  // The body is painted before the areas are filled, since later painting covers it.
  ui.painter().rect_filled(D, r12, dark ? p.surface : p.raised);
  ui.painter().rect_stroke(D, r12, {1.0f, p.border});
  const float ym = D.center().y;
  // The accent bar is 36 px tall around the middle and starts 1 px in, beside the border stroke.
  ui.painter().rect_filled({{D.min.x + 1, ym - 18}, {D.min.x + 3.5f, ym + 18}}, kit::CornerRadius::same(1),
                           scaled(tints.primary, dark ? 0.9f : 0.78f));

  const ConsoleGeometry g = console_geometry(D);
  // The value indexes the patch texts directly, so selected_patch must be a valid index there.
  const std::size_t patch = std::size_t(s.selected_patch);
  if (g.monitor) {
    kit::Ui m = ui.child_ui(g.monitor_area, kit::Layout::top_down(), kit::Id::make("harmonic-oled-monitor"));
    // A named local keeps the text alive until show_monitor has returned.
    const std::string summary = patch_summary(*cx.texts, patch);
    stage::MonitorInput in;
    in.palette = &p;
    in.keybed = &view.status->keybed;
    in.base_octave = s.computer_base_octave;
    in.patch = &cx.texts->patches[patch];
    in.summary = summary;
    in.width = g.monitor_area.width();
    in.height = g.monitor_area.height();
    in.weights = weights;
    in.primary = tints.primary;
    in.secondary = tints.secondary;
    in.reduce_motion = view.reduce_motion;
    stage::show_monitor(m, in);
  }
  ui.painter().line_segment({g.divider_x, D.min.y + 14}, {g.divider_x, D.max.y - 14}, {1.0f, p.border});
  {
    kit::Ui c = ui.child_ui(g.centre, kit::Layout::top_down(), kit::Id::make("deck-center-controls"));
    show_computer_controls(c, cx);
  }
  {
    kit::Ui b = ui.child_ui(g.bay, kit::Layout::left_to_right(kit::Align::Center), kit::Id::make("studio-controls-bay"));
    show_studio_bay(b, p, *cx.texts, view, *cx.draft, *cx.actions, *cx.commands);
  }
}

void show_computer_controls(kit::Ui& ui, const DeckContext& cx) {
  const Palette& p = *cx.palette;
  const UiTexts& t = *cx.texts;
  const auto& s = *cx.view->settings;
  const bool dark = p.is_dark();
  const float V = ui.available_size().x;
  const bool wide = V >= 250.0f;
  const float Wl = std::min(V, 390.0f);
  // Content stops growing at 390 px, and 45% of the spare width goes to its left, a little off
  // centre: V of 500 gives an indent of 49.5.
  const float Wi = std::max(0.0f, (V - Wl) * 0.45f);
  const int octave = s.computer_base_octave;
  ui.push_id("computer-controls", [&](kit::Ui& col) {
    col.set_item_spacing({col.item_spacing().x, 8.0f});
    // Without the legend row below, the single row starts lower.
    col.add_space(wide ? 7.0f : 18.0f);
    row(col, Wi, Wl, 24.0f, 6.0f, [&](kit::Ui& r) {
      // The click only queues the shift. The pill beside it still shows the octave copied at the
      // start of this call.
      if (octave_button::show(r, t, -1).clicked()) cx.actions->push_back(action::ShiftOctave{-1});
      // The octave pill.
      const Rgba fill = dark ? blend_color(p.background, p.surface_2, 0.55f) : p.surface;
      const kit::FontId strong = kit::text_style::strong_monospace(11.0f);
      const kit::FontId small{10.0f, kit::FontFamily::monospace()};
      const std::string octave_text = std::string(t.octave) + " " + std::to_string(octave);
      const std::string range = range_text(octave);
      kit::Context& ctx = r.ctx();
      // The width is measured with the same strings and fonts that are painted below: 8 px padding
      // at each end and a 5 px gap. Change both places together or the text no longer fits the
      // pill.
      const float w = 8 + ctx.layout(octave_text, strong, p.text)->size.x + 5 + ctx.layout(range, small, p.text_3)->size.x + 8;
      auto [pill, pr] = r.allocate_exact_size({w, 22.0f}, kit::Sense::hover());
      r.painter().rect(pill, kit::CornerRadius::same(6), fill, {1.0f, p.border});
      const kit::Rect a = r.painter().text({pill.min.x + 8, pill.center().y}, kit::Align2::left_center(), octave_text,
                                           strong, p.text);
      r.painter().text({a.max.x + 5, pill.center().y}, kit::Align2::left_center(), range, small, p.text_3);
      // A reader hears the octave change wherever the focus is: Page Up on
      // the keybed, or the octave buttons.
      kit::report_widget(pr, [&] {
        kit::WidgetDescription d;
        d.label = octave_text + " " + range;
        d.live = true;
        return d;
      });
      if (octave_button::show(r, t, +1).clicked()) cx.actions->push_back(action::ShiftOctave{+1});
      vertical_divider(r, p.border);
      // Draws the chip in the state the settings hold and returns whether it was clicked. It flips
      // nothing itself; the caller queues an action carrying the new value.
      auto toggle_chip = [&](std::string_view text, std::uint8_t icon, bool on, std::string_view tip) {
        kit::ChipOptions o;
        o.text = text;
        o.leading_icon = kit::IconKind(icon);
        o.selected = on;
        o.toggle = true;
        auto chip = kit::chip::show(r, o);
        chip.response.on_hover_text(std::string(tip));
        return chip.response.clicked();
      };
      if (toggle_chip(t.notes_short, 115, s.show_note_labels, t.note_labels))
        cx.actions->push_back(action::ShowNoteLabels{!s.show_note_labels});
      if (toggle_chip(t.keys_short, 205, s.show_keyboard_hints, t.key_hints))
        cx.actions->push_back(action::ShowKeyboardHints{!s.show_keyboard_hints});
    });
    // Wl is at least 250 here, so the legend's own test on width decides only about its last
    // entry.
    if (wide) row(col, Wi, Wl, 20.0f, 5.0f, [&](kit::Ui& r) { show_keyboard_legend(r, t, p.text_3, Wl); });
  });
}

void show_keyboard_legend(kit::Ui& ui, const UiTexts& t, Rgba colour, float width) {
  ui.set_item_spacing({5.0f, ui.item_spacing().y});
  const kit::FontId font = kit::text_style::font_id(ui, 10.0f);
  kit::keycap::show({std::nullopt, {"Z–M", "Q–P"}}, ui).on_hover_text(std::string(t.keyboard_play_hint));
  ui.label_with(std::string(t.play), font, colour);
  ui.add_space(6.0f);
  kit::keycap::show({std::string(t.space_key), {}}, ui);
  ui.label_with(std::string(t.sustain), font, colour);
  // The Esc entry needs more room: a column 300 px wide shows the play and sustain keys alone.
  if (width >= 340.0f) {
    ui.add_space(6.0f);
    kit::keycap::show({std::string("Esc"), {}}, ui);
    ui.label_with(std::string(t.panic), font, colour);
  }
}

}  // namespace corvina::ui::deck
