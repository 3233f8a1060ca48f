#pragma once
// Grain windows: the envelope shapes a grain is multiplied by (Hann,
// triangle, Gaussian, Tukey) with a peak warp, and the per-node cache that
// lets grains of equal windows share computed values. From four sounding
// grains on, values are looked up in a stamp-keyed table whose storage the
// plan made; a node whose window never changes reads a pinned table
// computed before playback. Every path gives the same number for the same
// window and age: the cache only saves work.
#include <cstdint>
#include <optional>
#include <vector>

#include "dsp/memory/shared.hpp"

namespace corvina::synth {

// The identity of a window the plan may pin: equal keys share one table.
struct GrainWindowKey {
  std::uint64_t length = 0;
  std::uint64_t width_bits = 0;
  std::uint64_t peak_bits = 0;
  std::uint8_t kind = 0;
  friend bool operator==(const GrainWindowKey&, const GrainWindowKey&) = default;
};

enum class GrainWindowKind : std::uint8_t { Hann = 0, Triangle = 1, Gaussian = 2, Tukey = 3, None = 4, Shared = 5 };

// What a birth hands the cache: the sanitised window controls.
struct GrainWindowParams {
  double width = 0.5;  // Gaussian width or Tukey taper
  double peak = 0.5;
  double floor = 0.0;  // exp(-0.5 / width^2), the Gaussian at the ends
  float raw_width = 0.5f;
  float raw_peak = 0.5f;
  GrainWindowKind kind = GrainWindowKind::Hann;
};

struct GrainWindow {
  std::uint64_t length = 2;  // the grain's life in frames
  double width = 0.5;
  double peak = 0.5;
  double floor = 0.0;
  float raw_width = 0.5f;
  float raw_peak = 0.5f;
  GrainWindowKind kind = GrainWindowKind::Hann;
  std::uint32_t stamp = 0;  // 0: values of this grain are not cached
  bool masked = false;      // value entry = age AND mask
  bool pinned = false;      // equals the node's pinned window

  // Any thread; no alloc. 0 at both ends, 1 at the peak.
  static double value(const GrainWindow& window, std::uint64_t age) noexcept;
  // Control thread; allocates. The first n values of a window of `length`
  // frames (ages from length - 1 on are 0), as a pinned table holds them.
  static std::vector<double> values(std::uint64_t n, std::uint64_t length, GrainWindowKind kind, float width,
                                    float peak, double floor);
};

// The node's fixed window and its precomputed values, shared by every voice.
struct PinnedGrainWindow {
  GrainWindowKey key;
  dsp::GrainWindowBacking values;
};

// The storage plan's sizes for a node of grain capacity a (1..64).
struct GrainCacheDimensions {
  std::uint64_t key_entries = 0;    // a when a >= 4
  std::uint64_t value_entries = 0;  // F(a), a power of two, or 0
};
GrainCacheDimensions grain_cache_dimensions(std::uint64_t capacity) noexcept;

struct GrainWindowKeyEntry {
  std::uint64_t length = 0;
  std::uint32_t width_bits = 0;
  std::uint32_t peak_bits = 0;
  std::uint8_t kind = 0;
  std::uint32_t stamp = 0;  // 0: empty
};
struct GrainWindowValueEntry {
  std::uint64_t key = 0;  // stamp * 2^32 + age
  double value = 0.0;
};

struct GrainWindowCache {
  std::optional<PinnedGrainWindow> pinned;
  std::vector<GrainWindowKeyEntry> keys;
  std::vector<GrainWindowValueEntry> values;
  std::uint64_t mask = 0;
  std::uint64_t cursor = 0;
  std::uint32_t counter = 1;  // next stamp; 0: no more registrations

  // Control thread; allocates the tables.
  static GrainWindowCache make(std::optional<PinnedGrainWindow> pinned, GrainCacheDimensions dimensions);
  // Audio thread; no alloc, no lock. The window of a grain born now;
  // `launch_gap` is the frames until the next birth (infinite at density 0).
  static GrainWindow lookup(GrainWindowCache& cache, std::uint64_t length, const GrainWindowParams& params,
                            double launch_gap) noexcept;
  // Audio thread; no alloc, no lock. The value at `age`, with `active` grains
  // sounding when the frame's rendering began.
  static double value_at(GrainWindowCache& cache, const GrainWindow& window, std::uint64_t age,
                         std::uint64_t active) noexcept;
};

}  // namespace corvina::synth
