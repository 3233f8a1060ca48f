/*
 * Fills the audio-output and MIDI-input drop-downs and draws the notice card for a failed output
 * or MIDI connection. Each call reads the workspace view afresh, draws from it and turns clicks
 * into UiActions, so nothing here changes a device directly or remembers a choice. Rows run in
 * scopes with fixed or name-based ids. The card goes from due, which picks the problem, through
 * arrange, which picks the layout by width, to the drawing helpers.
 */
#include "ui/device_menu.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "components/button/button.hpp"
#include "components/combo/combo.hpp"
#include "fonts/kit_fonts.hpp"
#include "icons/icon.hpp"
#include "toolkit/containers.hpp"
#include "toolkit/context.hpp"

namespace corvina::ui {

namespace {

constexpr kit::IconKind kRefreshIcon = kit::IconKind(93);

// A child scope under its own id, so that a row keeps its toolkit state
// while the list around it changes.
template <class F>
auto in_scope(kit::Ui& ui, kit::Id id, F&& contents) {
  kit::Ui child = ui.child_ui(ui.available_rect(), ui.layout(), id);
  auto result = contents(child);
  // Moves the parent past what the child used, so the next row starts below it. The result is held
  // until then, which is why contents must return a value; rows with nothing to report return 0.
  ui.advance_after(child, kit::Sense::hover());
  return result;
}

bool menu_button(kit::Ui& ui, std::string_view text) {
  kit::ButtonOptions o;
  o.text = text;
  o.leading_icon = kRefreshIcon;
  o.variant = kit::ButtonVariant::Secondary;
  o.size = kit::ControlSize::Large;
  return kit::button::show(ui, o).clicked();
}

std::optional<UiAction> output_row(kit::Ui& ui, const OutputDeviceEntry& e,
                                   const std::optional<std::string>& preferred) {
  // The id comes from the name and not the position, so a rescan that reorders the list does not
  // hand one row's state to another.
  return in_scope(ui, kit::Id::make("corvina-audio-device-option").with(e.name),
                  [&](kit::Ui& s) -> std::optional<UiAction> {
                    const bool selected = preferred && *preferred == e.name;
                    const kit::Response r = kit::menu_item::selectable(
                        s, s.id().with("row"), device_labels::output_label(e.name), selected, e.name);
                    if (!r.clicked()) return std::nullopt;
                    kit::combo_box::close(s);
                    // The action carries the raw name, since the label shown has been shortened
                    // and cannot identify the device.
                    return action::SetAudioOutput{e.name};
                  });
}

}  // namespace

namespace device_view {
std::optional<std::string> running_device(const WorkspaceView& view) {
  if (const auto* ready = view.status->audio.ready()) return ready->device_name;
  return std::nullopt;
}
}  // namespace device_view

namespace device_menu {

std::optional<UiAction> output_choices(kit::Ui& ui, Rgba label_color, const UiTexts& t,
                                       const std::optional<std::string>& preferred,
                                       const std::vector<OutputDeviceEntry>& entries) {
  // This row counts as selected when no preference is stored, and choosing it sends an empty name
  // for the same reason.
  const bool default_clicked = in_scope(ui, kit::Id::make("corvina-audio-device-default"), [&](kit::Ui& s) {
    return kit::menu_item::selectable(s, s.id().with("row"), t.system_default, !preferred).clicked();
  });
  if (default_clicked) {
    kit::combo_box::close(ui);
    return action::SetAudioOutput{std::nullopt};
  }
  for (const auto& e : device_list::general_devices(entries))
    if (auto a = output_row(ui, e, preferred)) return a;
  const auto specific = device_list::specific_routes(entries);
  // Without specific routes the advanced header is left out altogether.
  if (specific.empty()) return std::nullopt;
  // Declared outside the callback, because the return inside it leaves only the callback and not
  // output_choices.
  std::optional<UiAction> chosen;
  // A preferred route would be hidden under a closed header, so the section starts open in that
  // case.
  const bool open_at_first = preferred && alsa_device::is_specific_route(*preferred);
  kit::menu_item::collapsing_header(ui, ui.id().with("corvina-advanced-devices"), t.advanced_devices, 10.0f,
                                    label_color, open_at_first, [&](kit::Ui& body) {
                                      for (const auto& e : specific) {
                                        if ((chosen = output_row(body, e, preferred))) return;
                                      }
                                    });
  return chosen;
}

void audio_output_menu(kit::Ui& ui, const Palette& p, const UiTexts& t, const WorkspaceView& view,
                       std::vector<UiAction>& actions) {
  // A click ends only the list of choices; the separator, scan state and buttons below are still
  // drawn in that frame.
  if (auto a = output_choices(ui, p.text_2, t, view.settings->preferred_audio_output, view.status->output_devices))
    actions.push_back(std::move(*a));
  kit::menu_item::separator(ui, p.border);
  const auto& scan = view.status->output_scan;
  using Scan = app::OutputScanState::Kind;
  // Only a running or a failed scan adds a row here; the other states show nothing.
  if (scan.kind == Scan::Requested) {
    in_scope(ui, kit::Id::make("corvina-audio-scan-running"), [&](kit::Ui& s) {
      s.horizontal([&](kit::Ui& row) {
        kit::menu_item::spinner(row, 14.0f, p.text_2);
        row.label_with(std::string(t.scanning_outputs), kit::FontId{12, kit::FontFamily::proportional()}, p.text_2);
      });
      return 0;
    });
  } else if (scan.kind == Scan::Failed) {
    in_scope(ui, kit::Id::make("corvina-audio-scan-error"), [&](kit::Ui& s) {
      s.label_with(std::string(t.refresh_outputs_failed) + ": " + scan.text,
                   kit::FontId{12, kit::FontFamily::proportional()}, p.danger);
      return 0;
    });
  }
  // Retry is offered only while the output has failed, whereas refresh is always there.
  if (view.status->audio.failed()) {
    if (in_scope(ui, kit::Id::make("corvina-audio-retry"), [&](kit::Ui& s) { return menu_button(s, t.retry_audio); })) {
      actions.push_back(action::RetryAudio{});
      kit::combo_box::close(ui);
    }
  }
  if (in_scope(ui, kit::Id::make("corvina-audio-refresh"), [&](kit::Ui& s) { return menu_button(s, t.refresh); })) {
    actions.push_back(action::RescanAudioOutputs{});
    kit::combo_box::close(ui);
  }
}

void midi_input_menu(kit::Ui& ui, const Palette& p, const UiTexts& t, const WorkspaceView& view,
                     std::vector<UiAction>& actions) {
  // The preference is compared with the port's name, while the row shows its shortened label.
  const auto& preferred = view.settings->preferred_midi_port;
  if (in_scope(ui, kit::Id::make("corvina-midi-disconnected"), [&](kit::Ui& s) {
        return kit::menu_item::selectable(s, s.id().with("row"), t.disconnected, !preferred).clicked();
      })) {
    actions.push_back(action::ClearMidiPort{});
    kit::combo_box::close(ui);
  }
  const auto& ports = view.status->midi_ports;  // (label, name)
  // Unlike the output list, this loop does not stop at a click, so the remaining ports are drawn
  // in that frame too.
  for (const auto& [label, name] : ports) {
    if (in_scope(ui, kit::Id::make("corvina-midi-device-option").with(name), [&](kit::Ui& s) {
          return kit::menu_item::selectable(s, s.id().with("row"), device_labels::midi_port_label(label),
                                            preferred && *preferred == name)
              .clicked();
        })) {
      actions.push_back(action::SetMidiPort{name});
      kit::combo_box::close(ui);
    }
  }
  // With no ports the disconnected row and the refresh button remain, with this hint between them.
  if (ports.empty())
    ui.label_with(std::string(t.no_midi_keyboard), kit::FontId{10.5f, kit::FontFamily::proportional()}, p.text_3);
  kit::menu_item::separator(ui, p.border);
  if (in_scope(ui, kit::Id::make("corvina-midi-refresh"), [&](kit::Ui& s) { return menu_button(s, t.refresh); })) {
    actions.push_back(action::RefreshMidiPorts{});
    kit::combo_box::close(ui);
  }
}

}  // namespace device_menu

namespace device_notice {

// Works out the layout from a 24 px badge, a 104 px button and gaps of s. With s of 8, the badge
// sits beside the text from 128 px and the button joins the row from 324 px. At 400 px the text
// gets 400 - 24 - 16 - 104 = 256; at 300 px, with the button below, it gets 268; at 100 px it has
// the full width.
Arrangement arrange(float available_width, float s) {
  const float g = std::max(available_width, 1.0f);
  Arrangement a;
  a.badge_beside_text = g - 24.0f - s >= 96.0f;
  a.button_in_row = a.badge_beside_text && g - 24.0f - 104.0f - 2.0f * s >= 180.0f;
  a.text_width = !a.badge_beside_text ? g : a.button_in_row ? g - 24.0f - 2.0f * s - 104.0f : g - 24.0f - s;
  return a;
}

namespace {

// The title, body and action text are views, so the texts they come from must outlive the notice.
// The detail is an own copy.
struct Notice {
  Rgba tone;
  std::string_view title, body, action_text;
  std::string detail;
  std::uint8_t icon;
  bool audio;
};

std::optional<Notice> due(const UiTexts& t, const Palette& p, const WorkspaceView& view) {
  // An audio failure is tested first and hides a MIDI failure until it is gone, so at most one
  // card shows.
  if (const auto* err = view.status->audio.failed())
    return Notice{p.danger, t.output_needs_attention, t.output_recovery_hint, t.retry_audio, err->message, 134, true};
  const auto& midi = view.status->midi;
  if (midi.tag == app::MidiLifecycleStatus::Tag::Failed)
    return Notice{p.warning, t.midi_interrupted, t.midi_reconnect_hint, t.refresh, midi.detail.value_or(""), 133,
                  false};
  return std::nullopt;
}

// The 24 px width is the one arrange subtracts, so change them together. The 34 px height equals
// the row height given to text_column, which puts the icon level with a short text.
void badge(kit::Ui& ui, const Notice& n, bool dark) {
  const kit::Rect r = ui.allocate_space({24.0f, 34.0f});
  const auto rgb = n.tone.to_rgba_unmultiplied();
  ui.painter().circle_filled(r.center(), 11.0f,
                             kit::Color32::from_rgba_unmultiplied(rgb[0], rgb[1], rgb[2], dark ? 30 : 22));
  kit::paint_icon(kit::IconKind(n.icon), ui.painter(),
                  kit::Rect::from_min_size({r.center().x - 7.25f, r.center().y - 7.25f}, {14.5f, 14.5f}), n.tone);
}

// Centred on a row of `row_height` when shorter than it.
void text_column(kit::Ui& ui, const Palette& p, const Notice& n, float width, float row_height) {
  // Both texts are laid out first because the top offset needs their wrapped height: 32 px of text
  // in a 34 px row starts 1 px down, while text taller than the row, or a row height of 0, starts
  // at the top.
  kit::Context& ctx = ui.ctx();
  const auto title = ctx.layout(std::string(n.title), kit::text_style::font_id(ui, 12.5f), p.text, width,
                                kit::WrapMode::Wrap);
  const auto body = ctx.layout(std::string(n.body), kit::FontId{11.0f, kit::FontFamily::proportional()}, p.text_2,
                               width, kit::WrapMode::Wrap);
  const float h = title->size.y + 2.0f + body->size.y;
  const float top = std::max(0.0f, (row_height - h) * 0.5f);
  const kit::Rect r = ui.allocate_space({width, top + h});
  ui.painter().galley({r.min.x, r.min.y + top}, title);
  ui.painter().galley({r.min.x, r.min.y + top + title->size.y + 2.0f}, body);
}

bool action_button(kit::Ui& ui, const Notice& n, float min_width) {
  kit::ButtonOptions o;
  o.text = n.action_text;
  o.leading_icon = kRefreshIcon;
  // The audio flag picks the button style here, and in show it picks the action.
  o.variant = n.audio ? kit::ButtonVariant::DangerSoft : kit::ButtonVariant::Secondary;
  o.size = kit::ControlSize::Large;
  o.min_width = min_width;
  return kit::button::show(ui, o).clicked();
}

}  // namespace

bool show(kit::Ui& ui, const Palette& p, const UiTexts& t, const WorkspaceView& view, std::vector<UiAction>& actions) {
  const auto notice = due(t, p, view);
  if (!notice) return false;
  const bool dark = p.is_dark();
  kit::FrameStyle fs;
  fs.fill = blend_color(p.surface, notice->tone, dark ? 0.09f : 0.06f);
  fs.stroke = {1.0f, blend_color(p.border, notice->tone, dark ? 0.34f : 0.28f)};
  fs.corner_radius = kit::CornerRadius::same(10.0f);
  fs.inner_margin = {12.0f, 12.0f, 8.0f, 8.0f};
  bool clicked = false;
  const kit::Response card = kit::frame(ui, fs, [&](kit::Ui& in) {
    // Uses the same floor of 1 px as arrange, so the row and the text width agree on very narrow
    // cards.
    const float g = std::max(in.available_size().x, 1.0f);
    const float s = in.item_spacing().x;
    const Arrangement a = arrange(g, s);
    if (a.badge_beside_text) {
      in.allocate_ui_with_layout({g, 0.0f}, kit::Layout::left_to_right(kit::Align::Min), [&](kit::Ui& row) {
        badge(row, *notice, dark);
        if (!a.button_in_row) {
          text_column(row, p, *notice, a.text_width, 34.0f);
          return;
        }
        // The button goes in first from the right, so that a label wider
        // than 104 px narrows the text instead of leaving the card.
        kit::Ui rest = row.child_ui(row.available_rect(), kit::Layout::right_to_left(kit::Align::Min));
        clicked = action_button(rest, *notice, 104.0f);
        // Read after the button is drawn, so it holds what the button left over. If that is less
        // than arrange planned, the text wraps to the smaller width.
        const kit::Rect left = rest.available_rect();
        const float w = std::min(a.text_width, std::max(left.width(), 1.0f));
        kit::Ui text = rest.child_ui(left, kit::Layout::left_to_right(kit::Align::Min));
        text_column(text, p, *notice, w, 34.0f);
        // The inner scope closes before the outer one: the text extends rest, and rest then
        // extends the row, so the card grows with the taller of text and button.
        rest.advance_after(text, kit::Sense::hover());
        row.advance_after(rest, kit::Sense::hover());
      });
    } else {
      badge(in, *notice, dark);
      in.add_space(2.0f);
      text_column(in, p, *notice, a.text_width, 0.0f);
    }
    // Serves both the badge-beside-text layout without room for the button and the fully stacked
    // one. The button shrinks with the card when g is below 104.
    if (!a.button_in_row) {
      in.add_space(5.0f);
      const float w = std::min(g, 104.0f);
      in.allocate_ui_with_layout({w, 34.0f}, kit::Layout::left_to_right(kit::Align::Center),
                                 [&](kit::Ui& row) { clicked = action_button(row, *notice, w); });
    }
  });
  // The card shows a general hint; the error's own message appears on hover, if there is one.
  if (!notice->detail.empty()) card.on_hover_text(notice->detail);
  // Clicking only queues the action. The card stays for as long as the status passed in reports
  // the failure.
  if (clicked) {
    if (notice->audio) actions.push_back(action::RetryAudio{});
    else actions.push_back(action::RefreshMidiPorts{});
  }
  return true;
}

}  // namespace device_notice
}  // namespace corvina::ui
