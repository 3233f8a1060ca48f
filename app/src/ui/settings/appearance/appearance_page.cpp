/*
 * Draws the appearance page from the current view: pending notices, three theme cards, the
 * language and scale controls, and a font warning when one is due. Settings are read-only here. A
 * choice appends an action and asks for a repaint, and the new selection shows once a later view
 * carries it. The theme miniatures are painted from fixed colours, not the active palette, so each
 * card looks the same under either theme.
 */
#include "ui/settings/appearance/appearance_page.hpp"

#include <algorithm>
#include <cmath>

#include "accessibility/widget_description.hpp"
#include "animation/transition.hpp"
#include "components/segmented_control/widget.hpp"
#include "components/settings_row/widget.hpp"
#include "toolkit/context.hpp"
#include "ui/settings/settings_card.hpp"

namespace corvina::ui {

namespace {

// The same violet as the dark miniature's accent; the outline of the split preview repeats its
// channels with an alpha of 90.
constexpr Rgba kViolet = Rgba::hex(0x8B5CF6);

// Texts are held as pointers to members and resolved against the UiTexts passed in at draw time,
// so one constant table serves every language.
struct ThemeCard {
  startup::ThemeChoice theme;
  std::string_view UiTexts::*title;
  std::string_view UiTexts::*subtitle;
  kit::IconKind icon;
};
// The array order is the order of the cards from left to right.
constexpr std::array<ThemeCard, 3> kCards{{
    {startup::ThemeChoice::System, &UiTexts::theme_system, &UiTexts::follow_os, kit::IconKind(202)},
    {startup::ThemeChoice::Dark, &UiTexts::theme_dark, &UiTexts::dark_theme_name, kit::IconKind(201)},
    {startup::ThemeChoice::Light, &UiTexts::theme_light, &UiTexts::light_theme_name, kit::IconKind(200)},
}};

void notice_callout(kit::Ui& ui, const UiTexts& t, const std::string& body, std::uint64_t n) {
  kit::CalloutOptions o;
  o.title = std::string(t.settings_recovery);
  o.body = body;
  // The number keeps the ids apart when two notices are shown at once.
  o.id_salt = kit::Id::make("settings-recovery-callout").with(n);
  o.tone = kit::Tone::Warning;
  kit::callout::show(ui, o);
}

void card(kit::Ui& ui, const Palette& p, const UiTexts& t, const ThemeCard& c, bool selected, float width,
          bool reduce_motion, std::vector<UiAction>& actions) {
  // Built from the theme value, not the position, so the animation state stays with its theme if
  // the cards are reordered.
  const kit::Id id = ui.id().with("corvina-theme-card").with(std::uint64_t(c.theme));
  const kit::Rect r = ui.allocate_space({width, theme_cards::kHeight});
  const kit::Response resp = ui.interact(r, id, kit::Sense::click_only());
  if (resp.hovered()) ui.ctx().set_cursor_icon(kit::CursorIcon::PointingHand);
  const std::string title(t.*c.title);
  // Described as a radio button because the cards form one exclusive choice; the painted card has
  // no text widget that could supply the label.
  kit::report_widget(resp, [&] {
    kit::WidgetDescription d;
      d.kind = kit::WidgetKind::RadioButton;
      d.label = title;
      d.selected = selected;
    return d;
  });
  kit::Context& ctx = ui.ctx();
  // Both values run between 0 and 1 and drive the colours below, so a change of selection or hover
  // fades instead of jumping. Each needs its own id suffix, or the two would share one animation.
  const float sel = kit::transition::animate_bool(kit::TransitionEasing::Smoothstep, ctx, id.with("theme-sel"), selected,
                                                  reduce_motion, 0.16f);
  const float hov = kit::transition::animate_bool(kit::TransitionEasing::Smoothstep, ctx, id.with("theme-hov"),
                                                  resp.hovered(), reduce_motion, 0.10f);
  const bool dk = p.is_dark();
  const Rgba base = dk ? blend_color(p.background, p.surface, 0.72f) : p.raised;
  const float cs = dk ? 0.12f : 0.06f, ch = dk ? 0.04f : 0.025f;
  // The tints add up: a dark card that is both selected and hovered takes 0.12 + 0.04 = 0.16 of
  // the accent, a light one 0.085.
  const Rgba fill = blend_color(base, p.accent, cs * sel + ch * hov);
  const bool focused = resp.has_focus();
  // Keyboard focus takes the full accent at once, without fading. Otherwise the two weights can
  // reach 0.92 + 0.42 = 1.34, hence the clamp.
  const Rgba border = focused ? p.accent : blend_color(p.border, p.accent, std::clamp(0.92f * sel + 0.42f * hov, 0.0f, 1.0f));
  const float bw = (selected || focused) ? 1.6f : 1.0f;
  kit::Painter& pt = ui.painter();
  if (sel > 0.04f) {
    // Truncation can still give 0 just past the threshold: on a light palette a sel of 0.041
    // yields 22 × 0.041 = 0.9, so the check below skips an invisible stroke.
    const int a = int(std::clamp((dk ? 34.0f : 22.0f) * sel, 0.0f, 255.0f));
    if (a > 0) {
      // Painted before the fill and outside the enlarged rectangle, so the glow surrounds the card
      // without covering its border.
      pt.rect_stroke(r.expand(1.5f), kit::CornerRadius::same(11),
                     {2.0f, premultiplied(p.accent.r, p.accent.g, p.accent.b, std::uint8_t(a))},
                     kit::StrokeKind::Outside);
    }
  }
  pt.rect_filled(r, kit::CornerRadius::same(10), fill);
  pt.rect_stroke(r, kit::CornerRadius::same(10), {bw, border});
  // The preview is inset by 7 and is 69 high, which leaves the rest of the card for the icon,
  // title and subtitle.
  const kit::Rect P{{r.min.x + 7, r.min.y + 7}, {r.max.x - 7, r.min.y + 76}};
  if (c.theme == startup::ThemeChoice::Dark) theme_preview::paint(pt, P, true);
  else if (c.theme == startup::ThemeChoice::Light) theme_preview::paint(pt, P, false);
  else {
    // The System card paints the whole miniature twice into the same rectangle, dark clipped to
    // the left half and light to the right, so the shapes line up at the seam.
    const float mid = P.center().x;
    // Intersecting with the current clip keeps the miniature from spilling out when the card is
    // itself partly clipped.
    kit::Painter left = pt.with_clip_rect(kit::Rect{P.min, {mid, P.max.y}}.intersect(pt.clip_rect()));
    theme_preview::paint(left, P, true);
    kit::Painter right = pt.with_clip_rect(kit::Rect{{mid, P.min.y}, P.max}.intersect(pt.clip_rect()));
    theme_preview::paint(right, P, false);
    // Drawn after both halves to cover the seam, and stopped 1 short of the preview at each end.
    pt.line_segment({mid, r.min.y + 8}, {mid, r.min.y + 75}, {1.2f, kViolet});
    pt.rect_stroke(P, kit::CornerRadius::same(7), {1.0f, premultiplied(0x8B, 0x5C, 0xF6, 90)});
  }
  kit::paint_icon(c.icon, pt, kit::Rect::from_center_size({r.min.x + 16, r.min.y + 90}, {12.5f, 12.5f}),
                  blend_color(p.text_2, p.accent_strong, sel));
  pt.text({r.min.x + 26, r.min.y + 90}, kit::Align2::left_center(), title, {12.0f, kit::FontFamily::proportional()},
          p.text);
  pt.text({r.min.x + 10, r.max.y - 12}, kit::Align2::left_center(), std::string(t.*c.subtitle),
          {10.0f, kit::FontFamily::proportional()}, blend_color(p.text_3, p.accent_strong, 0.45f * sel));
  const kit::Pos2 badge{r.max.x - 17, r.min.y + 21};
  // The filled badge fades in with the selection; at or below 0.05 the hollow ring stands in, so
  // the corner is never left blank.
  if (sel > 0.05f) {
    pt.circle_filled(badge, 8.0f, scaled(p.accent, sel));
    kit::paint_icon(kit::IconKind(131), pt, kit::Rect::from_center_size(badge, {10, 10}),
                    scaled(Rgba::white(), sel));
  } else {
    pt.circle_stroke(badge, 7.0f, {1.0f, p.border_strong});
  }
  // Clicking the card already selected appends the action too.
  if (resp.clicked()) {
    actions.push_back(action::SetTheme{c.theme});
    ctx.request_repaint();
  }
}

void language_scale_card(kit::Ui& ui, const Palette& p, const UiTexts& t, const startup::AppSettings& s,
                         std::vector<UiAction>& actions) {
  ui.set_item_spacing({ui.item_spacing().x, 8});
  settings_control_row::show(ui, p, kit::IconKind(196), std::string(t.language_title), std::string(t.language_hint),
                             [&](kit::Ui& c, float w) {
                               const auto options = language_picker::entries(t);
                               // A stored locale beyond the list is first limited to the list's
                               // size and then falls to entry 0, the system language, so the index
                               // is valid for the control.
                               std::size_t index = std::min<std::size_t>(std::size_t(s.locale), options.size());
                               if (index >= options.size()) index = 0;
                               kit::SelectConfig cfg;
                               cfg.id_salt = kit::Id::make("settings-locale-select");
                               // With a non-finite width the config keeps its own defaults.
                               // Otherwise the popup may be wider than the control: at w = 100 the
                               // control is 100 and the popup 224.
                               if (std::isfinite(w)) {
                                 cfg.width = std::max(w, 72.0f);
                                 cfg.popup_width = std::max(w, 224.0f);
                               }
                               cfg.size = kit::ControlSize::Medium;
                               cfg.icon = kit::IconKind(196);
                               cfg.accessible_label = std::string(t.language_title);
                               if (kit::select::show(cfg, c, index, options).changed()) {
                                 // The index is cast straight to the choice, so the entries must
                                 // stay in the order of the LocaleChoice values.
                                 actions.push_back(action::SetLocale{startup::LocaleChoice(index)});
                                 c.ctx().request_repaint();
                               }
                             });
  kit::divider::horizontal(ui);
  settings_control_row::show(ui, p, kit::IconKind(44), std::string(t.interface_scale), std::string(t.scale_hint),
                             [&](kit::Ui& c, float w) {
                               std::vector<kit::Segment> segments;
                               // Rounded, not truncated, because a scale held as a float can come
                               // out just under its whole percentage.
                               for (float v : scale_segment::kScales)
                                 segments.push_back({std::to_string(int(std::lround(v * 100))) + "%"});
                               std::size_t index = scale_segment::index_of(s.ui_scale);
                               kit::SegmentedConfig cfg;
                               cfg.id_salt = kit::Id::make("settings-scale-segment");
                               if (std::isfinite(w)) cfg.width = std::max(w, 0.0f);
                               cfg.size = kit::ControlSize::Small;
                               cfg.group_label = std::string(t.interface_scale);
                               // The range check guards the table lookup in the action below.
                               if (kit::segmented_control::show(cfg, c, index, segments).changed() &&
                                   index < scale_segment::kScales.size()) {
                                 actions.push_back(action::SetUiScale{scale_segment::kScales[index]});
                                 c.ctx().request_repaint();
                               }
                             });
}

}  // namespace

namespace appearance_page {

// Returns copies, the recovery notice first; the result is empty when neither is set.
std::vector<std::string> notices(const WorkspaceView& v) {
  std::vector<std::string> out;
  if (v.recovery_notice) out.push_back(*v.recovery_notice);
  if (v.save_failure_notice) out.push_back(*v.save_failure_notice);
  return out;
}

// Both ends count: languages 2 to 5 warn while no font path is set, and 1 or 6 never do.
bool shows_font_warning(const WorkspaceView& v) { return v.ui_language >= 2 && v.ui_language <= 5 && !v.cjk_font_path; }

void show(kit::Ui& ui, const Palette& p, const UiTexts& t, const WorkspaceView& v, std::vector<UiAction>& actions) {
  // Numbering restarts on each call and follows position, so a save-failure notice shown alone
  // takes number 0.
  std::uint64_t n = 0;
  for (const auto& text : notices(v)) {
    notice_callout(ui, t, text, n++);
    ui.add_space(8);
  }
  kit::SectionHeadingOptions h;
  h.title = std::string(t.studio_theme);
  h.icon = kit::IconKind(98);
  kit::section_heading::show(ui, h);
  ui.add_space(2);
  settings_paragraph(ui, std::string(t.theme_hint), 11.0f, p.text_2);
  ui.add_space(6);
  // Measured before the row opens, while the full page width is still available.
  const float cw = theme_cards::card_width(ui.available_size().x);
  ui.with_layout(kit::Layout::left_to_right(kit::Align::Min), [&](kit::Ui& row) {
    row.set_item_spacing({10, 0});
    // The group's rectangle is worked out ahead of the cards: three widths plus two gaps of 10. It
    // must match the spacing set above and the 20 taken off in card_width.
    const kit::Rect cards = kit::Rect::from_min_size(row.cursor(), {3 * cw + 20, theme_cards::kHeight});
    // The group is a named object so that it lives until the cards have been shown; a temporary
    // would end before them. It senses hover only, leaving clicks to the cards.
    const kit::AccessGroup group(row.interact(cards, row.id().with("theme-group"), kit::Sense::hover()),
                                 t.studio_theme);
    theme_cards::show(row, p, t, *v.settings, cw, v.reduce_motion, actions);
  });
  ui.add_space(10);
  settings_card::show(ui, [&](kit::Ui& in) { language_scale_card(in, p, t, *v.settings, actions); });
  if (shows_font_warning(v)) {
    ui.add_space(8);
    kit::CalloutOptions o;
    o.title = std::string(t.cjk_font_fallback);
    o.body = std::string(t.cjk_font_unavailable);
    o.id_salt = kit::Id::make("settings-font-warning");
    o.tone = kit::Tone::Warning;
    kit::callout::show(ui, o);
  }
}

}  // namespace appearance_page

namespace theme_cards {

// Takes off the two gaps and rounds down to whole units: 500 gives 160. The floor of 112 wins in a
// narrow page, so 350 gives three cards of 112 and a total of 356, which is 6 too wide.
float card_width(float available) { return std::max(std::floor((available - 20.0f) / 3.0f), 112.0f); }

void show(kit::Ui& ui, const Palette& p, const UiTexts& t, const startup::AppSettings& s, float width,
          bool reduce_motion, std::vector<UiAction>& actions) {
  for (const auto& c : kCards) card(ui, p, t, c, s.theme == c.theme, width, reduce_motion, actions);
}

}  // namespace theme_cards

namespace theme_preview {

// Paints a miniature of the app window at any position. Heights are mostly fixed offsets while
// widths follow the rectangle, and later shapes cover earlier ones, so the order of the calls
// matters.
void paint(kit::Painter& pt, kit::Rect R, bool dark) {
  auto pick = [dark](std::uint32_t d, std::uint32_t l) { return Rgba::hex(dark ? d : l); };
  const float x0 = R.min.x, y0 = R.min.y, x1 = R.max.x, y1 = R.max.y;
  const Rgba line = pick(0x2C3040, 0xD1D6E6);
  const Rgba accent = pick(0x8B5CF6, 0x7C3AED);
  pt.rect_filled(R, kit::CornerRadius::same(7), pick(0x0C0D12, 0xF5F6FB));
  pt.rect_filled({{x0, y0}, {x1, y0 + 11}}, {7, 7, 0, 0}, pick(0x161821, 0xE9ECF5));
  // These three dots have the same colours in both themes and step inward from the right edge by
  // 5.
  pt.circle_filled({x1 - 6, y0 + 5.5f}, 1.6f, Rgba::hex(0xFF5F57));
  pt.circle_filled({x1 - 11, y0 + 5.5f}, 1.6f, Rgba::hex(0xFEBC2E));
  pt.circle_filled({x1 - 16, y0 + 5.5f}, 1.6f, Rgba::hex(0x28C840));
  // The panel that the screen, knobs and keyboard below are all placed from; moving it moves them
  // too.
  const kit::Rect D{{x0 + 5, y0 + 15}, {x1 - 5, y0 + 32}};
  pt.rect_filled(D, kit::CornerRadius::same(4), pick(0x14161E, 0xFFFFFF));
  pt.rect_stroke(D, kit::CornerRadius::same(4), {0.75f, line});
  const kit::Rect S{{D.min.x + 3, D.min.y + 3}, {D.min.x + 0.48f * D.width(), D.max.y - 3}};
  pt.rect_filled(S, kit::CornerRadius::same(3), pick(0x0E1018, 0xEEF0F9));
  const float w = S.width();
  // The points are set as fractions of the screen's width, so the curve stretches with it while
  // the ends keep a margin of 2.
  pt.line({{S.min.x + 2, S.max.y - 3},
           {S.min.x + 0.35f * w, S.min.y + 3.5f},
           {S.min.x + 0.68f * w, (S.min.y + S.max.y) / 2 + 1.5f},
           {S.max.x - 2, S.min.y + 4.5f}},
          {1.4f, accent});
  const float dm = D.center().y;
  // Measured from the panel's right edge, which keeps the knobs clear of the screen on the left.
  for (float dx : {10.0f, 23.0f}) {
    pt.circle_filled({D.max.x - dx, dm}, 3.6f, pick(0x232734, 0xE9ECF5));
    pt.circle_stroke({D.max.x - dx, dm}, 3.6f, {1.0f, scaled(accent, 0.8f)});
  }
  pt.rect_filled({{D.min.x, D.max.y + 4}, {D.max.x, y1 - 5}}, kit::CornerRadius::same(4), pick(0x111219, 0xDDE1EE));
  // Seven white keys share the panel width less 2 on each side. A card 160 wide gives a panel of
  // 136 and keys 132 / 7, about 18.9, apart.
  const float kw = (D.width() - 4) / 7;
  const float top = D.max.y + 6, bottom = y1 - 7;
  for (int i = 0; i < 7; ++i) {
    const float kx = D.min.x + 2.5f + float(i) * kw;
    const Rgba face = Rgba::hex(0xFCFAF6);
    // Each key is drawn 1 narrower than its pitch to leave a gap, but never under 2, so it stays
    // visible in a very small preview.
    pt.rect_filled({{kx, top}, {kx + std::max(kw - 1, 2.0f), bottom}}, kit::CornerRadius::same(2),
                   i == 2 ? blend_color(face, accent, 0.52f) : face);
  }
  const float bh = 0.58f * (bottom - top);
  // Each j is the boundary between white keys j - 1 and j. Leaving out 3 gives groups of two and
  // three black keys, as in an octave from C to B.
  for (int j : {1, 2, 4, 5, 6}) {
    const float cx = D.min.x + 2 + float(j) * kw;
    const float bw = 0.58f * kw;
    pt.rect_filled({{cx - bw / 2, top}, {cx + bw / 2, top + bh}}, kit::CornerRadius::same(1), Rgba::hex(0x161822));
  }
  // The outline comes last so the title bar cannot cover it.
  pt.rect_stroke(R, kit::CornerRadius::same(7), {1.0f, line});
}

}  // namespace theme_preview

namespace language_picker {

std::vector<kit::SelectOption> entries(const UiTexts& t) {
  const auto names = language_own_names();
  std::vector<kit::SelectOption> out;
  // Entry 0 is the system choice and has no name of its own in the list, so choice i takes names[i
  // - 1].
  out.push_back({std::nullopt, std::string(t.language_system), kit::kNoIcon, 1});
  for (std::size_t i = 1; i < kChoiceCount; ++i) out.push_back({std::nullopt, std::string(names[i - 1]), kit::kNoIcon, 1});
  return out;
}

}  // namespace language_picker

namespace scale_segment {

std::size_t index_of(float s) {
  // The tolerance accepts a stored scale that differs slightly from the table through float
  // rounding.
  for (std::size_t i = 0; i < kScales.size(); ++i)
    if (std::fabs(s - kScales[i]) <= 0.001f) return i;
  // A scale that matches no entry shows the second segment as selected; the stored setting itself
  // stays as it is.
  return 1;
}

}  // namespace scale_segment
}  // namespace corvina::ui
