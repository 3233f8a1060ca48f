#pragma once
// What the stage monitor shows of the sounding keys: a 43-point trace
// synthesised from the keys (or the patches' idle curves), the chord name
// and the note names. Pure functions.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "performance/adapter.hpp"
#include "toolkit/geometry.hpp"

namespace corvina::ui {

// One weight per built-in patch, in patch order; they sum to 1.
struct PatchWeights {
  std::array<float, 4> w{1.0f, 0.0f, 0.0f, 0.0f};
};

namespace scope {

inline constexpr std::size_t kTracePoints = 43;

struct HarmonicTrace {
  std::vector<kit::Pos2> points;
  float baseline = 0.0f;
  float amplitude = 0.0f;
};

HarmonicTrace harmonic_trace(kit::Rect rect, const std::vector<performance::SoundingKey>& keys,
                             const PatchWeights& weights);
// The chord, one or two note names, or the fallback when nothing sounds.
std::string chord_label(const performance::KeybedView& view, std::string_view fallback);

}  // namespace scope

namespace stage {

std::string note_name(std::uint8_t note);  // "C4"
std::vector<std::string> collect_note_labels(const std::vector<performance::SoundingKey>& keys, std::size_t limit);
// Up to six names, or the computer keyboard's span when nothing sounds.
std::string note_list_label(int base_octave, const std::vector<performance::SoundingKey>& keys);

}  // namespace stage
}  // namespace corvina::ui
