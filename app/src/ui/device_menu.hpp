#pragma once
// The lists inside the device drop-downs: the output choices (shared by
// every drop-down that lists outputs), the whole audio-output and
// MIDI-input drop-down contents, and the stage notice shown while the
// output is unavailable or the MIDI connection is interrupted. Every choice
// leaves as a UiAction; what is shown comes from the frame's status copy.
#include <optional>
#include <string>
#include <vector>

#include "toolkit/ui.hpp"
#include "ui/device_labels.hpp"
#include "ui/palette.hpp"
#include "ui/texts.hpp"
#include "ui/workspace.hpp"

namespace corvina::ui {

namespace device_view {
// The running output's device name, none unless it runs.
std::optional<std::string> running_device(const WorkspaceView& view);
}  // namespace device_view

namespace device_menu {
// The first click of the frame ends the list and is returned.
std::optional<UiAction> output_choices(kit::Ui& ui, Rgba label_color, const UiTexts& texts,
                                       const std::optional<std::string>& preferred,
                                       const std::vector<OutputDeviceEntry>& entries);
void audio_output_menu(kit::Ui& ui, const Palette& palette, const UiTexts& texts, const WorkspaceView& view,
                       std::vector<UiAction>& actions);
void midi_input_menu(kit::Ui& ui, const Palette& palette, const UiTexts& texts, const WorkspaceView& view,
                     std::vector<UiAction>& actions);
}  // namespace device_menu

namespace device_notice {
// How the notice card lays out at a content width g with item spacing s.
struct Arrangement {
  bool badge_beside_text = true;
  bool button_in_row = true;
  float text_width = 0.0f;
};
Arrangement arrange(float available_width, float spacing);
// Draws the notice when one is due; true when it drew.
bool show(kit::Ui& ui, const Palette& palette, const UiTexts& texts, const WorkspaceView& view,
          std::vector<UiAction>& actions);
}  // namespace device_notice

}  // namespace corvina::ui
