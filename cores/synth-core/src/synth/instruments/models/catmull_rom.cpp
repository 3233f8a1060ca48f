/*
 * Interpolates a sample table with a cubic over four neighbouring samples, each index clamped to
 * the table.
 */
#include "synth/instruments/models/catmull_rom.hpp"

#include <cmath>

#include "sync/saturating.hpp"

namespace corvina::synth::catmull_rom {

float read(std::span<const float> samples, double position) noexcept {
  const double whole = std::floor(position);
  const std::int64_t i = sync::sat_cast<std::int64_t>(whole);
  const std::int64_t last = static_cast<std::int64_t>(samples.size()) - 1;
  auto at = [&](std::int64_t index) {
    if (index < 0) index = 0;
    if (index > last) index = last;
    return samples[static_cast<std::size_t>(index)];
  };
  // Saturated indices must not overflow when offset.
  const float p0 = at(i == INT64_MIN ? i : i - 1);
  const float p1 = at(i);
  const float p2 = at(i == INT64_MAX ? i : i + 1);
  const float p3 = at(i >= INT64_MAX - 1 ? INT64_MAX : i + 2);
  // Infinity minus its own floor is NaN, which would spread through the cubic; a zero fraction
  // returns p1 itself.
  const float t = std::isfinite(position) ? static_cast<float>(position - whole) : 0.0f;
  // At t = 0 this is p1 and at t = 1 it is p2, so neighbouring segments meet.
  return (((1.5f * p1 - 0.5f * p0 - 1.5f * p2 + 0.5f * p3) * t + (p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3)) * t +
          (0.5f * p2 - 0.5f * p0)) *
             t +
         p1;
}

}  // namespace corvina::synth::catmull_rom
