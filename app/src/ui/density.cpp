/*
 * Picks the next layout density by choosing a threshold set from the stored step, so a size near
 * an edge does not flicker.
 */
#include "ui/density.hpp"

namespace corvina::ui {

LayoutDensity next_density(std::optional<LayoutDensity> stored, float w, float h, bool primary_down) {
  if (stored && primary_down) return *stored;
  auto pick = [&](float roomy_w, float roomy_h, float medium_w, float medium_h) {
    if (w >= roomy_w && h >= roomy_h) return LayoutDensity::Roomy;
    if (h >= medium_h && w >= medium_w) return LayoutDensity::Medium;
    return LayoutDensity::Compact;
  };
  if (!stored) return pick(760, 560, 560, 400);
  // At 770 x 600 a stored Roomy stays Roomy and a stored Medium stays Medium.
  switch (*stored) {
    case LayoutDensity::Roomy: return pick(736, 536, 536, 376);
    case LayoutDensity::Medium: return pick(784, 584, 536, 376);
    case LayoutDensity::Compact: return pick(784, 584, 584, 424);
  }
  return LayoutDensity::Compact;
}

}  // namespace corvina::ui
