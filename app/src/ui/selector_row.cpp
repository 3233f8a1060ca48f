/*
 * Lays out the strip of instrument, audio-output and MIDI-input selectors and picks between a
 * narrow form with three equal cells and a wide form with patch segments and a device block.
 * Labels, colours and widths are worked out afresh from the view on each call. Choices leave
 * through the action list; the selection shown is read back from the view's settings, so nothing
 * here stores it.
 */
#include "ui/selector_row.hpp"

#include <algorithm>
#include <functional>
#include <memory>

#include "components/combo/combo.hpp"
#include "components/settings_row/widget.hpp"
#include "icons/icon.hpp"
#include "toolkit/containers.hpp"
#include "toolkit/context.hpp"
#include "ui/device_menu.hpp"
#include "ui/performance_controls.hpp"

namespace corvina::ui {

namespace {

// Indexed by the selected patch modulo 4, the same reduction patch_select uses, so the order must
// follow the patch ids.
constexpr std::uint8_t kPatchIcons[4] = {123, 219, 210, 217};

kit::Id cell_id(std::string_view which) { return kit::Id::make("corvina-selector-cell").with(which); }

// A child region under the cell's id with the given width (the rest of the
// row when not finite).
template <class F>
void cell(kit::Ui& row, std::string_view which, float spacing, F&& contents) {
  // The child starts out with all the space left in the row, and its id comes from the cell name.
  // That name keeps the two device drop-downs apart, since both use the salt "device".
  kit::Ui c = row.child_ui(row.available_rect(), row.layout(), cell_id(which));
  c.set_item_spacing({spacing, c.item_spacing().y});
  contents(c);
  // Moves the row past what the contents took up, so it has to come after them; otherwise the next
  // cell would start at the same place.
  row.advance_after(c, kit::Sense::hover());
}

}  // namespace

namespace selector_row {

bool wide(bool compact, float w) { return !compact && w >= 880.0f; }
// The 57 is three times a 15-wide icon plus the 4 gap inside a cell, and 2s is the gaps between
// cells. At w = 600 and s = 6 each drop-down gets (600 - 57 - 12) / 3 = 177. Below the floor of 60
// the row overruns its width instead of shrinking further.
float cell_width(float w, float s) { return std::max((w - 57.0f - 2.0f * s) / 3.0f, 60.0f); }
// At the 880 threshold this gives 396; the cap of 490 takes over from about 1089.
float instrument_width(float w) { return std::clamp(0.45f * w, 385.0f, 490.0f); }
DeviceWidths device_widths(float w, float inst) {
  // What the instrument block leaves, less fixed allowances, is split 46 to 54. For w = 880 and
  // inst = 396, a = 456 - 56 = 400, giving 184 for MIDI and 216 for audio. The inner floor keeps a
  // at 184 or more, where both lower clamps apply.
  const float a = std::max(w - inst - 28.0f, 240.0f) - 56.0f;
  return {std::clamp(0.46f * a, 118.0f, 196.0f), std::clamp(0.54f * a, 132.0f, 224.0f)};
}

Rgba audio_icon_color(const Palette& p, const app::AudioState& audio) {
  if (audio.ready()) return p.text_3;
  if (audio.failed()) return p.danger;
  // Reached when the audio is neither ready nor failed, so any state in between gets the info
  // colour.
  return p.info;
}

Rgba midi_icon_color(const Palette& p, const app::MidiLifecycleStatus& midi) {
  using Tag = app::MidiLifecycleStatus::Tag;
  switch (midi.tag) {
    case Tag::Idle: return p.text_3;
    case Tag::Connecting: return p.info;
    case Tag::Connected: return p.accent_strong;
    case Tag::Failed: return p.warning;
  }
  // Needed for a tag value outside the enumerators; it then looks the same as Idle.
  return p.text_3;
}

std::string midi_select_text(const UiTexts& t, const app::MidiLifecycleStatus& midi) {
  using Tag = app::MidiLifecycleStatus::Tag;
  // A status without text passes an empty string on, so the optional is never read while unset.
  // Only the Connecting and Connected cases use the result.
  const std::string port = device_labels::midi_port_label(midi.text.value_or(""));
  switch (midi.tag) {
    case Tag::Connecting: return port + " · " + std::string(t.connecting);
    case Tag::Connected: return port + " · " + std::string(t.connected);
    case Tag::Failed: return std::string(t.midi_interrupted);
    // Idle leaves the switch to share the final return with any tag that has no case.
    case Tag::Idle: break;
  }
  return std::string(t.disconnected);
}

void show(kit::Ui& ui, const Palette& p, const UiTexts& t, const WorkspaceView& view, bool compact,
          std::vector<UiAction>& actions) {
  kit::FrameStyle fs;
  fs.fill = p.is_dark() ? p.surface : p.raised;
  fs.stroke = {1.0f, p.border};
  fs.corner_radius = kit::CornerRadius::same(10.0f);
  const float mx = compact ? 8.0f : 10.0f, my = compact ? 5.0f : 6.0f;
  fs.inner_margin = {mx, mx, my, my};
  kit::frame(ui, fs, [&](kit::Ui& inner) {
    // Measured inside the frame, so the margins are already off when the width is compared with
    // the 880 threshold.
    const float avail = inner.available_size().x;
    inner.allocate_ui_with_layout({avail, 28.0f}, kit::Layout::left_to_right(kit::Align::Center), [&](kit::Ui& row) {
      row.set_min_interact_height(28.0f);
      const float spacing = compact ? 6.0f : 10.0f;
      row.set_item_spacing({spacing, row.item_spacing().y});
      // Compact mode takes this branch at any width, and the roomy mode takes it below 880.
      if (!wide(compact, avail)) {
        const float w = cell_width(avail, spacing);
        const auto patch = std::size_t(view.settings->selected_patch) % 4;
        cell(row, "instrument", 4.0f, [&](kit::Ui& c) {
          selector_icon(c, kPatchIcons[patch], p.accent_strong, t.piano_library);
          patch_select(c, p, t, view, w, actions);
        });
        cell(row, "audio-output", 4.0f, [&](kit::Ui& c) {
          selector_icon(c, 122, audio_icon_color(p, view.status->audio), t.audio_output);
          audio_output_select(c, p, t, view, w, actions);
        });
        cell(row, "midi-input", 4.0f, [&](kit::Ui& c) {
          selector_icon(c, 127, midi_icon_color(p, view.status->midi), t.midi_input);
          midi_input_select(c, p, t, view, w, actions);
        });
        // Leaves only the row's lambda; the enclosing frame still finishes normally.
        return;
      }
      const float inst = instrument_width(avail);
      cell(row, "instrument", spacing, [&](kit::Ui& c) { patch_selector::show(c, t, view, inst, actions); });
      const kit::Rect rest = row.available_rect();
      // The device block is a child with its own 8-unit spacing, so the row's spacing does not
      // apply between the two cells and their divider.
      kit::Ui devices = row.child_ui(rest, kit::Layout::left_to_right(kit::Align::Center), kit::Id::make("devices"));
      devices.set_item_spacing({8.0f, devices.item_spacing().y});
      const DeviceWidths dw = device_widths(avail, inst);
      // Here the drop-down precedes its icon, and MIDI precedes audio, both the reverse of the
      // narrow form.
      cell(devices, "midi-input", 5.0f, [&](kit::Ui& c) {
        midi_input_select(c, p, t, view, dw.midi, actions);
        selector_icon(c, 127, midi_icon_color(p, view.status->midi), t.midi_input);
      });
      kit::divider::vertical(devices);
      cell(devices, "audio-output", 5.0f, [&](kit::Ui& c) {
        audio_output_select(c, p, t, view, dw.audio, actions);
        selector_icon(c, 122, audio_icon_color(p, view.status->audio), t.audio_output);
      });
      row.advance_after(devices, kit::Sense::hover());
    });
  });
}

}  // namespace selector_row

kit::Response selector_icon(kit::Ui& ui, std::uint8_t icon, Rgba color, std::string_view caption) {
  auto [r, resp] = ui.allocate_exact_size({15.0f, 28.0f}, kit::Sense::hover());
  // Half of the 14-unit icon is taken off the centre, which leaves 0.5 on each side of the 15-wide
  // cell and 7 above and below.
  kit::paint_icon(kit::IconKind(icon), ui.painter(), kit::Rect::from_min_size({r.center().x - 7.0f, r.center().y - 7.0f}, {14, 14}),
                  color);
  resp.on_hover_text(std::string(caption));
  return resp;
}

namespace {

// A device drop-down: salt "device" (its cell's id tells the two apart).
void device_select(kit::Ui& ui, std::string_view text, float width, float max_height, std::string_view tooltip,
                   const std::function<void(kit::Ui&)>& menu) {
  // The text arrives as a view into a string the caller owns; both callers keep that string alive
  // until this call returns, which covers the menu callback when it runs inside.
  kit::ComboConfig c;
  c.id_salt = kit::Id::make("device");
  c.width = width;
  c.max_height = max_height;
  c.text = text;
  c.accessible_label = tooltip;
  c.tooltip = tooltip;
  kit::combo_box::show(ui, c, menu);
}

}  // namespace

void audio_output_select(kit::Ui& ui, const Palette& p, const UiTexts& t, const WorkspaceView& view, float width,
                         std::vector<UiAction>& actions) {
  // Takes both the preferred output and the device actually running, as the two can differ.
  const std::string text = device_labels::current_output_label(view.settings->preferred_audio_output,
                                                               device_view::running_device(view), t.system_default);
  device_select(ui, text, width, 320.0f, t.audio_output,
                [&](kit::Ui& menu) { device_menu::audio_output_menu(menu, p, t, view, actions); });
}

void midi_input_select(kit::Ui& ui, const Palette& p, const UiTexts& t, const WorkspaceView& view, float width,
                       std::vector<UiAction>& actions) {
  device_select(ui, selector_row::midi_select_text(t, view.status->midi), width, 300.0f, t.midi_input,
                [&](kit::Ui& menu) { device_menu::midi_input_menu(menu, p, t, view, actions); });
}

void patch_select(kit::Ui& ui, const Palette& p, const UiTexts& t, const WorkspaceView& view, float width,
                  std::vector<UiAction>& actions) {
  // The modulo keeps the index within the four patches whatever value the settings hold.
  const std::size_t selected = std::size_t(view.settings->selected_patch) % 4;
  kit::ComboConfig c;
  c.id_salt = kit::Id::make("patch");
  c.width = width;
  c.text = t.patches[selected].name;
  c.text_color = p.text;
  c.accessible_label = t.piano_library;
  c.tooltip = t.piano_library;
  kit::combo_box::show(ui, c, [&](kit::Ui& menu) {
    menu.set_min_interact_height(34.0f);
    for (std::size_t i = 0; i < 4; ++i) {
      const std::string text = std::string(t.patches[i].name) + "  ·  " + std::string(t.patches[i].category);
      // Option ids come from the index, so they stay distinct and steady when the language changes
      // the texts.
      kit::Ui scope = menu.child_ui(menu.available_rect(), menu.layout(), kit::Id::make("corvina-patch-option").with(i));
      const bool clicked = kit::menu_item::selectable(scope, scope.id().with("row"), text, i == selected).clicked();
      // The menu is advanced before the click is handled, so the layout is the same whether or not
      // this option was chosen.
      menu.advance_after(scope, kit::Sense::hover());
      if (clicked) {
        // Every click asks: re-selecting the patch in force is harmless.
        actions.push_back(action::SelectPatch{startup::PatchId(i)});
        kit::combo_box::close(menu);
      }
    }
  });
}

}  // namespace corvina::ui
