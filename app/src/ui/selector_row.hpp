#pragma once
// The framed strip above the console: the instrument (patch), audio-output
// and MIDI-input selectors, each a drop-down with a status icon. From 880
// px in the roomy layout the instrument is chosen with the patch segments.
#include <vector>

#include "toolkit/ui.hpp"
#include "ui/palette.hpp"
#include "ui/texts.hpp"
#include "ui/workspace.hpp"

namespace corvina::ui {

namespace selector_row {
// Whether the row uses the patch segments and the device block.
bool wide(bool compact, float available_width);
// The drop-down width of each of the three cells.
float cell_width(float available_width, float spacing);
// The instrument block's width in the wide layout.
float instrument_width(float available_width);
struct DeviceWidths {
  float midi, audio;
};
DeviceWidths device_widths(float available_width, float instrument_width);

Rgba audio_icon_color(const Palette& palette, const app::AudioState& audio);
Rgba midi_icon_color(const Palette& palette, const app::MidiLifecycleStatus& midi);
std::string midi_select_text(const UiTexts& texts, const app::MidiLifecycleStatus& midi);

void show(kit::Ui& ui, const Palette& palette, const UiTexts& texts, const WorkspaceView& view, bool compact,
          std::vector<UiAction>& actions);
}  // namespace selector_row

// A 15 × 28 cell with the icon drawn 14 × 14 at its centre; the caption is
// its tooltip.
kit::Response selector_icon(kit::Ui& ui, std::uint8_t icon, Rgba color, std::string_view caption);

void audio_output_select(kit::Ui& ui, const Palette& palette, const UiTexts& texts, const WorkspaceView& view,
                         float width, std::vector<UiAction>& actions);
void midi_input_select(kit::Ui& ui, const Palette& palette, const UiTexts& texts, const WorkspaceView& view,
                       float width, std::vector<UiAction>& actions);
void patch_select(kit::Ui& ui, const Palette& palette, const UiTexts& texts, const WorkspaceView& view, float width,
                  std::vector<UiAction>& actions);

}  // namespace corvina::ui
