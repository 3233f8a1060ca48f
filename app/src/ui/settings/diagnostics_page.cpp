/*
 * Turns the engine's published state and counters into plain strings, then draws them as three
 * tiles, a callout for stopped retries and a card of label and value rows. show takes the figures
 * from the view's status, which must not be null, asks health for the tile verdicts and tile_texts
 * and rows for the words, and passes the rows one by one to diagnostics_row::show. The text
 * builders draw nothing, so a wording can change without touching the layout. No state is kept
 * here between frames.
 */
#include "ui/settings/diagnostics_page.hpp"

#include <algorithm>
#include <cmath>

#include "accessibility/widget_description.hpp"
#include "components/settings_row/widget.hpp"
#include "components/stat_tile/stat_tile.hpp"
#include "toolkit/context.hpp"
#include "ui/settings/settings_card.hpp"

namespace corvina::ui {

namespace {

// Copies the view into a string, so that the pieces of a line can be joined with +.
std::string s(std::string_view v) { return std::string(v); }
std::string n(std::uint64_t v) { return std::to_string(v); }

}  // namespace

std::string bank_state_text(const app::BankStatus& bank, const UiTexts& t) {
  if (const auto* l = std::get_if<app::BankLoading>(&bank)) return n(l->progress_percent) + "% · " + l->stage;
  if (std::holds_alternative<app::BankReady>(bank)) return s(t.connected);
  if (const auto* d = std::get_if<app::BankDegraded>(&bank)) return s(t.fallback_piano_active) + " · " + d->reason;
  // Taken as the last alternative: std::get throws std::bad_variant_access for another one, so a
  // new bank state needs its own branch above this line.
  const auto& f = std::get<app::BankInvalid>(bank);
  return s(t.samples_need_attention) + " · " + f.reason;
}

std::string midi_state_text(const app::MidiLifecycleStatus& m, const UiTexts& t) {
  const std::string port = m.text.value_or("");
  // The detail brings its own separator, so a missing one leaves no trace. The Connected text
  // leaves it out even when it is set.
  const std::string why = m.detail ? " · " + *m.detail : std::string();
  switch (m.tag) {
    case app::MidiLifecycleStatus::Tag::Idle: return s(t.disconnected) + why;
    case app::MidiLifecycleStatus::Tag::Connecting: return s(t.connecting) + " · " + port + why;
    case app::MidiLifecycleStatus::Tag::Connected: return s(t.connected) + " · " + port;
    case app::MidiLifecycleStatus::Tag::Failed: return s(t.midi_interrupted) + " · " + port + why;
  }
  // Reached with a tag outside the four cases, which then reads as disconnected.
  return s(t.disconnected);
}

namespace diagnostics_page {

// One nonzero counter turns its verdict to false. The values fill Health by position, and the last
// one also covers lost UI events, MIDI packets and engine commands, not just device underruns.
Health health(const DiagnosticsSnapshot& d) {
  return {d.overrun_blocks == 0 && d.skipped_note_ons == 0,
          d.stream_underrun_frames == 0 && d.stream_decode_errors == 0 && d.stream_callback_decodes == 0,
          d.ui_events_dropped == 0 && d.midi_packets_dropped == 0 && d.engine_commands_dropped == 0 &&
              d.device_underruns == 0};
}

std::string output_note(const app::AudioState::Ready& r, std::uint64_t underruns, const UiTexts& t) {
  std::string note;
  // A zero in one of the three means there is no latency to tell, and the rate is also the divisor
  // below. The note then starts at the underrun count.
  if (r.device_buffer_frames != 0 && r.device_period_frames != 0 && r.sample_rate != 0) {
    // Tenths of a millisecond in whole numbers, with half the rate added to round to the nearest:
    // 2048 frames at 48000 Hz give (20480000 + 24000) / 48000 = 427, shown as 42.7. The frames are
    // widened to 64 bits first because the product passes 32 bits from 429497 frames on.
    const std::uint64_t tenths_ms = (std::uint64_t{r.device_buffer_frames} * 10000 + r.sample_rate / 2) / r.sample_rate;
    note = s(t.device_buffer) + " " + n(r.device_buffer_frames) + " " + s(t.frames_unit) + " " + s(t.in_periods_of) +
           " " + n(r.device_period_frames) + " (~" + n(tenths_ms / 10) + "." + n(tenths_ms % 10) + " ms) · ";
  }
  note += n(underruns) + " " + s(t.underruns_unit);
  if (r.output_detail) note += " · " + *r.output_detail;
  return note;
}

TileTexts tile_texts(const DiagnosticsSnapshot& d, const UiTexts& t) {
  TileTexts out;
  // The places in both arrays are the tiles' places: renderer, streaming, stream. show pairs them
  // by index with its labels, icons and verdicts, so a new order has to be made in all of them.
  out.values = {n(d.blocks_rendered), n(d.stream_open_streams), "#" + n(d.audio_opens_succeeded)};
  out.details = {n(d.overrun_blocks) + " " + s(t.overruns_unit), s(t.active_decoders_unit),
                 n(d.engine_resyncs_delivered) + "/" + n(d.engine_resyncs) + " " + s(t.recoveries)};
  return out;
}

std::optional<float> tile_width(float A) {
  // Written as a negated >= so that NaN also gives no tiles.
  if (!(A >= 380.0f)) return std::nullopt;
  // The 16 is the two gaps of 8 that show sets between three tiles: 500 gives floor(484 / 3) =
  // 161, and three of those with their gaps take 499.
  return std::max(std::floor((A - 16.0f) / 3.0f), 115.0f);
}

// Labels can repeat, as audio_output and settings_recovery do, so a label cannot serve as a row's
// key.
std::vector<Row> rows(const WorkspaceView& v, const UiTexts& t) {
  const DiagnosticsSnapshot& d = v.status->figures;
  std::vector<Row> out;
  out.push_back({"velmora piano", bank_state_text(v.status->bank, t)});
  out.push_back({s(t.output_device), n(d.output_scans_started) +
                                         (d.output_scan_running ? " · " + s(t.in_progress) : "") +
                                         (d.output_scan_stale ? " · " + s(t.pending_state) : "")});
  out.push_back({s(t.midi_input), midi_state_text(v.status->midi, t)});
  // Left out while no output is ready. The row after it has the same label and tells of opens and
  // failures in both cases.
  if (const auto* r = v.status->audio.ready()) out.push_back({s(t.audio_output), output_note(*r, d.device_underruns, t)});
  std::string tail;
  // An open in progress hides the countdown to the next retry, and a countdown of 0 adds nothing.
  if (d.audio_opening) tail = " · " + s(t.in_progress);
  else if (d.audio_retry_in_ms != 0) tail = " · " + s(t.retry_in) + " " + n(d.audio_retry_in_ms) + " ms";
  out.push_back({s(t.audio_output), s(t.output_opens) + " " + n(d.audio_opens_started) + " · " +
                                        s(t.reconnect_failures) + " " + n(d.audio_open_failures) + tail});
  out.push_back({s(t.dropped_backpressure), "UI " + n(d.ui_events_dropped) + " · MIDI " + n(d.midi_packets_dropped) +
                                                " (" + s(t.recovered_state) + " " + n(d.midi_overflow_recoveries) +
                                                ") · " + s(t.engine_label) + " " + n(d.engine_commands_dropped) + "/" +
                                                n(d.engine_push_failures)});
  // The first pair repeats the stream tile's detail and the last number its value, so keep these
  // on the same counters as tile_texts.
  out.push_back({s(t.recoveries), n(d.engine_resyncs_delivered) + "/" + n(d.engine_resyncs) + " · " +
                                      s(t.pending_state) + " " + n(d.engine_queue_length) + " · " + s(t.stream_label) +
                                      " #" + n(d.audio_opens_succeeded)});
  out.push_back({s(t.audio_renderer), n(d.blocks_rendered) + " " + s(t.blocks_unit) + " · " + n(d.overrun_blocks) +
                                          " " + s(t.overruns_unit) + " · " + n(d.skipped_note_ons) + " " +
                                          s(t.skipped_note_ons_unit)});
  out.push_back({s(t.piano_streaming),
                 n(d.stream_worker_packets) + " " + s(t.packets_unit) + " · " + n(d.stream_dropped_starts) + "/" +
                     n(d.stream_dropped_cancels) + " " + s(t.start_cancel_drops_unit) + " · " +
                     n(d.stream_decode_errors) + " " + s(t.decode_errors_unit) + " · " +
                     n(d.stream_callback_decodes) + " " + s(t.callback_decodes_unit)});
  if (v.cjk_font_path) out.push_back({s(t.cjk_font_fallback), *v.cjk_font_path});
  if (v.recovery_notice) out.push_back({s(t.settings_recovery), *v.recovery_notice});
  if (v.save_failure_notice) out.push_back({s(t.settings_recovery), *v.save_failure_notice});
  return out;
}

void show(kit::Ui& ui, const Palette& p, const UiTexts& t, const WorkspaceView& v, std::vector<UiAction>&) {
  const DiagnosticsSnapshot& d = v.status->figures;
  const Health h = health(d);
  // Without a width, both the tiles and the gap of 10 below them are left out, and the page starts
  // with the callout or the card.
  if (const auto w = tile_width(ui.available_size().x)) {
    const TileTexts tt = tile_texts(d, t);
    const std::array<bool, 3> ok{h.renderer, h.streaming, h.stream};
    const std::array<std::string, 3> labels{s(t.audio_renderer), s(t.piano_streaming), s(t.stream_label)};
    const std::array<kit::IconKind, 3> icons{kit::IconKind(159), kit::IconKind(102), kit::IconKind(177)};
    ui.with_layout(kit::Layout::left_to_right(kit::Align::Min), [&](kit::Ui& row) {
      row.set_item_spacing({8, 0});
      for (std::size_t i = 0; i < 3; ++i) {
        kit::StatTileOptions o;
        o.width = std::max(*w, 110.0f);
        o.min_height = 86.0f;
        o.badge = kit::BadgeOptions{ok[i] ? t.healthy : t.attention, ok[i] ? kit::Tone::Success : kit::Tone::Warning};
        o.caption = labels[i];
        o.value = tt.values[i];
        o.footnote = tt.details[i];
        o.icon = icons[i];
        kit::stat_tile::show(o, row);
      }
    });
    ui.add_space(10);
  }
  if (d.audio_retry_stopped) {
    kit::CalloutOptions o;
    o.title = s(t.output_needs_attention);
    o.body = s(t.retry_paused);
    o.id_salt = kit::Id::make("diag-auto-retry-paused");
    o.tone = kit::Tone::Warning;
    kit::callout::show(ui, o);
    ui.add_space(8);
  }
  // Built in full before drawing, since the separator under a row depends on whether another one
  // follows, and the optional rows change the count.
  const auto list = rows(v, t);
  settings_card::show(ui, [&](kit::Ui& in) {
    in.set_item_spacing({in.item_spacing().x, 8});
    for (std::size_t i = 0; i < list.size(); ++i)
      diagnostics_row::show(in, p, list[i].label, list[i].value, i + 1 < list.size());
  });
}

}  // namespace diagnostics_page

namespace diagnostics_row {

// Below 360 the label goes above the value and both take the full width. From there the label gets
// 31%, held between 112 and 168, and the value the rest less a gap of 12: 500 gives 155 and 333,
// 600 gives 168 and 420. show places the value with the same 12, so the two must change together.
Layout layout(float available) {
  const float w = std::max(available, 160.0f);
  if (w < 360.0f) return {true, w, w};
  const float L = std::clamp(0.31f * w, 112.0f, 168.0f);
  return {false, L, std::max(w - L - 12.0f, 80.0f)};
}

void show(kit::Ui& ui, const Palette& p, const std::string& label, const std::string& value, bool separator) {
  // The same floor as in layout, so that the space reserved and the width the text wraps at agree
  // in a narrow window too.
  const float w = std::max(ui.available_size().x, 160.0f);
  const Layout l = layout(w);
  const kit::FontId mono{11.0f, kit::FontFamily::monospace()};
  if (l.stacked) {
    ui.vertical([&](kit::Ui& col) {
      col.set_item_spacing({0, 2});
      col.label_with(label, {11.0f, kit::FontFamily::proportional()}, p.text_2);
      auto g = col.ctx().layout(value, mono, p.text, w, kit::WrapMode::Wrap);
      auto [r, resp] = col.allocate_exact_size({w, g->size.y}, kit::Sense::hover());
      col.painter().galley_with_color(r.min, g, p.text);
      kit::report_text(resp, value);
    });
  } else {
    // Laid out before space is reserved, because the wrapped text sets the row's height.
    auto g = ui.ctx().layout(value, mono, p.text, l.value, kit::WrapMode::Wrap);
    const float h = std::max(g->size.y, 18.0f);
    auto [r, resp] = ui.allocate_exact_size({w, h}, kit::Sense::hover());
    // The label is centred in the first 18 units, the value in the whole row. A value 14 high gets
    // a row of 18 and starts 2 down, level with the label; one 40 high starts at the top, and the
    // label stays beside its beginning.
    ui.painter().text({r.min.x, r.min.y + std::min(h, 18.0f) / 2}, kit::Align2::left_center(), label,
                      {11.5f, kit::FontFamily::proportional()}, p.text_2);
    ui.painter().galley_with_color({r.min.x + l.label + 12, r.min.y + (h - g->size.y) / 2}, g, p.text);
    // A reader reads the row as its two texts, the label first.
    if (resp.describing()) {
      // The texts were painted straight onto the row, so these two areas are there to carry the
      // descriptions, under ids derived from the row's own.
      kit::report_text(ui.interact({r.min, {r.min.x + l.label, r.max.y}}, resp.id.with("label"), kit::Sense::hover()),
                       label);
      kit::report_text(ui.interact({{r.min.x + l.label + 12, r.min.y}, r.max}, resp.id.with("value"), kit::Sense::hover()),
                       value);
    }
  }
  if (separator) {
    // The line takes a place of its own in the layout, so the item spacing applies above and below
    // it.
    auto [r, resp] = ui.allocate_exact_size({w, 1}, kit::Sense::hover());
    ui.painter().line_segment({r.min.x, r.center().y}, {r.max.x, r.center().y}, {1.0f, scaled(p.border, 0.55f)});
  }
}

}  // namespace diagnostics_row
}  // namespace corvina::ui
