#pragma once
// The fixed patch catalogue and the four engine tracks built from it.
#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "input/command.hpp"
#include "input/actor_devices.hpp"

namespace corvina::app {

struct PatchEntry {
  PatchId id;
  std::string_view name;
  std::string_view category;
  std::string_view description;
  std::string_view character;
};

extern const std::array<PatchEntry, kPatchCount> kPatchCatalogue;

// 0 the two pianos, 1 classic-ep, 2 glass-piano.
std::uint8_t patch_family(PatchId patch) noexcept;
bool is_piano_patch(PatchId patch) noexcept;

// One description per patch in patch order; the selected one at level 1.0.
std::vector<PatchTrack> patch_tracks(PatchId selected, const PianoSource& piano);

}  // namespace corvina::app
