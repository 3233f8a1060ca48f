#pragma once
// The controls besides the keys: octave buttons, panic, the sustain latch,
// the deck knobs and the studio bay that holds them. Each reports through
// the frame's action and command lists only.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "input/command.hpp"
#include "toolkit/ui.hpp"
#include "ui/palette.hpp"
#include "ui/texts.hpp"
#include "ui/workspace.hpp"

namespace corvina::ui {

enum class PerformanceControlKind : std::uint8_t { OctaveDown, OctaveUp, Velocity, MasterGain, Sustain, Panic };

namespace performance_control {
std::string_view name(PerformanceControlKind kind);
kit::Id id(PerformanceControlKind kind);
kit::Response scope(kit::Ui& ui, PerformanceControlKind kind, const std::function<kit::Response(kit::Ui&)>& contents);
}  // namespace performance_control

namespace octave_button {
std::string label(const UiTexts& texts, int delta);
kit::Response show(kit::Ui& ui, const UiTexts& texts, int delta);
}  // namespace octave_button

namespace panic_button {
kit::Response show(kit::Ui& ui, const UiTexts& texts, bool compact);
}  // namespace panic_button

namespace sustain_latch {
// The latch flips its own flag; lit also shows any other sustain source.
std::optional<app::PerformanceCommand> show(kit::Ui& ui, const Palette& palette, const UiTexts& texts,
                                            bool any_sustain, std::uint8_t& latched, bool reduce_motion);
std::optional<app::PerformanceCommand> show_compact(kit::Ui& ui, const Palette& palette, const UiTexts& texts,
                                                    bool any_sustain, std::uint8_t& latched, bool reduce_motion);
}  // namespace sustain_latch

struct DeckKnobSpec {
  std::optional<float> default_value;
  std::optional<float> label_width;
  float* value = nullptr;
  std::string label;
  std::function<std::string(double)> formatter;
  kit::Id id;
  float min = 0.0f, max = 1.0f;
  float diameter = 34.0f;
  // The factor to the units `formatter` shows (100 for per cent): a reader
  // has the value in those.
  double shown_scale = 1.0;
};

namespace deck_knob {
// Changed when the value was edited this frame.
kit::Response show(kit::Ui& ui, const DeckKnobSpec& spec);
// Stepping: clamp, add step × range, clamp.
float step(float value, float min, float max, float step);
}  // namespace deck_knob

namespace settings_rows {
std::string gain_percent_text(double value);
std::string velocity_value_text(double value);
}  // namespace settings_rows

namespace patch_selector {
// The segmented patch choice; a change to another patch appends SelectPatch.
// A non-finite width takes the control's own width.
void show(kit::Ui& ui, const UiTexts& texts, const WorkspaceView& view, float width, std::vector<UiAction>& actions);
}  // namespace patch_selector

namespace deck {
void show_studio_bay(kit::Ui& ui, const Palette& palette, const UiTexts& texts, const WorkspaceView& view,
                     UiDraft& draft, std::vector<UiAction>& actions, std::vector<app::PerformanceCommand>& commands);
}  // namespace deck

}  // namespace corvina::ui
