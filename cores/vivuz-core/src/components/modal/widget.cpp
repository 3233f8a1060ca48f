/*
 * Shows a modal dialog in immediate mode: the caller calls modal::show in every frame the dialog
 * is up, and stops calling it once the result says closed. Each call works out the room and the
 * card size, paints the scrim, then stacks header, scrolling body and optional footer in a card,
 * and last decides whether Escape, the close button or a click outside ended it. Sizes known only
 * after layout (card and footer height) are kept in the context's memory under ids derived from
 * the dialog's and used in the next frame, with a repaint requested when they change. The same
 * memory holds the last frame shown and whether a press on the scrim is pending.
 */
#include "components/modal/widget.hpp"

#include <cmath>
#include <limits>

#include "accessibility/widget_description.hpp"
#include "animation/transition.hpp"
#include "components/icon_button/icon_button.hpp"
#include "toolkit/containers.hpp"
#include "toolkit/context.hpp"

namespace corvina::kit {

Shadow dialog_metrics(bool dark) {
  return dark ? Shadow{{0, 18}, 44, 0, Color32{0, 0, 0, 168}} : Shadow{{0, 14}, 36, 0, Color32{0, 0, 0, 36}};
}

bool window_is_maximized_or_fullscreen(const Context& ctx) {
  return ctx.input().viewport().maximized || ctx.input().viewport().fullscreen;
}

void paint_window_backdrop(Context& ctx, Ui& ui, std::uint8_t alpha) {
  const float r = window_is_maximized_or_fullscreen(ctx) ? 0.0f : 10.0f;
  ui.painter().rect_filled(ctx.screen_rect().intersect(ui.clip_rect()), CornerRadius::same(r), Color32{0, 0, 0, alpha});
}

namespace card {
// The side margins of 18 and 14 add up to the 32 points that header takes off the card width.
Response show(Ui& ui, const std::function<void(Ui&)>& contents) {
  FrameStyle fs;
  fs.inner_margin = {18, 14, 14, 12};
  return frame(ui, fs, contents);
}
}  // namespace card

namespace modal {

namespace {

// Unlike dot_tone_color, Info and Neutral share the strong accent here.
Color32 tile_tone(const Theme& t, Tone tone) {
  switch (tone) {
    case Tone::Success: return t.success;
    case Tone::Warning: return t.warning;
    case Tone::Danger: return t.danger;
    default: return t.accent_strong;
  }
}

// The line takes 1 point of layout height, which the height sums in show have to allow for.
void rule(Ui& ui, float width, Color32 color) {
  const Rect r = ui.allocate_space({width, 1.0f});
  ui.painter().line_segment({r.min.x, r.center().y}, {r.max.x, r.center().y}, {1.0f, color});
}

void header(Ui& ui, const ModalOptions& o, const Theme& t, float card_w, bool& closed) {
  const bool dark = t.dark != 0;
  const bool tile = o.tone != kNoTone;
  const float sx = ui.item_spacing().x;
  const float row_w = std::max(card_w - 32.0f, 40.0f);
  // 32 points of tile, 6 of extra space and two item spacings.
  const float tile_part = tile ? 2.0f * sx + 38.0f : 0.0f;
  const float close_part = o.close_button ? 36.0f + sx : 0.0f;
  // The title wraps in what the tile and close button leave. With a 400-point card, both present
  // and a spacing of 8, that is 400 − 32 − 54 − 44 = 270.
  const float title_w = std::max(card_w - 32.0f - tile_part - close_part, 32.0f);
  Context& ctx = ui.ctx();
  // Title and subtitle are laid out before the row starts, because their heights decide the
  // column's height, which the row needs to centre it.
  auto title = ctx.layout(o.title, FontId{15.5f, FontFamily::proportional()}, t.text, title_w, WrapMode::Wrap);
  std::shared_ptr<const Galley> sub;
  if (o.subtitle)
    sub = ctx.layout(*o.subtitle, FontId{12, FontFamily::proportional()}, t.muted_text, title_w, WrapMode::Wrap);
  const float column_h = title->size.y + (sub ? 2.0f + sub->size.y : 0.0f);
  ui.allocate_ui_with_layout({row_w, ui.spacing().interact_size.y}, Layout::left_to_right(Align::Center), [&](Ui& row) {
    if (tile) {
      const auto [r, resp] = row.allocate_exact_size({32, 32}, Sense::hover());
      const Color32 tone = tile_tone(t, o.tone);
      row.painter().rect_filled(r, CornerRadius::same(8.0f), mix_color(t.surface, tone, dark ? 0.16f : 0.11f));
      paint_icon(o.icon, row.painter(), Rect::from_min_size(r.center() - Vec2{8.5f, 8.5f}, {17, 17}), tone);
      row.add_space(6.0f);
    }
    row.allocate_ui_with_layout({title_w, column_h}, Layout::top_down(Align::Min), [&](Ui& col) {
      col.set_item_spacing({sx, 2.0f});
      const Rect tr = col.allocate_space(title->size);
      col.painter().galley_with_color(tr.min, title, t.text);
      if (sub) {
        const Rect sr = col.allocate_space(sub->size);
        col.painter().galley_with_color(sr.min, sub, t.muted_text);
      }
    });
    if (o.close_button) {
      // A child over the rest of the row, filled from the right, puts the button at the card's
      // right edge; advance_after then makes the row account for it.
      Ui right = row.child_ui(Rect{{row.cursor().x, row.max_rect().min.y}, row.max_rect().max},
                              Layout::right_to_left(Align::Min));
      const Response b = icon_button::show(right, {.text = o.close_label, .icon = IconKind::Close,
                                                    .variant = ButtonVariant::Ghost, .size = IconButtonSize::Large});
      // The flag is only ever raised here, so nothing set earlier is lost.
      if (b.clicked()) closed = true;
      row.advance_after(right, Sense::hover());
    }
  });
}

}  // namespace

// Keeps the card off the window's edges by a tenth of each side, at most 12 points across and 8
// down. The result is at least 32 points each way even if that reaches past a tiny window: a width
// of 30 gives 3 to 27, widened to 35.
Rect available_rect(const Context& ctx) {
  const Rect s = ctx.screen_rect();
  const float ix = std::isnan(s.width()) ? 12.0f : std::clamp(s.width() * 0.1f, 0.0f, 12.0f);
  const float iy = std::isnan(s.height()) ? 8.0f : std::clamp(s.height() * 0.1f, 0.0f, 8.0f);
  Rect r{{s.min.x + ix, s.min.y + iy}, {s.max.x - ix, s.max.y - iy}};
  r.max.x = std::max(r.max.x, r.min.x + 32.0f);
  r.max.y = std::max(r.max.y, r.min.y + 32.0f);
  return r;
}

// The requested width is cut to the available one and raised to 180, or to the available width if
// that is smaller: 100 requested of 1000 gives 180, 400 requested of 150 gives 150. Heights work
// alike with 120, and without a maximum the card may use all the room. A NaN request counts as the
// full room.
Sizing sizing(Rect a, float width, std::optional<float> max_height) {
  const float W = a.width(), H = a.height();
  const float w = std::isnan(width) ? W : width;
  Sizing s;
  s.card_width = std::max(std::min(w, W), std::min(W, 180.0f));
  if (max_height) {
    const float mh = std::isnan(*max_height) ? H : *max_height;
    s.card_height = std::max(std::min(mh, H), std::min(H, 120.0f));
  } else {
    s.card_height = H;
  }
  // Takes off the body's and footer's side margins of 18 each.
  s.content_width = std::max(s.card_width - 36.0f, 40.0f);
  return s;
}

// Counts a click on the scrim only when both press and release happened off the card, with the
// press remembered in memory between frames. Dragging out of the card, as when selecting text,
// therefore does not close the dialog, nor does a press on the scrim released over the card.
bool scrim_clicked(Context& ctx, Id dialog, bool backdrop_clicked, Rect card) {
  const InputState& in = ctx.input();
  const Rect screen = ctx.screen_rect();
  const auto pos = in.pointer_pos();
  const bool outside = pos && screen.contains(*pos) && !card.contains(*pos);
  bool free = true;
  // Another layer at Foreground or above under the pointer, such as a pop-up reaching past the
  // card, keeps the press from arming.
  if (pos)
    if (const auto layer = ctx.layer_at(*pos); layer && !(layer->id == dialog.with("dialog")) &&
                                               layer->order >= Order::Foreground)
      free = false;
  const Id armed_id = dialog.with("scrim-armed");
  Memory& mem = ctx.memory();
  // Handled before the release, so a press and release arriving in one frame still make a click.
  if (in.primary_pressed()) mem.insert_temp(armed_id, outside && free);
  if (backdrop_clicked && (!pos || !card.contains(*pos))) {
    // Disarmed here as well, so the same click cannot be counted again on a later release.
    mem.insert_temp(armed_id, false);
    return true;
  }
  if (in.primary_released()) {
    const bool* armed = mem.get_temp<bool>(armed_id);
    // Copied out before insert_temp overwrites the flag the pointer may refer to.
    const bool was = armed && *armed;
    mem.insert_temp(armed_id, false);
    return outside && was;
  }
  return false;
}

ModalResult show(Context& ctx, const ModalOptions& o, const std::function<void(Ui&)>& body,
                 const std::function<void(Ui&)>& footer) {
  const Theme t = current_context_theme(ctx);
  const bool dark = t.dark != 0;
  const Rect avail = available_rect(ctx);
  const Sizing s = sizing(avail, o.width, o.max_height);
  const Id footer_id = o.id.with("footer-height");
  const float* stored_footer = ctx.memory().get_temp<float>(footer_id);
  // Uses the height measured last frame, or 64 in the first one; the measurement below corrects
  // it.
  const float footer_h = footer ? (stored_footer ? *stored_footer : 64.0f) : 0.0f;
  const std::uint8_t scrim_alpha = dark ? 156 : 88;
  // Sampled before the contents run: a pop-up open at this point keeps this frame's Escape from
  // closing the dialog, even if the pop-up closes during the frame.
  const bool popup_before = ctx.any_popup_open();
  const Id layer_id = o.id.with("dialog");
  const Id size_id = o.id.with("card-size");
  const Vec2* last_size = ctx.memory().get_temp<Vec2>(size_id);

  // A dialog that was not shown in the last frame fades in from nothing.
  const Id shown_id = o.id.with("shown-frame");
  const std::uint64_t* shown = ctx.memory().get_temp<std::uint64_t>(shown_id);
  // Must be tested before the current number is stored. Last shown in frame 10 and shown again in
  // 12 counts as fresh, in 11 it does not.
  const bool fresh = !shown || *shown + 1 != ctx.frame_number();
  ctx.memory().insert_temp(shown_id, ctx.frame_number());
  const bool instant = t.reduced_motion != 0 || o.measure_before_presenting != 0;
  const Id fade_id = o.id.with("fade-in");
  // Sets the animation to its starting value without a transition, so a reopened dialog does not
  // resume at the old, finished fade; the call below then runs it to 1 over 0.15 s.
  if (fresh) transition::animate(TransitionEasing::EaseOutCubic, ctx, fade_id, true, false, 0.0f, instant ? 1.0f : 0.0f);
  const float fade =
      transition::animate(TransitionEasing::EaseOutCubic, ctx, fade_id, instant, false, 0.15f, 1.0f).value;

  ModalResult result;
  Rect card_rect;
  const ModalOutput layer = modal_layer(ctx, layer_id, Color32::transparent(), [&](Ui& ui) {
    ui.painter().multiply_opacity(fade);
    // Painted here instead of by modal_layer, which gets a transparent colour, so the scrim fades
    // along with the card.
    paint_window_backdrop(ctx, ui, scrim_alpha);
    // Centred by the size it had last frame; the first frame guesses the
    // whole card height.
    const Vec2 guess = last_size ? *last_size : Vec2{s.card_width, s.card_height};
    const Pos2 centre = ctx.screen_rect().center();
    // Only the vertical position depends on the guess; the rectangle itself keeps the full
    // permitted height as room to grow. With a window 800 high and a card that was 300, the top is
    // at 250.
    Rect place = Rect::from_min_size({centre.x - s.card_width / 2.0f, centre.y - guess.y / 2.0f},
                                     {s.card_width, s.card_height});
    // Moves a card that would start above the available area down to its top edge.
    place = place.translate({0.0f, std::max(0.0f, avail.min.y - place.min.y)});
    // A reader meets the card as a dialog holding its own controls; the
    // keyboard focus stays inside it while it is shown.
    DialogScope dialog(ctx, o.id, place, o.title, o.subtitle.value_or(std::string()), true);
    Ui host = ui.child_ui(place, Layout::top_down(Align::Min), Id::make("card-host"));
    const Vec2 caller_spacing = host.item_spacing();
    FrameStyle fs;
    fs.fill = t.raised_surface;
    fs.stroke = {1.0f, t.border};
    fs.corner_radius = CornerRadius::same(12.0f);
    fs.shadow = dialog_metrics(dark);
    fs.shadow.color = fs.shadow.color.gamma_multiply(fade);
    card_rect = frame(host, fs, [&](Ui& cardui) {
      Ui col = cardui.child_ui(Rect::from_min_size(cardui.cursor(), {s.card_width, s.card_height}),
                               Layout::top_down(Align::Min), Id::make("card"));
      // No vertical spacing between the sections, so header, rules, body and footer adjoin; the
      // caller's spacing is restored inside body and footer.
      col.set_item_spacing({caller_spacing.x, 0.0f});
      const Response head = card::show(col, [&](Ui& h) { header(h, o, t, s.card_width, result.closed); });
      dialog.body_starts();
      // What is left for scrolling after the header, the body's vertical margins (14 + 14 with a
      // footer, 14 + 18 without), the footer and 3 spare points. For a 600-point card with a
      // 60-point header and a 64-point footer: 600 − 60 − 28 − 64 − 3 = 445.
      const float budget =
          std::max(s.card_height - head.rect.height() - (footer ? 28.0f : 32.0f) - footer_h - 3.0f, 0.0f);
      rule(col, s.card_width, t.border);
      FrameStyle bf;
      bf.inner_margin = {18, 18, 14, footer ? 14.0f : 18.0f};
      frame(col, bf, [&](Ui& b) {
        b.set_item_spacing(caller_spacing);
        // The height is unbounded here because the scroll area sets its own limit through budget.
        Ui fixed = b.child_ui(Rect::from_min_size(b.cursor(), {s.content_width, std::numeric_limits<float>::infinity()}),
                              Layout::top_down(Align::Min), Id::make("body"));
        fixed.set_item_spacing(caller_spacing);
        ScrollAreaOptions so;
        // Each page gets its own id, so the scroll states of different pages stay apart.
        so.id_salt = o.body_page == 0 ? std::string("modal-body") : "modal-body-" + std::to_string(o.body_page);
        so.max_height = budget;
        so.min_scrolled_size = {s.content_width, std::min(64.0f, budget)};
        scroll_area(fixed, so, body);
        b.advance_after(fixed, Sense::hover(), Rect::from_min_size(fixed.max_rect().min, {s.content_width, 0}));
      });
      if (footer) {
        rule(col, s.card_width, t.border);
        FrameStyle ff;
        ff.inner_margin = {18, 18, 12, 12};
        ff.fill = t.surface;
        ff.corner_radius = {0, 0, 12, 12};
        const Response fr = frame(col, ff, [&](Ui& f) {
          f.set_item_spacing(caller_spacing);
          const float h = std::max(24.0f, f.spacing().interact_size.y);
          f.allocate_ui_with_layout({s.content_width, h}, Layout::left_to_right(Align::Center), footer);
        });
        // Adds 1 for the rule above the footer and never goes below the 64 assumed at first. The
        // half-point tolerance keeps rounding from asking for repaints without end.
        const float measured = std::max(fr.rect.height() + 1.0f, 64.0f);
        if (std::fabs(measured - footer_h) > 0.5f) {
          ctx.memory().insert_temp(footer_id, measured);
          ctx.request_repaint();
        }
      }
      cardui.advance_after(col, Sense::hover(), Rect::from_min_size(col.max_rect().min, {s.card_width, 0}));
    }).rect;
    // Replaces the provisional rectangle with the one the card really took.
    dialog.set_rect(card_rect);
  });

  // Checked after the contents ran, so they can take Escape first. The key is consumed only when
  // the dialog acts on it; otherwise it stays in the input.
  if (o.close_on_escape && !popup_before && ctx.consume_key(Modifiers::none(), Key::Escape)) result.closed = true;
  // The card was centred by last frame's size, so a change needs one more frame to settle.
  if (last_size && (std::fabs(last_size->x - card_rect.width()) > 0.5f || std::fabs(last_size->y - card_rect.height()) > 0.5f))
    ctx.request_repaint();
  if (!last_size) ctx.request_repaint();
  // Stored only after the comparison above, since last_size may point at this very value.
  ctx.memory().insert_temp(size_id, card_rect.size());
  // The backdrop lies under the card too: only a click that started off the
  // card counts as one on the scrim.
  const auto origin = ctx.input().press_origin();
  const bool backdrop = layer.backdrop_clicked && !(origin && card_rect.contains(*origin));
  // In the frame that first shows the dialog, the click that opened it may
  // still be in the input (press and release can arrive together): it is
  // not a click on the scrim.
  if (fresh) ctx.memory().insert_temp(o.id.with("scrim-armed"), false);
  else if (o.close_on_outside_click && scrim_clicked(ctx, o.id, backdrop, card_rect)) result.closed = true;
  result.card = card_rect;
  // The caller ends the dialog by not showing it: that frame comes at once.
  if (result.closed) ctx.request_repaint();
  return result;
}

}  // namespace modal
}  // namespace corvina::kit
