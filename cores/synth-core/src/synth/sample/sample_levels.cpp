/*
 * Turns a base-frame position and a step into a band-limited stereo value. The step's magnitude
 * picks a level and a weight towards the next coarser one; each level is read through the sinc
 * reader with position and step rescaled to its own frames, and the two results are mixed. The
 * single and batch reads share the same helpers for level, weight, lane and mix, which keeps their
 * choices alike. Nothing here changes the levels.
 */
#include "synth/sample/sample_levels.hpp"

#include <bit>
#include <cmath>

#include "sync/fatal.hpp"

namespace corvina::synth {

namespace {

double step_magnitude(double step) noexcept { return std::isfinite(step) ? std::fabs(step) : 0.0; }

// The level whose per-level step lies in [1, 2): the step's binary exponent,
// one higher once the step reaches the next level's factor.
std::size_t choose_level(const SampleLevels& levels, double a) noexcept {
  // Reads the exponent bits directly. A step of 3.0 has exponent 1 and picks level 1, where the
  // per-level step is 1.5. Zero and steps below 1 have a negative exponent and are held at level
  // 0.
  const auto biased = static_cast<std::int64_t>((std::bit_cast<std::uint64_t>(a) >> 52) & 0x7ff);
  const auto e = static_cast<std::size_t>(biased - 1023 < 0 ? 0 : biased - 1023);
  const std::size_t n = levels.level_count();
  // The test on e comes first because factor is fatal beyond the last level.
  if (e < n && a >= levels.factor(e + 1)) return e + 1;
  return e < n ? e : n;
}

// The weight of level k + 1; 0 reads level k alone.
double blend_weight(const SampleLevels& levels, std::size_t k, double a) noexcept {
  // The coarsest level has nothing to fade towards. The zero weight also tells callers not to
  // touch level k + 1.
  if (k >= levels.level_count()) return 0.0;
  const double b = levels.factor(k), c = levels.factor(k + 1);
  // For level 1 with factors 2 and 4, a step of 3 gives (3 - 2) / (4 - 2) = 0.5. A step below 1
  // gives a negative value at level 0 and is held at 0.
  const double t = (a - b) / (c - b);
  const double t0 = t > 0.0 ? t : 0.0;  // NaN → 0
  return t0 > 1.0 ? 1.0 : t0;
}

// Expresses one read in level k's own frames. Position 100 with step 3 becomes position 50 and
// step 1.5 on a level of factor 2.
dsp::SincLane lane_of(const SampleLevels& levels, std::size_t k, double position, double a) noexcept {
  std::span<const float> left, right;
  if (k == 0) {
    left = levels.base->left();
    right = levels.base->right();
  } else {
    sync::ensure(k <= levels.reduced.size(), "sample level index beyond the reduced levels");
    left = levels.reduced[k - 1].left;
    right = levels.reduced[k - 1].right;
  }
  const double factor = levels.factor(k);
  double p = std::isfinite(position) ? position / factor : 0.0;
  const double length = static_cast<double>(left.size());
  if (levels.edge == SampleEdge::Periodic) {
    // The costly fmod is skipped for positions already in range. Its result keeps the sign of p,
    // so -1 in a level of 100 frames needs the added length to become 99.
    if (!(p >= 0.0 && p < length)) {
      p = std::fmod(p, length);
      if (p < 0.0) p += length;
    }
  } else {
    p = p > 0.0 ? p : 0.0;
    p = p < length - 1.0 ? p : length - 1.0;
  }
  const double s = a / factor;
  // The cap matters at the coarsest level, where the step has no upper bound of its own.
  return dsp::SincLane{left, right, p, s < 2.0 ? s : 2.0};
}

dsp::SincEdgeMode mode_of(SampleEdge edge) noexcept {
  return edge == SampleEdge::Periodic ? dsp::SincEdgeMode::Periodic : dsp::SincEdgeMode::Clamp;
}

// Products and sum stay in binary64 and are rounded once to binary32.
dsp::SincStereo mix(dsp::SincStereo r0, dsp::SincStereo r1, double w) noexcept {
  return {static_cast<float>(static_cast<double>(r1.left) * w + static_cast<double>(r0.left) * (1.0 - w)),
          static_cast<float>(static_cast<double>(r1.right) * w + static_cast<double>(r0.right) * (1.0 - w))};
}

template <std::size_t N>
void read_batch(const SampleLevels& levels, const double* positions, const double* steps,
                dsp::SincStereo* out) noexcept {
  const dsp::SincEdgeMode mode = mode_of(levels.edge);
  auto batch = N == 8 ? dsp::SampleSincReader::read_x8 : dsp::SampleSincReader::read_x4;
  dsp::SincLane lanes[N];
  std::size_t chosen[N];
  double a[N], weights[N];
  bool blend = false;
  for (std::size_t i = 0; i < N; ++i) {
    a[i] = step_magnitude(steps[i]);
    chosen[i] = choose_level(levels, a[i]);
    lanes[i] = lane_of(levels, chosen[i], positions[i], a[i]);
    weights[i] = blend_weight(levels, chosen[i], a[i]);
    blend = blend || weights[i] != 0.0;
  }
  batch(out, levels.kernels, lanes, mode);
  // When no lane needs a second level, one batch read is enough.
  if (!blend) return;
  // Lanes of zero weight keep their first setup, because their level k + 1 may not exist. They
  // still pass through the second batch as filler and their result is dropped.
  for (std::size_t i = 0; i < N; ++i)
    if (weights[i] != 0.0) lanes[i] = lane_of(levels, chosen[i] + 1, positions[i], a[i]);
  dsp::SincStereo second[N];
  batch(second, levels.kernels, lanes, mode);
  for (std::size_t i = 0; i < N; ++i)
    if (weights[i] != 0.0) out[i] = mix(out[i], second[i], weights[i]);
}

}  // namespace

double SampleLevels::factor(std::size_t level) const noexcept {
  if (level == 0) return 1.0;
  sync::ensure(level <= reduced.size(), "sample level index beyond the reduced levels");
  return reduced[level - 1].factor;
}

dsp::SincStereo SampleLevels::read_level(const SampleLevels& levels, std::size_t k, double position,
                                         double step) noexcept {
  // The step goes in as given, with no absolute value taken, so callers pass a magnitude as read
  // does.
  const dsp::SincLane lane = lane_of(levels, k, position, step);
  return dsp::SampleSincReader::read_one(levels.kernels, lane.channel0, lane.channel1, mode_of(levels.edge),
                                         lane.position, lane.step);
}

dsp::SincStereo SampleLevels::read(const SampleLevels& levels, double position, double step) noexcept {
  const double a = step_magnitude(step);
  const std::size_t k = choose_level(levels, a);
  const dsp::SincStereo r0 = read_level(levels, k, position, a);
  const double w = blend_weight(levels, k, a);
  if (w == 0.0) return r0;
  return mix(r0, read_level(levels, k + 1, position, a), w);
}

void SampleLevels::read_x8(const SampleLevels& levels, const double* positions, const double* steps,
                           dsp::SincStereo* out) noexcept {
  read_batch<8>(levels, positions, steps, out);
}

void SampleLevels::read_x4(const SampleLevels& levels, const double* positions, const double* steps,
                           dsp::SincStereo* out) noexcept {
  read_batch<4>(levels, positions, steps, out);
}

}  // namespace corvina::synth
