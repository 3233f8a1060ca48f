#pragma once
// The responsive layout density with its hysteresis: a window must grow past
// a threshold by 24 px to climb a step and shrink 24 px below it to drop one.
#include <cstdint>
#include <optional>

namespace corvina::ui {

enum class LayoutDensity : std::uint8_t { Roomy = 0, Medium = 1, Compact = 2 };

// The density for a content rectangle of w x h given the stored value; while
// the primary button is held a stored value stays whatever the size.
LayoutDensity next_density(std::optional<LayoutDensity> stored, float w, float h, bool primary_down);

}  // namespace corvina::ui
