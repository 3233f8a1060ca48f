#pragma once
// The nineteen application colours of the dark and the light theme.
#include "ui/color.hpp"

namespace corvina::ui {

struct Palette {
  Rgba background, surface, surface_2, raised, text, text_2, text_3, faint, accent, accent_strong, on_accent,
      border, border_strong, danger, warning, info, success, key_face_light, key_face_dark;

  static Palette dark();
  static Palette light();
  // The screens pick their dark or light constants by this, not by the setting.
  bool is_dark() const { return background.r < 100; }
};

}  // namespace corvina::ui
