/*
 * Reads one value from a wavetable at a phase, table position and frequency. read_band_limited
 * picks a level and blends in the next one; each level goes through read_interpolated, which
 * blends two frames, and each frame through catmull_rom, which blends four samples. No state is
 * kept between calls.
 */
#include "synth/wavetable/bank.hpp"

#include <cmath>
#include <limits>

#include "sync/fatal.hpp"

namespace corvina::synth {

namespace {

constexpr std::string_view kIndex = "index out of bounds: wavetable bank read";

// The saturating float-to-unsigned conversion: NaN and negatives give 0.
template <class F>
std::uint64_t saturating_index(F x) noexcept {
  if (!(x > F(0))) return 0;
  if (x >= F(18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

float catmull_rom(const std::vector<float>& frame, double phase) noexcept {
  sync::ensure(!frame.empty(), kIndex);
  const std::uint64_t length = frame.size();
  const std::uint64_t mask = length - 1;
  const double s = static_cast<double>(length) * phase;
  const std::uint64_t i = saturating_index(std::floor(s));
  const float t = static_cast<float>(s - static_cast<double>(i));
  // At i = 0, i - 1 wraps to the largest integer and the mask turns it into the last sample, which
  // needs a power-of-two length.
  const float xm1 = frame[(i - 1) & mask], x0 = frame[i & mask], x1 = frame[(i + 1) & mask],
              x2 = frame[(i + 2) & mask];
  const float a = ((x0 - x1) * 3.0f + x2) - xm1;
  const float b = (x1 * 4.0f + ((-5.0f) * x0 + (xm1 + xm1))) - x2;
  return ((a * t + b) * t + (x1 - xm1)) * (0.5f * t) + x0;
}

}  // namespace

float WavetableBank::read_interpolated(std::span<const std::vector<float>> frames, double phase,
                                       float position) noexcept {
  sync::ensure(!frames.empty(), kIndex);
  const std::size_t n = frames.size();
  const float clamped = std::fmin(1.0f, std::fmax(0.0f, position));
  // A NaN position stays NaN (fmax/fmin would drop it).
  const float p = (std::isnan(position) ? position : clamped) * static_cast<float>(n - 1);
  const float whole = std::floor(p);
  const std::uint64_t a = saturating_index(whole);
  sync::ensure(a < n, kIndex);
  // At position 1, a is already the last frame, so b stays on it.
  const std::uint64_t b = a + 1 < n ? a + 1 : n - 1;
  double ph = std::fmod(phase, 1.0);
  // A tiny negative phase can round to exactly 1.0 here; the mask in catmull_rom then wraps the
  // index to sample 0.
  if (ph < 0.0) ph += 1.0;
  const float ya = catmull_rom(frames[a], ph);
  const float yb = catmull_rom(frames[b], ph);
  return (yb - ya) * (p - whole) + ya;
}

float WavetableBank::read_band_limited(const WavetableBank& bank, double phase, float position, float frequency,
                                       float rate) noexcept {
  sync::ensure(!bank.levels.empty(), kIndex);
  const std::size_t k = bank.levels.size();
  const float limit = 0.45f * rate;
  const float f = std::fabs(frequency);
  std::size_t e = k - 1;
  for (std::size_t i = 0; i < k; ++i) {
    if (static_cast<float>(bank.levels[i].harmonics) * f <= limit) {
      e = i;
      break;
    }
  }
  const float ya = read_interpolated(bank.levels[e].frames, phase, position);
  if (e == k - 1) return ya;
  // The fade spans the level's whole range, reaching 1 where the next level takes over at fade 0,
  // so the switch makes no jump. With harmonics 64, 32, 16 and rate 48000, limit is 21600; f = 500
  // picks e = 1, hi = 675, lo = 337.5 and fade is about 0.48.
  const float hi = limit / static_cast<float>(bank.levels[e].harmonics);
  const float lo = e > 0 ? limit / static_cast<float>(bank.levels[e - 1].harmonics) : hi * 0.5f;
  float fade = (f - lo) / (hi - lo);
  if (!std::isnan(fade)) fade = fade < 0.0f ? 0.0f : (fade > 1.0f ? 1.0f : fade);
  const float yb = read_interpolated(bank.levels[e + 1].frames, phase, position);
  return ya + (yb - ya) * fade;
}

}  // namespace corvina::synth
