/*
 * Draws the card of playing controls and, below it, two cards that switch the note label and key
 * hint overlays, with a small painted keyboard as the switch. The settings are read and not
 * written here: overlay_option_card::show reports a click, and performance_page::show turns it
 * into an action with the opposite value. One animated number follows the setting and drives a
 * card's colours and the fading of its labels.
 */
#include "ui/settings/performance_page.hpp"

#include <algorithm>
#include <cmath>

#include "accessibility/widget_description.hpp"
#include "animation/transition.hpp"
#include "components/settings_row/widget.hpp"
#include "toolkit/containers.hpp"
#include "toolkit/context.hpp"
#include "ui/settings/audio/audio_page.hpp"
#include "ui/settings/settings_card.hpp"

namespace corvina::ui {

namespace {

// Five white keys with black keys at C#, D# and F#; the labels fade with t.
void mini_keyboard(kit::Painter& pt, kit::Rect r, const Palette& p, int index, float t) {
  const bool dk = p.is_dark();
  pt.rect_filled(r, kit::CornerRadius::same(8), Rgba::hex(dk ? 0x101219 : 0xDCE0EE));
  const kit::Rect keys = r.shrink(6);
  const float kw = keys.width() / 5;
  const kit::FontId font{9.0f, kit::FontFamily::monospace()};
  static constexpr std::array<const char*, 5> kWhite{"Z", "X", "C", "V", "B"};
  static constexpr std::array<const char*, 3> kBlack{"S", "D", "G"};
  // Up to 0.04 the labels are skipped outright; above that, t is their opacity.
  const float label_alpha = t > 0.04f ? std::clamp(t, 0.0f, 1.0f) : 0.0f;
  for (int i = 0; i < 5; ++i) {
    // Half a unit comes off both sides, which leaves a gap of 1 between neighbours: with kw at 20,
    // the second key runs from 20.5 to 39.5.
    const kit::Rect k{{keys.min.x + float(i) * kw + 0.5f, keys.min.y}, {keys.min.x + float(i + 1) * kw - 0.5f, keys.max.y}};
    pt.rect_filled(k, {0, 0, 3, 3}, p.key_face_light);
    // Index 0 marks just the first key, with its note name; another index puts letters on the five
    // white keys.
    const char* label = index == 0 ? (i == 0 ? "C4" : nullptr) : kWhite[std::size_t(i)];
    if (label && label_alpha > 0)
      pt.text({k.center().x, k.max.y - 7}, kit::Align2::center_center(), label, font,
              scaled(blend_color(p.text_2, p.accent_strong, 0.5f), label_alpha));
  }
  // Boundary 3 is left out because E and F have no black key between them.
  const std::array<int, 3> at{1, 2, 4};  // the boundary after which each black key sits
  for (std::size_t j = 0; j < 3; ++j) {
    // Drawn after the white keys so as to lie on top of them. With kw at 20, the key at boundary 1
    // covers 14 to 26, and its 58% of the height leaves the white keys' labels in view.
    const float cx = keys.min.x + float(at[j]) * kw;
    const kit::Rect k{{cx - 0.3f * kw, keys.min.y}, {cx + 0.3f * kw, keys.min.y + 0.58f * keys.height()}};
    pt.rect_filled(k, {0, 0, 2, 2}, p.key_face_dark);
    if (index == 1 && label_alpha > 0)
      pt.text({k.center().x, k.max.y - 6}, kit::Align2::center_center(), kBlack[j], font,
              scaled(Rgba::white(), 0.85f * label_alpha));
  }
}

}  // namespace

namespace overlay_option_card {

bool show(kit::Ui& ui, const Palette& p, std::string_view id_text, kit::IconKind icon, const std::string& title,
          float width, const std::string& description, bool current, int index, bool reduce_motion) {
  // The id comes from id_text alone, and the animation, the description area and the preview hang
  // on it, so two cards need different texts.
  const kit::Id id = kit::Id::make(id_text);
  const float t = kit::transition::animate_bool(kit::TransitionEasing::Smoothstep, ui.ctx(), id.with("anim"), current,
                                                reduce_motion, 0.16f);
  const bool dk = p.is_dark();
  const Rgba base = dk ? blend_color(p.background, p.surface, 0.72f) : p.raised;
  const float k = dk ? 0.08f : 0.04f;
  kit::FrameStyle fs;
  fs.fill = blend_color(base, p.accent, k * t);
  fs.stroke = {1.0f, blend_color(p.border, p.accent, 0.55f * t)};
  fs.corner_radius = kit::CornerRadius::same(10);
  fs.inner_margin = kit::Margin::same(10);
  bool changed = false;
  // The 22 is the frame's margin of 10 and its border of 1, on both sides: a card 195 wide leaves
  // 173 for the content.
  const float cw = std::max(width - 22.0f, 120.0f);
  // The height of 1e4 is just ample room, since the content's height is not known yet;
  // advance_after below accounts for the holder in ui.
  kit::Ui holder = ui.child_ui(kit::Rect::from_min_size(ui.cursor(), {width, 1e4f}), kit::Layout::top_down(), id);
  kit::frame(holder, fs, [&](kit::Ui& in) {
    in.set_item_spacing({in.item_spacing().x, 6});
    in.horizontal([&](kit::Ui& row) {
      row.set_item_spacing({6, 0});
      auto [cell, r] = row.allocate_exact_size({14, 14}, kit::Sense::hover());
      kit::paint_icon(icon, row.painter(), cell, blend_color(p.text_2, p.accent_strong, t));
      // The 20 is the icon's 14 and the spacing of 6 after it.
      settings_line(row, title, {12.5f, kit::FontFamily::proportional()}, p.text, cw - 20);
    });
    kit::Ui desc = in.child_ui(kit::Rect::from_min_size(in.cursor(), {cw, 1e4f}), kit::Layout::top_down(),
                               id.with("desc"));
    settings_paragraph(desc, description, 10.5f, p.text_2);
    in.advance_after(desc, kit::Sense::hover());
    const kit::Rect strip = in.allocate_space({cw, 50});
    // The strip alone takes clicks, not the title or the description. Its response is needed
    // before painting, as the cursor and the focus ring depend on it.
    const kit::Response resp = in.interact(strip, id.with("preview"), kit::Sense::click_only());
    // The strip is painted and has no text of its own, so a reader gets it as a checkbox under the
    // card's title.
    kit::report_widget(resp, [&] {
      kit::WidgetDescription d;
          d.kind = kit::WidgetKind::Checkbox;
          d.label = title;
          d.selected = current;
      return d;
    });
    if (resp.hovered()) in.ctx().set_cursor_icon(kit::CursorIcon::PointingHand);
    mini_keyboard(in.painter(), strip, p, index, t);
    // Painted after the keyboard, whose background fills the same rectangle and would cover the
    // ring.
    if (resp.has_focus()) in.painter().rect_stroke(strip, kit::CornerRadius::same(8), {1.5f, p.accent});
    if (resp.clicked()) changed = true;
  });
  ui.advance_after(holder, kit::Sense::hover());
  return changed;
}

}  // namespace overlay_option_card

namespace performance_page {

CardLayout card_layout(float available) {
  // The 10 is the gap show puts between the cards: 400 gives 195 each, and rounding down keeps the
  // pair within the room.
  if (available >= 370.0f) return {true, std::floor((available - 10.0f) / 2.0f)};
  return {false, available};
}

void show(kit::Ui& ui, const Palette& p, const UiTexts& t, const WorkspaceView& v, std::vector<UiAction>& actions) {
  const auto& s = *v.settings;
  kit::SectionHeadingOptions h;
  h.title = std::string(t.performance_title);
  h.icon = kit::IconKind(101);
  kit::section_heading::show(ui, h);
  ui.add_space(6);
  settings_card::show(ui, [&](kit::Ui& in) { performance_card(in, s, t, p, actions); });
  ui.add_space(8);
  // The same heading options serve again, so a further option set for the first heading would
  // carry over to this one.
  h.title = std::string(t.keybed_overlays);
  h.icon = kit::IconKind(123);
  kit::section_heading::show(ui, h);
  ui.add_space(4);
  const CardLayout l = card_layout(ui.available_size().x);
  // Both layouts run the same lambda; the clicks are held here so that the actions are pushed in
  // one place after it.
  bool notes = false, hints = false;
  auto cards = [&](kit::Ui& area) {
    notes = overlay_option_card::show(area, p, "settings-overlay-notes", kit::IconKind(123), std::string(t.note_labels),
                                      l.card_width, std::string(t.note_labels_hint), s.show_note_labels, 0,
                                      v.reduce_motion);
    hints = overlay_option_card::show(area, p, "settings-overlay-hints", kit::IconKind(74), std::string(t.key_hints),
                                      l.card_width, std::string(t.key_hints_hint), s.show_keyboard_hints, 1,
                                      v.reduce_motion);
  };
  if (l.side_by_side) {
    ui.with_layout(kit::Layout::left_to_right(kit::Align::Min), [&](kit::Ui& row) {
      row.set_item_spacing({10, 0});
      cards(row);
    });
  } else {
    ui.vertical([&](kit::Ui& col) {
      col.set_item_spacing({0, 8});
      cards(col);
    });
  }
  // The action carries the wanted value, worked out from the setting this frame was drawn with.
  if (notes) actions.push_back(action::ShowNoteLabels{!s.show_note_labels});
  if (hints) actions.push_back(action::ShowKeyboardHints{!s.show_keyboard_hints});
}

}  // namespace performance_page
}  // namespace corvina::ui
