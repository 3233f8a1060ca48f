/*
 * Computes window values and saves repeated work between grains. lookup runs at a grain's birth
 * and settles its route: the pinned table, a stamp for the shared value table, or neither.
 * value_at then follows that route each frame and falls back to the direct formula where a table
 * does not apply. Stamps are never issued twice, so values left from a replaced key cannot pass
 * for those of a new one.
 */
#include "synth/sample/grain_window.hpp"

#include <bit>
#include <cmath>
#include <numbers>

#include "sync/fatal.hpp"

namespace corvina::synth {

namespace {

// Compares the floats by bit pattern, with no tolerance.
bool same_key(const GrainWindowKey& key, std::uint64_t length, float width, float peak, GrainWindowKind kind) noexcept {
  return key.length == length && key.width_bits == std::bit_cast<std::uint32_t>(width) &&
         key.peak_bits == std::bit_cast<std::uint32_t>(peak) && key.kind == static_cast<std::uint8_t>(kind);
}

}  // namespace

double GrainWindow::value(const GrainWindow& w, std::uint64_t age) noexcept {
  // For length 5, ages 0 and 4 give 0 and ages 1 to 3 are computed. Testing for length < 2 first
  // keeps length - 1 from wrapping.
  if (age == 0 || w.length < 2 || age >= w.length - 1) return 0.0;
  const double d = static_cast<double>(age) / static_cast<double>(w.length - 1);
  // The peak warp maps the peak position to the middle of the shape.
  const double e = w.peak >= d ? d * 0.5 / w.peak : (d - w.peak) * 0.5 / (1.0 - w.peak) + 0.5;
  // Runs from -1 to 1 with 0 at the peak: peak 0.25 and d = 0.625 give e = 0.75 and f = 0.5.
  const double f = 2.0 * e - 1.0;
  switch (w.kind) {
    case GrainWindowKind::Hann: {
      const double s = std::sin(std::numbers::pi * e);
      return s * s;
    }
    case GrainWindowKind::Triangle:
      return 1.0 - std::fabs(f);
    case GrainWindowKind::Gaussian: {
      const double x = f / w.width;
      // Subtracting the floor and rescaling brings the ends to 0 while the peak stays 1.
      return (std::exp(-0.5 * x * x) - w.floor) / (1.0 - w.floor);
    }
    case GrainWindowKind::Tukey: {
      const double h = std::isnan(e) ? 1.0 - e : std::fmin(e, 1.0 - e);
      // h is the distance to the nearer end. Width 0.5 is flat from h = 0.25 on, and h = 0.125
      // gives 0.5.
      return h >= 0.5 * w.width ? 1.0 : 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * h / w.width);
    }
    default:
      return 0.0;
  }
}

std::vector<double> GrainWindow::values(std::uint64_t n, std::uint64_t length, GrainWindowKind kind, float width,
                                        float peak, double floor) {
  GrainWindow w;
  w.length = length;
  w.width = width;
  w.peak = peak;
  w.floor = floor;
  w.kind = kind;
  std::vector<double> out(n, 0.0);
  for (std::uint64_t i = 0; i < n; ++i) out[i] = value(w, i);
  return out;
}

GrainCacheDimensions grain_cache_dimensions(std::uint64_t a) noexcept {
  if (a < 4) return {};
  const std::uint64_t p = std::bit_ceil(64 * a);
  // For a = 4, p is 256 and the quotient 632, rounded down to 512 entries. The power of two lets
  // make use size - 1 as a mask.
  return {a, std::bit_floor((40 * p - 32 * a) / 16)};
}

GrainWindowCache GrainWindowCache::make(std::optional<PinnedGrainWindow> pinned, GrainCacheDimensions dimensions) {
  GrainWindowCache cache;
  cache.pinned = std::move(pinned);
  cache.keys.assign(dimensions.key_entries, GrainWindowKeyEntry{});
  cache.values.assign(dimensions.value_entries, GrainWindowValueEntry{});
  cache.mask = dimensions.value_entries == 0 ? 0 : dimensions.value_entries - 1;
  return cache;
}

GrainWindow GrainWindowCache::lookup(GrainWindowCache& cache, std::uint64_t length, const GrainWindowParams& params,
                                     double launch_gap) noexcept {
  GrainWindow w{length, params.width, params.peak, params.floor, params.raw_width, params.raw_peak, params.kind};
  if (cache.pinned && same_key(cache.pinned->key, length, params.raw_width, params.raw_peak, params.kind)) {
    w.pinned = true;
    return w;
  }
  if (!cache.keys.empty() && params.kind != GrainWindowKind::Triangle) {
    const std::uint32_t width_bits = std::bit_cast<std::uint32_t>(params.raw_width);
    const std::uint32_t peak_bits = std::bit_cast<std::uint32_t>(params.raw_peak);
    const auto kind = static_cast<std::uint8_t>(params.kind);
    for (const GrainWindowKeyEntry& k : cache.keys) {
      if (k.stamp != 0 && k.length == length && k.width_bits == width_bits && k.peak_bits == peak_bits &&
          k.kind == kind) {
        w.stamp = k.stamp;
        break;
      }
    }
    if (w.stamp == 0 && cache.counter != 0) {
      w.stamp = cache.counter++;  // wraps to 0 after the last stamp, ending registration
      // Keys are replaced in turn. A grain born under a replaced key keeps its stamp and goes on
      // using its values.
      cache.keys[cache.cursor] = {length, width_bits, peak_bits, kind, w.stamp};
      cache.cursor = cache.cursor + 1 == cache.keys.size() ? 0 : cache.cursor + 1;
    }
  }
  // With 512 entries and 4 keys, a gap of 100 frames needs 400, so ages fold and 600 uses entry
  // 88. A gap of 1200 does not fit, and then only ages below 512 use the table.
  w.masked = static_cast<double>(cache.mask + 1) >= launch_gap * static_cast<double>(cache.keys.size());
  return w;
}

double GrainWindowCache::value_at(GrainWindowCache& cache, const GrainWindow& w, std::uint64_t age,
                                  std::uint64_t active) noexcept {
  if (age == 0 || w.length < 2 || age >= w.length - 1) return 0.0;
  if (w.pinned) {
    sync::ensure(cache.pinned.has_value(), "birth bound table");
    const std::vector<double>& table = cache.pinned->values.payload().values;
    return age < table.size() ? table[age] : GrainWindow::value(w, age);
  }
  // Ages from 2^32 on would spill into the stamp half of the key.
  if (active < 4 || age >= (std::uint64_t{1} << 32) || w.stamp == 0) return GrainWindow::value(w, age);
  const std::uint64_t index = w.masked ? (age & cache.mask) : age;
  if (index >= cache.values.size()) return GrainWindow::value(w, age);
  // Stamp 1 and age 5 give 4294967301. Stamps here are non-zero, so a key never matches an empty
  // entry's 0.
  const std::uint64_t key = (static_cast<std::uint64_t>(w.stamp) << 32) + age;
  GrainWindowValueEntry& entry = cache.values[index];
  // Ages and stamps that share an entry overwrite each other; the key check turns a clash into a
  // recomputation, not a wrong value.
  if (entry.key != key) entry = {key, GrainWindow::value(w, age)};
  return entry.value;
}

}  // namespace corvina::synth
