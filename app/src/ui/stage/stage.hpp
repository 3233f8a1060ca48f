#pragma once
// The stage monitor: the OLED screen (dark palette) or lit paper panel
// (light palette) with the chord, the trace, a dot per sounding key, the
// note list and the sustain badge; and the patch morph whose weights tint
// the deck.
#include <string_view>

#include "startup/settings.hpp"
#include "toolkit/context.hpp"
#include "toolkit/ui.hpp"
#include "ui/palette.hpp"
#include "ui/stage/scope.hpp"
#include "ui/texts.hpp"

namespace corvina::ui::stage {

PatchWeights patch_morph(kit::Context& ctx, startup::PatchId selected, bool reduce_motion);

// The energy the screen glows with, for the sounding keys and the pedal.
float energy_target(const performance::KeybedView& keybed);

struct MonitorInput {
  const Palette* palette = nullptr;
  const performance::KeybedView* keybed = nullptr;
  int base_octave = 4;
  const PatchTexts* patch = nullptr;
  std::string_view summary;  // name · engine label
  float width = 0.0f, height = 0.0f;
  PatchWeights weights;
  Rgba primary, secondary;
  bool reduce_motion = false;
};

kit::Response show_monitor(kit::Ui& ui, const MonitorInput& in);

}  // namespace corvina::ui::stage
