#pragma once
// A cloud of short windowed grains cut from one prepared sample. Births
// come at a controlled density around a scan position (which may sweep the
// region on its own); each grain draws its position, duration, pitch,
// direction, pan and gain from a seeded xorshift generator, reads the
// sample's levels at its own pitch, is shaped by its window and summed into
// a stereo pair. Slots and cache tables are sized before the voice runs:
// a birth that finds every slot busy is dropped and counted.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "synth/sample/grain_window.hpp"
#include "synth/sample/sample_levels.hpp"

namespace corvina::synth {

enum class GrainBoundary : std::uint8_t { Clamp = 0, Wrap = 1, Reflect = 2 };

// g0 region start, g1 region end, g2 scan position, g3 scan rate, g4 density,
// g5 launch-interval spread, g6 duration ms, g7 duration spread, g8 position
// spread, g9 pitch spread cents, g10 reverse probability, g11 balance,
// g12 pan spread, g13 gain spread dB, g14 window width, g15 window peak.
struct GrainControls {
  std::array<float, 16> g{0, 1, 0.5f, 0, 40, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0.5f, 0.5f};
  std::uint32_t seed = 0;
  GrainWindowKind window_kind = GrainWindowKind::Hann;
  GrainBoundary boundary = GrainBoundary::Clamp;
  bool restart = true;
  bool freeze = false;

  // Non-finite words take their defaults, then every word is clamped.
  static GrainControls sanitize(const GrainControls& raw) noexcept;
  friend bool operator==(const GrainControls&, const GrainControls&) = default;
};

struct GrainStats {
  std::uint64_t births = 0;
  std::uint64_t completed = 0;
  std::uint64_t cancelled = 0;  // cut by a restart
  std::uint64_t dropped = 0;    // due births that found no free slot
  std::uint64_t active = 0;
};

struct GrainSlot {
  GrainBoundary boundary = GrainBoundary::Clamp;
  double start = 0.0;
  double extent = 0.0;  // clamp: last frame; wrap: length; reflect: span
  double period = 0.0;  // reflect: 2 x span
  double position = 0.0;
  double offset = 0.0;  // reflect phase
  GrainWindow window;
  std::uint64_t age = 0;
  double ratio = 1.0;  // negative: reversed
  double gain = 1.0;
  double pan_left = 1.0;
  double pan_right = 1.0;
  bool active = false;
};

// What the storage plan hands a granular node.
struct GrainPlan {
  std::uint64_t grains = 1;  // capacity, 1..64
  std::vector<GrainSlot> slots;
  GrainCacheDimensions cache;
  // Control thread; allocates. Inactive slots and the cache sizes for `grains`.
  static GrainPlan for_capacity(std::uint64_t grains);
};

struct GrainFrame {
  std::uint64_t active = 0;
  double scan_base = 0.0;
  float left = 0.0f;
  float right = 0.0f;
  bool dropped = false;
};

struct GrainCloud {
  GrainWindowCache cache;
  GrainControls controls;
  SharedSampleLevels levels;
  std::vector<GrainSlot> slots;
  double output_rate = 48000.0;
  double rate_ratio = 1.0;
  double launch_sum = 0.0;
  double launch_carry = 0.0;
  double launch_interval = 1.0;
  double scan_phase = 0.0;
  double scan_base = 0.0;
  GrainStats stats;
  std::uint32_t identity = 0;
  std::uint32_t last_seed = 0;
  std::uint32_t rng = 1;  // never 0
  bool positioned = false;
  bool note_pending = false;
  bool prev_gate = false;
  bool prev_trigger = false;

  // Control thread; allocates. Fatal "consumed grain storage layout" when
  // the slots do not match the plan's grain count.
  static GrainCloud make(SharedSampleLevels levels, GrainPlan plan, std::uint32_t identity,
                         std::optional<PinnedGrainWindow> pinned, float output_rate);
  // Audio thread; no alloc, no lock.
  static GrainFrame step(GrainCloud& cloud, const GrainControls& raw, bool gate, bool trigger, double rate) noexcept;
  // Audio thread; no alloc, no lock. One birth with sanitised controls:
  // (dropped, the next launch interval).
  static std::pair<bool, double> birth(GrainCloud& cloud, const GrainControls& c) noexcept;
};

}  // namespace corvina::synth
