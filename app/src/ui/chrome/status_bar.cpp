/*
 * Turns one performance status into the two halves of the bottom bar. choose_line picks the single
 * most pressing state for the left half, while figures builds the list of live texts for the right
 * half. show calls both each frame and paints their results, so nothing is kept between frames.
 * The two sides share a convention: an empty text in the list stands for a separator dot, and the
 * last text is the active note count.
 */
#include "ui/chrome/status_bar.hpp"

#include <algorithm>
#include <cstdio>

#include "accessibility/widget_description.hpp"
#include "components/chip/chip.hpp"
#include "fonts/kit_fonts.hpp"
#include "icons/icon.hpp"

namespace corvina::ui::status_bar {

namespace {

bool playing(const performance::KeybedView& view) { return view.active_key_count() > 0; }

}  // namespace

// The first match wins, so the order of the tests is the order of urgency. A failed audio output
// hides a failed MIDI input, either hides the state of the bank, and the ready line is reached
// only when none of the earlier tests holds.
StatusLine choose_line(const Palette& p, const UiTexts& t, const app::PerformanceStatus& s) {
  if (const auto* err = s.audio.failed()) return {std::string(t.audio_unavailable), err->message, false, 134, p.danger, p.danger};
  if (s.midi.tag == app::MidiLifecycleStatus::Tag::Failed) {
    return {std::string(t.midi_interrupted), s.midi.detail.value_or(""), false, 133, p.warning, p.warning};
  }
  // Progress above 100 is shown as 100%, and the loading stage becomes the hover text.
  if (const auto* loading = std::get_if<app::BankLoading>(&s.bank)) {
    return {std::string(t.preparing_samples) + " · " + std::to_string(std::min<int>(loading->progress_percent, 100)) +
                "%",
            loading->stage, false, 151, p.info, p.info};
  }
  if (const auto* degraded = std::get_if<app::BankDegraded>(&s.bank)) {
    return {std::string(t.fallback_piano_active), degraded->reason, false, 133, p.warning, p.warning};
  }
  if (const auto* invalid = std::get_if<app::BankInvalid>(&s.bank)) {
    return {std::string(t.fallback_piano_active), invalid->reason, false, 133, p.warning, p.warning};
  }
  if (s.audio.connecting()) return {std::string(t.connecting), {}, false, 151, p.info, p.info};
  // The detail is preferred, then the text; with neither, the string is empty and show attaches no
  // hover text.
  if (s.midi.tag == app::MidiLifecycleStatus::Tag::Connecting) {
    return {std::string(t.midi_input) + " · " + std::string(t.connecting),
            s.midi.detail.value_or(s.midi.text.value_or("")), false, 151, p.info, p.info};
  }
  const bool on = playing(s.keybed);
  // With no port wanted, why MIDI is unavailable is a detail, not a warning.
  return {std::string(t.ready_to_play), s.midi.detail.value_or(""), true, 230, on ? p.accent : p.success,
          on ? p.accent_strong : p.text_2};
}

std::string active_notes_text(const UiTexts& t, const performance::KeybedView& view) {
  return std::to_string(view.active_key_count()) + " " + std::string(t.active_notes);
}

Figures figures(const UiTexts& t, const app::PerformanceStatus& s, float bar_width) {
  Figures f;
  const auto* ready = s.audio.ready();
  // The sample rate and the dot after it are added or left out together, so the list never starts
  // with a separator. A rate of 44100 reads "44.1 kHz".
  if (ready && bar_width >= 700.0f) {
    char khz[32];
    std::snprintf(khz, sizeof khz, "%.1f kHz", double(ready->sample_rate) / 1000.0);
    f.items.push_back(khz);
    f.items.emplace_back();
  }
  f.items.push_back(std::to_string(ready ? ready->active_voices : 0) + " " + std::string(t.voices_unit));
  f.items.emplace_back();
  // This has to stay the last item, because show recognises the note count by its index when it
  // brightens the text.
  f.items.push_back(active_notes_text(t, s.keybed));
  f.sustain_badge = s.keybed.any_sustain;
  return f;
}

void show(kit::Ui& bar, const Palette& p, const UiTexts& t, const app::PerformanceStatus& s) {
  const kit::Rect r = bar.max_rect();
  const StatusLine line = choose_line(p, t, s);
  // One status bar for a reader's "read the status bar": the line and the
  // figures are its texts.
  const kit::AccessGroup group(bar.interact(r, bar.id().with("status-bar"), kit::Sense::hover()), "",
                               kit::AccessRole::StatusBar);
  {
    // The left child ends at the centre of the bar, while the right child spans the whole bar and
    // fills it from the right edge.
    kit::Ui left = bar.child_ui({r.min, {r.center().x, r.max.y}}, kit::Layout::left_to_right(kit::Align::Center),
                                kit::Id::make("corvina-status-left"));
    left.set_item_spacing({6, left.item_spacing().y});
    if (line.ready_dot) {
      auto [cell, resp] = left.allocate_exact_size({8, 8}, kit::Sense::hover());
      left.painter().circle_filled(cell.center(), 3.2f, line.marker);
    } else {
      auto [cell, resp] = left.allocate_exact_size({13, 13}, kit::Sense::hover());
      kit::paint_icon(kit::IconKind(line.icon), left.painter(), cell, line.marker);
    }
    auto label = left.label_with(line.text, kit::text_style::font_id(left, 11.0f), line.color);
    if (!line.detail.empty()) label.on_hover_text(line.detail);
  }
  kit::Ui right = bar.child_ui(r, kit::Layout::right_to_left(kit::Align::Center), kit::Id::make("corvina-status-metrics"));
  right.set_item_spacing({8, right.item_spacing().y});
  const kit::FontId small = kit::text_style::font_id(right, 10.5f);
  const kit::Color32 dot = blend_color(p.border_strong, p.text_2, 0.3f);
  auto separator = [&] {
    auto [cell, resp] = right.allocate_exact_size({4, 12}, kit::Sense::hover());
    right.painter().circle_filled(cell.center(), 1.3f, dot);
  };
  const Figures f = figures(t, s, r.width());
  for (std::size_t i = 0; i < f.items.size(); ++i) {
    if (f.items[i].empty()) {
      separator();
      continue;
    }
    const bool keys = i + 1 == f.items.size();
    right.label_with(f.items[i], small, keys && playing(s.keybed) ? p.text : p.text_3);
  }
  // Added after the figures in a right-to-left layout, so the badge lands to the left of them.
  if (f.sustain_badge) kit::badge::show(right, {t.sustain, kit::Tone::Info});
}

}  // namespace corvina::ui::status_bar
