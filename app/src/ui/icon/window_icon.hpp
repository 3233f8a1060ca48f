#pragma once
// The window icon: a 256 x 256 RGBA PNG built into the program.
#include <cstdint>
#include <span>

namespace corvina::ui {

std::span<const std::uint8_t> window_icon_png();

}  // namespace corvina::ui
