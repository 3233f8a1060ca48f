#pragma once
// The patch a performance plays: one enumeration for the settings, the window
// and the actor. The catalogue (input/patches.hpp) says what each one is.
#include <cstdint>

namespace corvina::app {

// The patch index is also the engine track index.
enum class PatchId : std::uint8_t { StudioGrand = 0, FeltRoom = 1, ClassicEp = 2, GlassPiano = 3 };
inline constexpr std::uint8_t kPatchCount = 4;
inline constexpr std::uint8_t kNoPatch = 4;

}  // namespace corvina::app
