#pragma once
// The console strip of the deck: monitor, computer-keyboard column and the
// studio controls bay over a rounded body with a patch-tinted accent bar.
#include <vector>

#include "toolkit/ui.hpp"
#include "ui/palette.hpp"
#include "ui/stage/scope.hpp"
#include "ui/texts.hpp"
#include "ui/workspace.hpp"

namespace corvina::ui::deck {

// Where the strip's areas go for a strip rectangle D (88 high).
struct ConsoleGeometry {
  bool monitor = false;
  kit::Rect monitor_area;
  kit::Rect bay;
  float divider_x = 0.0f;
  kit::Rect centre;
};
ConsoleGeometry console_geometry(kit::Rect strip);

// The weighted mix of the patches' tints; the first patch's primary tint is
// the palette accent.
struct Tints {
  Rgba primary, secondary;
};
Tints patch_tints(const Palette& palette, const PatchWeights& weights);

// "C4–E6": the span of the computer keys.
std::string range_text(int base_octave);

struct DeckContext {
  const Palette* palette = nullptr;
  const UiTexts* texts = nullptr;
  const WorkspaceView* view = nullptr;
  UiDraft* draft = nullptr;
  std::vector<UiAction>* actions = nullptr;
  std::vector<app::PerformanceCommand>* commands = nullptr;
};

void show(kit::Ui& ui, const DeckContext& cx);
void show_computer_controls(kit::Ui& ui, const DeckContext& cx);
void show_keyboard_legend(kit::Ui& ui, const UiTexts& texts, Rgba colour, float width);

}  // namespace corvina::ui::deck
