/*
 * Lays out a row of exclusive choices in one track and writes the pick to the caller's index.
 * Caption widths are measured first, then arrow, Home and End keys move the selection, and after
 * that one pass over the segments handles clicks, reports each as a radio button and paints it.
 * Keyboard stepping and drawing meet through the segment ids, which must be built the same way in
 * both places. The returned response joins the track's with those of the segments.
 */
#include "components/segmented_control/widget.hpp"

#include <cmath>
#include <vector>

#include "accessibility/widget_description.hpp"
#include "animation/transition.hpp"
#include "text/text_fitting.hpp"
#include "toolkit/context.hpp"

namespace corvina::kit {

SegmentedMetrics segmented_metrics(ControlSize size, const Theme& t) {
  switch (size) {
    case ControlSize::Small: return {24, 12, 5};
    case ControlSize::Medium: return {28, 12.5f, 5};
    case ControlSize::Large: return {34, 12.5f, 6};
    default: return t.comfortable_density ? SegmentedMetrics{28, 12.5f, 5} : SegmentedMetrics{24, 12, 5};
  }
}

namespace segmented_control {

Id control_id(const Ui& ui, const SegmentedConfig& config) { return ui.id().with(config.id_salt.value()); }

// Built from the position, not the label, so after a reorder focus and animation stay with the
// place in the row.
Id segment_id(Id control, std::size_t index) { return control.with("segments").with("seg").with(std::uint64_t(index)); }

Response show(const SegmentedConfig& config, Ui& ui, std::size_t& selected, std::span<const Segment> segments) {
  const Theme theme = current_theme(ui);
  const SegmentedMetrics m = segmented_metrics(config.size, theme);
  Context& ctx = ui.ctx();
  const FontId font{m.text_size, FontFamily::proportional()};
  const Id id = control_id(ui, config);

  std::vector<float> natural(segments.size());
  // Starts with the track's margin of 2 points on either side, which the shrink below takes off
  // again.
  float natural_total = 4.0f;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    natural[i] = ctx.layout(segments[i].label, font, Color32::white())->size.x +
                 (segments[i].icon != kNoIcon ? 38.0f : 22.0f);
    natural_total += natural[i];
  }
  const float avail = ui.available_size().x;
  float wanted = config.width.value_or(natural_total);
  if (std::isnan(wanted)) wanted = avail;
  // An infinite wish is cut to the available width. The floor of 4 leaves an inner width of zero
  // rather than a negative one.
  const float width = std::max(std::min(wanted, avail), 4.0f);
  const Rect rect = ui.allocate_space({width, m.height});
  Response response = ui.interact(rect, id, Sense::hover());
  std::optional<AccessGroup> group;
  if (config.group_label) group.emplace(response, *config.group_label);

  // Stays empty when the whole ui is disabled, which also switches off the key handling below.
  std::vector<std::size_t> enabled_list;
  if (ui.is_enabled())
    for (std::size_t i = 0; i < segments.size(); ++i)
      if (segments[i].enabled == 1) enabled_list.push_back(i);

  // Keyboard stepping among the enabled segments, before anything is drawn.
  bool key_changed = false;
  // Keys count only while an enabled segment of this control has focus; otherwise they are left
  // for others.
  if (const auto focused = ctx.focused(); focused && !enabled_list.empty()) {
    for (std::size_t p = 0; p < enabled_list.size(); ++p) {
      if (segment_id(id, enabled_list[p]) != *focused) continue;
      const std::size_t n = enabled_list.size();
      std::optional<std::size_t> next;
      // Steps wrap and skip disabled segments: with 0, 2 and 3 enabled, Left from 0 gives (0 + 3 -
      // 1) % 3 = 2, which is segment 3. Adding n first keeps the unsigned subtraction from going
      // below zero.
      if (ctx.consume_key(Modifiers::none(), Key::ArrowRight)) next = (p + 1) % n;
      else if (ctx.consume_key(Modifiers::none(), Key::ArrowLeft)) next = (p + n - 1) % n;
      else if (ctx.consume_key(Modifiers::none(), Key::Home)) next = 0;
      else if (ctx.consume_key(Modifiers::none(), Key::End)) next = n - 1;
      if (next) {
        const std::size_t chosen = enabled_list[*next];
        if (chosen != selected) key_changed = true;
        selected = chosen;
        // Focus moves along with the selection, so the next key press steps from the new segment.
        ctx.request_focus(segment_id(id, chosen));
      }
      break;
    }
  }

  const bool dark = theme.dark != 0;
  ui.painter().rect_filled(rect, CornerRadius::same(m.r + 1.0f),
                           dark ? mix_color(theme.background, theme.surface, 0.48f) : theme.surface);

  const Rect inner = rect.shrink(2.0f);
  const float icon_side = inner.height() > 21.0f ? 15.0f : 13.5f;
  float x = inner.min.x;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& seg = segments[i];
    // Shares the inner width in proportion to the natural widths: 60 and 40 in 200 points become
    // 120 and 80.
    const float w = natural_total <= 4.0f ? 0.0f : natural[i] / (natural_total - 4.0f) * inner.width();
    const Rect sr{{x, inner.min.y}, {x + w, inner.max.y}};
    x += w;
    const Id sid = segment_id(id, i);
    const bool seg_enabled = seg.enabled == 1;
    Response sresp = interact_item(ui, sr, sid, seg_enabled);
    if (sresp.clicked()) {
      // A pointer click may give focus up, but keyboard activation keeps it so that the arrows go
      // on working.
      if (!sresp.keyboard_activated && config.focus_on_click == 0) {
        sresp.surrender_focus();
      } else if (!sresp.has_focus()) {
        sresp.request_focus();
      }
      if (selected != i) {
        selected = i;
        sresp.mark_changed();
      }
      consume_activation_keys(ui, sresp);
    }
    // Holds just the horizontal arrows, which step between segments; vertical ones can still move
    // focus away.
    if (sresp.has_focus()) sresp.set_focus_lock_filter({.horizontal_arrows = true});
    report_widget(sresp, [&] {
      WidgetDescription d;
      d.kind = WidgetKind::RadioButton;
      d.enabled = sresp.enabled;
      d.label = seg.label;
      d.selected = selected == i;
      return d;
    });

    // Each segment animates its own highlight, so on a change the old pill fades out while the new
    // one fades in, without sliding.
    const float s = transition::animate(TransitionEasing::EaseOutCubic, ctx, sid.with("selection"),
                                        theme.reduced_motion != 0, true, 0.16f, selected == i ? 1.0f : 0.0f)
                        .value;
    Painter painter = ui.painter().with_clip_rect(sr);
    // A ui that is disabled as a whole gets no extra fading here.
    const bool dimmed = !seg_enabled && ui.is_enabled();
    if (dimmed) painter.multiply_opacity(0.45f);
    if (s > 0.0f) {
      // Clipped to the whole track because the shadow spreads past its segment.
      Painter shadow_painter = ui.painter().with_clip_rect(rect);
      if (dimmed) shadow_painter.multiply_opacity(0.45f);
      shadow_painter.multiply_opacity(s);
      shadow_painter.shadow(sr, CornerRadius::same(m.r - 1.0f),
                            Shadow{{0, 1}, dark ? 4.0f : 3.0f, 0.0f, Color32{0, 0, 0, std::uint8_t(dark ? 64 : 13)}});
      // A copy, so that the selection's fade does not reach the caption and icon.
      Painter pill = painter;
      pill.multiply_opacity(s);
      pill.rect_filled(sr, CornerRadius::same(m.r - 1.0f),
                       dark ? mix_color(theme.raised_surface, theme.hover_fill, 0.65f) : theme.raised_surface);
    }
    const bool is_disabled = !sresp.enabled;
    // Disabled segments use the full text colour, since the dimming above comes from opacity.
    const Color32 caption = (selected == i || is_disabled) ? theme.text : theme.muted_text;
    const bool has_icon = seg.icon != kNoIcon;
    const float advance = has_icon ? icon_side + 6.0f : 0.0f;
    // Leaves 4 points free on either side of icon and caption, which are then centred as one
    // block.
    const ElidedText fitted = elide_text(painter, seg.label, font, std::max(sr.width() - advance - 8.0f, 0.0f));
    const float content = fitted.galley->size.x + advance;
    const float start = sr.center().x - content / 2.0f;
    const float cy = inner.center().y;
    if (has_icon)
      paint_icon(seg.icon, painter, Rect::from_min_size({start, cy - icon_side / 2.0f}, {icon_side, icon_side}),
                 caption);
    paint_text_at(painter, fitted.galley, caption, start + advance, cy - fitted.galley->size.y / 2.0f);
    if (sresp.has_focus()) paint_focus_ring(painter, sr, 5.0f, theme.accent);
    response = response.union_with(sresp);
  }
  // The key step ran before the segments had responses, so its change is marked on the joined one.
  if (key_changed) response.mark_changed();
  return response;
}

}  // namespace segmented_control
}  // namespace corvina::kit
