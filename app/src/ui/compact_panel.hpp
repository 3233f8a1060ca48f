#pragma once
// The small strip of performance controls shown instead of the console at
// the Medium and Compact densities, with its 68 × 22 slider.
#include "ui/deck.hpp"
#include "ui/density.hpp"

namespace corvina::ui {

namespace compact_slider {
struct Input {
  float min = 0.0f, max = 1.0f;
  float default_value = 0.0f;
  float* value = nullptr;
  bool reduce_motion = false;
  const Palette* palette = nullptr;
};
kit::Response show(kit::Ui& ui, const Input& in);
}  // namespace compact_slider

namespace compact_panel {
// "  99": right-aligned in three characters.
std::string padded3(int value);
void show(kit::Ui& ui, const deck::DeckContext& cx, LayoutDensity density);
}  // namespace compact_panel

}  // namespace corvina::ui
