/*
 * Draws the 88-key keybed and its case, and turns pointer and assistive presses into note
 * commands. The housing picks a bed height from the free space, then either paints a miniature or
 * runs the keybed inside a sideways scroll area and converts the returned words to commands.
 * Inside the keybed, the layout gives the key rectangles, each key is painted from the reported
 * view, and only then is input read, so a new press shows once a later view reports it. The
 * playing note lives with the caller; the capture flag and assistive release times live in the
 * context's temporary memory under ids derived from the keybed's id.
 */
#include "ui/keybed.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "animation/transition.hpp"
#include "fonts/kit_fonts.hpp"
#include "theme/theme.hpp"
#include "toolkit/containers.hpp"
#include "toolkit/context.hpp"

namespace corvina::ui::keybed {

namespace {

// The finite test comes first because std::clamp hands NaN straight back. Infinity also becomes 0
// here, not 1.
float clamp01(float v) { return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f; }

// A key an assistive tool plays sounds as if pressed halfway down (the
// pointer's velocity rule gives 0.675 there) and is held this long.
constexpr float kAccessVelocity = 0.675f;
constexpr double kAccessHold = 0.3;

const kit::Color32 kBlack = kit::Color32::black();
const kit::Color32 kWhite = kit::Color32::white();

}  // namespace

KeybedColors KeybedColors::from(const Palette& p) {
  // Filled by position: all eleven fields have the same type, so swapping two of them still
  // compiles and only shows as wrong colours. The strip takes the raised colour, the sustain glow
  // the info colour and the key border the strong border.
  return {p.background, p.surface_2, p.raised, p.accent, p.accent_strong, p.on_accent,
          p.info,       p.border_strong, p.text, p.key_face_light, p.key_face_dark};
}

// Works from its arguments alone. A press moves the top edge down while the bottom stays put: a
// white key 300 high at press 1 starts 5 lower and is 295 high. The floor of 1 keeps the face from
// turning inside out on a very low key.
KeyLook key_look(const KeyRect& key, kit::Pos2 origin, const KeybedColors& c, float level, float press, float sus) {
  KeyLook look;
  const float depth = (key.black ? 3.0f : 5.0f) * press;
  const float left = origin.x + key.x;
  const float top = origin.y + depth;
  look.face = {{left, top}, {left + key.width, top + std::max(key.height - depth, 1.0f)}};
  // The accent's share grows with both press and level: 0.48 for a full press at level 0, 0.90 at
  // level 1. With press 0 the level has no effect and the plain face colour remains.
  look.face_color = kit::mix_color(key.black ? c.black_face : c.white_face, c.accent, (0.42f * level + 0.48f) * press);
  // Below the threshold the edge width stays 1 and the glow stays 0, and paint_key skips a glow of
  // exactly 0. The tail of a fade therefore costs no extra shape.
  if (press > 0.01f) {
    look.edge_color = kit::mix_color(c.border, c.accent_strong, press);
    look.edge_width = 1.3f;
    look.press_glow_alpha = press * (0.35f + 0.55f * level);
  } else {
    look.edge_color = key.black ? kit::Color32{0, 0, 0, 220} : kit::mix_color(c.border, kBlack, 0.18f);
  }
  // Between 0.16 and 0.32 at full sustain, well under the press glow's 0.35 to 0.90.
  if (sus > 0.01f) look.sustain_glow_alpha = sus * (0.16f + 0.16f * level);
  return look;
}

std::string key_semantics_label(const UiTexts& t, std::uint8_t note, const performance::KeybedKey& e) {
  // The order decides: state 2 reads as idle even if the held flag is set, and held wins over both
  // sounding (0) and sustained. A state other than 0 or 2 on a key that isn't held reads as
  // sustained.
  std::string_view state = e.state == 2 ? t.key_state_idle
                           : e.held     ? t.key_state_held
                           : e.state == 0 ? t.key_state_sounding
                                          : t.key_state_sustained;
  return std::string(t.piano_key) + " " + note_name(note) + " \u00b7 " + std::string(state);
}

namespace {

// Paints back to front: face, highlight band, shade line, edge, glows, then text. The key's look
// comes from key_look; this function supplies the animated amounts and decides which labels fit.
void paint_key(kit::Ui& ui, kit::Painter& painter, kit::Pos2 origin, const KeyRect& key, const KeybedParams& p) {
  // The view is indexed from the lowest note, so note 21 is entry 0 and note 108 entry 87. The
  // index isn't checked; the layout only hands out notes in that range.
  const auto& e = p.view->keys[key.note - kLowestNote];
  const bool idle = e.state == 2;
  // An idle entry cancels its held flag and its level, so leftovers in the view can't tint a
  // silent key. Sustained excludes held, so a key under a finger shows the press and not both.
  const bool held = !idle && e.held;
  const bool sustained = e.state == 1 && !held;
  const float level = !idle ? clamp01(e.level) : 0.0f;
  // The id includes the note, which lets every key fade by itself. The time is shorter going down
  // (0.045) than coming up (0.085), so a strike looks immediate and a release softer.
  const float press = kit::transition::animate_flag(ui, p.id.with("held").with(std::uint64_t(key.note)), held,
                                                    p.reduce_motion, held ? 0.045f : 0.085f);
  const float sus = kit::transition::animate_flag(ui, p.id.with("sustain").with(std::uint64_t(key.note)),
                                                  sustained, p.reduce_motion, sustained ? 0.12f : 0.2f);
  const auto& c = p.colors;
  KeyLook look = key_look(key, origin, c, level, press, sus);
  const kit::Rect f = look.face;
  const float radius = key.black ? 5.0f : 3.0f;
  painter.rect_filled(f, kit::CornerRadius::same(radius), look.face_color);
  kit::Rect band;
  kit::Color32 shade;
  // A black key's highlight is a thin band 3.5 high, while a white key's covers the top 38% of its
  // face. Both measure from the moved face, so they sink with the key.
  if (key.black) {
    band = {{f.min.x + 1.5f, f.min.y + 1.5f}, {f.max.x - 1.5f, f.min.y + 5.0f}};
    painter.rect_filled(band, kit::CornerRadius::same(3), kit::mix_color(look.face_color, kWhite, 0.12f));
    shade = kit::mix_color(look.face_color, kBlack, 0.52f);
  } else {
    band = {{f.min.x + 1.0f, f.min.y + 1.0f}, {f.max.x - 1.0f, f.min.y + 0.38f * f.height()}};
    painter.rect_filled(band, kit::CornerRadius::same(2), kit::mix_color(look.face_color, kWhite, 0.055f));
    // The bottom line takes up the accent as the key goes down, from 0.04 at rest to 0.42 with
    // both press and sustain at 1.
    shade = kit::mix_color(look.face_color, c.accent, 0.04f + 0.32f * press + 0.06f * sus);
  }
  painter.line_segment({band.min.x, f.max.y - 2.0f}, {band.max.x, f.max.y - 2.0f}, {1.0f, shade});
  painter.rect_stroke(f, kit::CornerRadius::same(radius), {look.edge_width, look.edge_color}, kit::StrokeKind::Inside);
  if (look.press_glow_alpha > 0.0f) {
    painter.rect_filled({{f.min.x + 1.5f, f.max.y - 8.0f}, {f.max.x - 1.5f, f.max.y - 2.0f}},
                        kit::CornerRadius::same(3), scaled(c.accent, look.press_glow_alpha));
  }
  if (look.sustain_glow_alpha > 0.0f) {
    painter.rect_filled({{f.min.x + 2.0f, f.max.y - 4.0f}, {f.max.x - 2.0f, f.max.y - 2.0f}},
                        kit::CornerRadius::same(1),
                        scaled(kit::mix_color(c.accent, c.sustain, 0.38f), look.sustain_glow_alpha));
  }

  std::string_view hint;
  if (p.show_keyboard_hints && p.hints) {
    // The first entry for the note wins, so a note mapped to several computer keys shows one hint.
    for (const auto& [note, label] : *p.hints) {
      if (note == key.note) {
        hint = label;
        break;
      }
    }
  }
  const bool note_label = p.show_note_labels && has_note_label(key.note);
  if (hint.empty() && !note_label) return;
  // The preferred and fallback text colours swap while the key is held, since the face is then
  // tinted towards the accent. The final choice is made against the actual face colour, which also
  // covers the middle of a fade.
  kit::Color32 preferred = held ? c.on_accent : c.text;
  kit::Color32 second = held ? c.text : c.on_accent;
  kit::Color32 colour = kit::readable_text_color(look.face_color, preferred, second);
  kit::Color32 soft = kit::mix_color(look.face_color, colour, 0.72f);
  // 4.5 is the WCAG contrast minimum for normal text. If the softened note label falls below it,
  // the label uses the full text colour.
  if (kit::contrast_ratio(look.face_color, soft) < 4.5) soft = colour;
  // Black keys are 0.62 of a white key's width, so they count as narrow until white keys are about
  // 38.7 wide.
  const bool narrow = key.width < 24.0f;
  const float cx = f.center().x;
  if (!hint.empty()) {
    painter.text({cx, f.max.y - 8.0f}, {kit::Align::Center, kit::Align::Max}, std::string(hint),
                 kit::FontId{narrow ? 9.0f : 10.5f, kit::FontFamily::monospace()}, colour);
  }
  if (note_label) {
    // The hint owns the lowest text line; a note label moves up from 8 to 24 above the edge when
    // both are shown.
    painter.text({cx, f.max.y - (hint.empty() ? 8.0f : 24.0f)}, {kit::Align::Center, kit::Align::Max},
                 note_name(key.note), kit::FontId{narrow ? 8.5f : 10.0f, kit::FontFamily::proportional()}, soft);
  }
}

}  // namespace

// One frame of the keybed. The order matters: the layout must exist before painting and hit
// testing, and the capture must be settled before track_pointer runs. It returns words, not
// commands, and the caller has to convert and send them.
Shown show(kit::Ui& ui, const KeybedParams& p) {
  Shown out;
  // A non-finite height falls back to 240, and a finite one is raised to at least 96. The width
  // may exceed what is available, because layout won't go below 1040 (52 white keys of 20); the
  // housing's scroll area takes up the difference.
  const float height = std::isfinite(p.height) ? std::max(p.height, kMinHeight) : 240.0f;
  out.layout = layout(ui.available_size().x, height);
  auto [rect, hover] = ui.allocate_exact_size({out.layout.width, out.layout.height}, kit::Sense::hover());
  // The space is allocated with hover sense, and the press is sensed separately under p.id. That
  // keeps focus, capture and the accessible group tied to one id chosen by the caller.
  out.response = ui.interact(rect, p.id, kit::Sense::click_and_drag());
  kit::Response& response = out.response;
  response.describe([&] {
    return kit::AccessNode{.id = p.id, .role = kit::AccessRole::Group,
                           .label = std::string(p.texts->keybed_accessible_label), .rect = rect,
                           .enabled = ui.is_enabled()};
  });
  kit::Context& ctx = ui.ctx();
  // A click made from the keyboard doesn't ask for focus; only a real pointer click does.
  if (response.clicked() && !response.keyboard_activated) response.request_focus();

  // The margin of 12 leaves room for the focus ring and part of the shadow. The shadow reaches 15
  // below the case, so its lowest 3 are cut.
  kit::Painter painter = ui.painter().with_clip_rect(ui.clip_rect().intersect(rect.expand(12.0f)));
  const bool dark = p.colors.background.r < 100;
  const kit::Rect shadow{{rect.min.x - 8, rect.min.y + 5}, {rect.max.x + 8, rect.max.y + 15}};
  const kit::Color32 shadow_color{0, 0, 0, std::uint8_t(dark ? 125 : 34)};
  const kit::Color32 case_color = kit::mix_color(p.colors.case_fill, kBlack, 0.08f);
  if (case_color.a == 255) {
    // The opaque case hides the shadow's middle; under software GL filling
    // it costs as much as the case itself. The shadow is painted only in
    // three bands around the case's inner part, cut on whole pixels so that
    // no pixel is shaded twice.
    const float ppp = ui.ctx().pixels_per_point();
    // Rounds to physical pixels: at 1.5 pixels per point, 10.5 is pixel 15.75, goes to 16 and
    // comes back as about 10.67.
    auto on_pixel = [ppp](float v) { return std::round(v * ppp) / ppp; };
    const float left = on_pixel(rect.min.x + 12), right = on_pixel(rect.max.x - 12), bottom = on_pixel(rect.max.y - 12);
    const kit::Rect outer = shadow.expand(2.0f);
    for (const kit::Rect band : {kit::Rect{outer.min, {left, outer.max.y}}, kit::Rect{{right, outer.min.y}, outer.max},
                                 kit::Rect{{left, bottom}, {right, outer.max.y}}})
      painter.with_clip_rect(painter.clip_rect().intersect(band)).rect_filled(shadow, kit::CornerRadius::same(14),
                                                                             shadow_color);
  } else {
    painter.rect_filled(shadow, kit::CornerRadius::same(14), shadow_color);
  }
  painter.rect_filled(rect, kit::CornerRadius::same(12), case_color);
  painter.rect_filled({rect.min, {rect.max.x, rect.min.y + 9}}, kit::CornerRadius::same(6),
                      kit::mix_color(p.colors.strip, p.colors.accent, 0.1f));
  // Two passes, white then black: a black key overlaps both white neighbours and would be half
  // covered if the keys were painted in note order.
  for (bool black : {false, true}) {
    for (const auto& k : out.layout.keys) {
      if (bool(k.black) == black) paint_key(ui, painter, rect.min, k, p);
    }
  }
  // Keys an assistive tool played go up again a moment later: when each
  // does, 0 while it is up.
  auto& access_held = ctx.memory().get_temp_mut_or_default<std::array<double, 88>>(p.id.with("access-held"));
  // Kept apart from the pointer's words and appended after them, so one frame's pointer events
  // come first.
  std::vector<std::uint64_t> access_words;
  for (const auto& k : out.layout.keys) {
    kit::Id kid = p.id.with("key-semantics").with(std::uint64_t(k.note));
    // The accessible rectangle is the key at rest; it doesn't follow the press animation. It
    // senses hover only, as pointer playing goes through the response of the whole keybed.
    kit::Rect kr{{rect.min.x + k.x, rect.min.y}, {rect.min.x + k.x + k.width, rect.min.y + k.height}};
    ui.interact(kr, kid, kit::Sense::hover()).describe([&] {
      return kit::AccessNode{.id = kid, .role = kit::AccessRole::Button,
                             .label = key_semantics_label(*p.texts, k.note, p.view->keys[k.note - kLowestNote]),
                             .rect = kr, .enabled = ui.is_enabled(), .verb = kit::AccessVerb::Press};
    });
    double& until = access_held[std::size_t(k.note - kLowestNote)];
    if (ui.is_enabled() && ctx.access_press_request(kid)) {
      if (until > 0.0) access_words.push_back(pointer_word(true, k.note, 0.0f));  // pressed again: struck anew
      access_words.push_back(pointer_word(false, k.note, kAccessVelocity));
      // A press at time 10.0 is held until 10.3. A second one at 10.2 sends off and on again and
      // moves the release to 10.5.
      until = ctx.time() + kAccessHold;
    } else if (until > 0.0 && ctx.time() >= until) {
      // Runs even when the ui is disabled, because only new presses are gated by it. A note
      // already started still gets its off.
      access_words.push_back(pointer_word(true, k.note, 0.0f));
      until = 0.0;
    }
    // Without this request an idle window might not draw again, and the release above happens only
    // while drawing.
    if (until > 0.0) ctx.request_repaint_after(until - ctx.time());
  }
  if (response.has_focus()) {
    painter.rect_stroke(rect.expand(3.0f), kit::CornerRadius::same(12), {2.0f, p.colors.accent},
                        kit::StrokeKind::Inside);
  }

  const auto& input = ctx.input();
  bool pointer_gone = false;
  for (const auto& e : input.events()) pointer_gone |= e.kind == kit::Event::Kind::PointerGone;
  const kit::Id capture_id = p.id.with("primary-pointer-capture");
  // No flag is stored before the first frame, hence the null test. The old value is copied out
  // because the insert below replaces it, and the change between the two is needed at the end.
  bool* stored = ctx.memory().get_temp_mut<bool>(capture_id);
  const bool was_captured = stored && *stored;
  const bool captured = next_capture(was_captured, {.primary_down = input.primary_down(),
                                                    .window_focused = input.viewport().focused,
                                                    .pointer_gone = pointer_gone,
                                                    .escape_pressed = input.key_pressed(kit::Key::Escape),
                                                    .enabled = ui.is_enabled(),
                                                    .press_started_here = response.is_pointer_button_down_on(),
                                                    .primary_pressed = input.primary_pressed()});
  ctx.memory().insert_temp(capture_id, captured);
  std::optional<float> dx, dy;
  // Leaving the bed gives no position, which makes track_pointer release the note. The capture
  // itself is kept, so sliding back in with the button still down strikes a key again.
  if (auto pos = input.pointer_pos(); pos && rect.contains(*pos)) {
    dx = pos->x - rect.min.x;
    dy = pos->y - rect.min.y;
  }
  track_pointer(*p.pointer, out.layout, captured, dx, dy, rect.height(), out.words);
  out.words.insert(out.words.end(), access_words.begin(), access_words.end());
  // Asks for another frame when something was played or the capture changed, so the result becomes
  // visible without further input.
  if (!out.words.empty() || was_captured != captured) ctx.request_repaint();
  return out;
}

}  // namespace corvina::ui::keybed

namespace corvina::ui::keybed_housing {

// Measures first, then takes one of two paths. Under a budget of 96 it releases the pointer's
// note, paints the miniature and returns; otherwise it builds the frame around the live keybed.
// The pointer state must be the same object from frame to frame, or a held note loses its off.
void show(kit::Ui& ui, const Palette& palette, const UiTexts& texts, const performance::KeybedView& view,
          const app::KeyboardMap& hints, keybed::PointerKeyState& pointer, bool reduce_motion, bool show_note_labels,
          bool show_keyboard_hints, std::vector<app::PerformanceCommand>& commands, Mode mode) {
  const auto& scroll = ui.spacing().scroll;
  // The height the horizontal scroll bar takes from the keys: its allocated width when floating,
  // otherwise the bar with both its margins.
  const float s = scroll.floating ? scroll.floating_allocated_width
                                  : scroll.bar_inner_margin + scroll.bar_width + scroll.bar_outer_margin;
  // The intersection with the clip can be empty and give negative sizes, so both are floored at 0.
  kit::Rect avail = ui.available_rect().intersect(ui.clip_rect());
  const float aw = std::max(0.0f, avail.width()), ah = std::max(0.0f, avail.height());
  const float allowance = mode == Mode::Normal ? 12.0f : 6.0f;
  const float gap = mode == Mode::Normal ? 4.0f : 3.0f;
  // Normal mode with 300 available and a bar of 10: the body is 300 - 12 - 4 - 2 = 282, leaving
  // 272 for the keys.
  const float body = std::max(0.0f, ah - allowance - gap - 2.0f);
  const float budget = std::max(0.0f, body - s);
  const bool dark = palette.is_dark();

  if (budget < 96.0f) {
    // keybed::show doesn't run on this path, so track_pointer can't send the release. The note
    // goes off here from on-screen source 0, the same one its note-on carried, and before the
    // return for an empty area.
    if (pointer.playing) {
      pointer.playing = false;
      commands.push_back(app::PerformanceCommand::note_off(pointer.note, app::CommandSource::on_screen(0)));
    }
    if (aw <= 0.0f || ah <= 0.0f) return;
    auto [p, resp] = ui.allocate_exact_size({aw, ah}, kit::Sense::hover());
    resp.describe([&] {
      return kit::AccessNode{.id = resp.id, .role = kit::AccessRole::Image,
                             .label = std::string(texts.keybed_accessible_label), .rect = p};
    });
    auto& painter = ui.painter();
    painter.rect_filled(p, kit::CornerRadius::same(9), blend_color(palette.surface_2, palette.background, 0.12f));
    painter.rect_stroke(p, kit::CornerRadius::same(9), {1.0f, blend_color(palette.border, palette.accent, 0.2f)});
    if (p.width() >= 24.0f && p.height() >= 12.0f) {
      const float top = p.min.y + 4, bottom = p.max.y - 4, left = p.min.x + 5, right = p.max.x - 5;
      // Aims at keys about 22 wide, between 8 and 52 of them: 440 gives 20. The next line divides
      // the width again so the keys fill it exactly.
      const int n = std::clamp(int(std::floor((right - left) / 22.0f)), 8, 52);
      const float u = (right - left) / float(n);
      for (int i = 0; i < n; ++i) {
        float x = left + float(i) * u;
        painter.rect_filled({{x, top}, {x + std::max(u - 1.0f, 1.0f), bottom}}, kit::CornerRadius::same(2),
                            scaled(palette.key_face_light, 0.64f));
      }
      const float inner = bottom - top;
      if (inner >= 20.0f) {
        for (int i = 0; i + 1 < n; ++i) {
          // The miniature starts on a C, so in each group of seven whites there is no black key
          // after the third (E) and the seventh (B).
          if (i % 7 == 2 || i % 7 == 6) continue;
          float cx = left + float(i + 1) * u;
          painter.rect_filled({{cx - 0.3f * u, top}, {cx + 0.3f * u, top + 0.58f * inner}},
                              kit::CornerRadius::same(2), scaled(palette.key_face_dark, 0.82f));
        }
      }
    }
    if (p.width() >= 120.0f && p.height() >= 28.0f) {
      painter.text(p.center(), kit::Align2::center_center(), std::string(texts.keybed_accessible_label),
                   kit::text_style::font_id(ui, 10.0f), palette.text);
    }
    return;
  }

  // Compact mode ties the height to the width: 680 wide caps the keys at 200, and the cap itself
  // stays within 96 to 240.
  const float cap = mode == Mode::Normal ? 620.0f : std::clamp(aw / 3.4f, 96.0f, 240.0f);
  const float key_height = std::max(96.0f, std::min(budget, cap));
  // Either an active sustain or a single key that isn't idle lights the border.
  bool active = view.any_sustain;
  for (const auto& k : view.keys) active |= k.state != 2;
  const float glow = kit::transition::animate_bool(kit::TransitionEasing::Smoothstep, ui.ctx(),
                                                   kit::Id::make("corvina-keybed-housing-glow"), active,
                                                   reduce_motion, 0.1f);
  const kit::Color32 base = dark ? palette.border_strong : kit::Color32::from_rgb(198, 204, 221);
  const kit::Color32 stroke = blend_color(base, palette.accent, glow * (dark ? 0.28f : 0.3f));
  const kit::Color32 fill = dark ? kit::Color32::from_rgb(15, 16, 22) : kit::Color32::from_rgb(225, 229, 240);
  const float margin = mode == Mode::Normal ? 5.0f : 3.0f;
  const float radius = mode == Mode::Normal ? 10.0f : 8.0f;

  // Frame: the contents' height decides the frame's, so reserve the shape
  // and fill it once the inner region is known.
  auto& painter = ui.painter();
  kit::ShapeIdx frame_shape = painter.add_reserved();
  kit::Rect outer = ui.available_rect();
  kit::Ui inner = ui.child_ui(outer.shrink(margin), kit::Layout::top_down(), kit::Id::make("corvina-keybed-frame"));
  inner.set_item_spacing({inner.item_spacing().x, 1.0f});
  // Glow strip.
  auto [strip, strip_resp] = inner.allocate_exact_size({std::max(inner.available_size().x, 1.0f), gap}, kit::Sense::hover());
  const kit::Color32 strip_base =
      blend_color(dark ? kit::Color32::hex(0x701A44) : kit::Color32::hex(0x8A2A5C), palette.accent, dark ? 0.34f : 0.42f);
  inner.painter().rect_filled({{strip.min.x + 2, strip.min.y}, {strip.max.x - 2, strip.max.y}},
                              kit::CornerRadius::same(2), blend_color(strip_base, palette.accent_strong, glow * 0.34f));
  // The budget is at least 96 here, so the bed is never asked to be lower than the keybed's own
  // minimum and still leaves room for the bar.
  const float bed_height = std::max(96.0f, std::min(key_height, std::max(96.0f, body - s)));
  // Filled by position, so the order must follow KeybedParams. It holds plain pointers to this
  // call's arguments and mustn't outlive the call.
  keybed::KeybedParams params{keybed::KeybedColors::from(palette),
                              kit::Id::make(keybed::kFocusId),
                              &view,
                              &hints,
                              &pointer,
                              &texts,
                              bed_height,
                              reduce_motion || kit::current_theme(ui).reduced_motion,
                              show_note_labels,
                              show_keyboard_hints};
  // Sideways when the frame is narrower than the keybed's minimum width.
  kit::ScrollAreaOptions scroll_options;
  scroll_options.id_salt = "corvina-88-key-scroll";
  scroll_options.horizontal = true;
  // The bar's height is added on top, so the bar lies below the keys without taking height from
  // them.
  scroll_options.max_height = bed_height + s;
  scroll_options.min_scrolled_size = {64.0f, 64.0f};
  // Keys cut off at the edge look like the whole keybed: the bar says it
  // scrolls, in a colour that stands out from the case in either theme.
  scroll_options.bar_always_visible = true;
  scroll_options.handle_color = palette.faint;
  kit::scroll_area(inner, scroll_options, [&](kit::Ui& body) {
    auto shown = keybed::show(body, params);
    auto cmds = keybed::pointer_commands(shown.words);
    commands.insert(commands.end(), cmds.begin(), cmds.end());
  });
  kit::Rect used = inner.min_rect();
  // The frame closes one margin below the contents but never passes the available area. It goes
  // into the slot reserved before the contents, so it is painted behind them.
  kit::Rect frame{outer.min, {outer.max.x, std::min(outer.max.y, used.max.y + margin)}};
  painter.set(frame_shape, kit::RectShape{frame, kit::CornerRadius::same(radius), fill, {1.0f, stroke},
                                          kit::StrokeKind::Inside});
  // The contents were placed in a child ui; this claims the frame's space in the parent, so what
  // follows starts below it.
  ui.allocate_rect(frame, kit::Sense::hover());
}

}  // namespace corvina::ui::keybed_housing
