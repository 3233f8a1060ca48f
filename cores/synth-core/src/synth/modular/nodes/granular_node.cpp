/*
 * Maps a frame's 27 controls and 12 inputs onto one GrainControls block, steps the grain cloud
 * with it and scales the stereo frame that comes back. raw_controls is the single mapping: render
 * feeds it live inputs, while plan_window feeds it zeros and sanitizes the result to choose a
 * window before the node plays. copy_state carries the running state between two nodes whose
 * storage has equal sizes.
 */
#include "synth/modular/nodes/granular_node.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"
#include "sync/saturating.hpp"
#include "synth/sample/sample_playback.hpp"

namespace corvina::synth {

namespace {

// The range is enforced before the cast because converting an out-of-range float to an integer is
// undefined. The fraction is dropped, so 2.9 gives 2.
std::uint8_t stepped_byte(float v) noexcept {
  return static_cast<std::uint8_t>(sync::min_num(255.0f, sync::max_num(0.0f, v)));
}

}  // namespace

GranularNode GranularNode::make(SharedSampleLevels levels, GrainPlan plan, std::uint32_t identity,
                                std::optional<PinnedGrainWindow> pinned, float output_rate, double root_frequency) {
  GranularNode node;
  node.cloud = GrainCloud::make(std::move(levels), std::move(plan), identity, std::move(pinned), output_rate);
  node.root_frequency = root_frequency;
  return node;
}

GrainControls GranularNode::raw_controls(std::span<const float> in, std::span<const float> c) noexcept {
  GrainControls g;
  // The block is positional, and plan_window reads it by index: g[4] is control 8 plus input 5,
  // g[6] is control 9 plus input 6, g[5] and g[7] are controls 16 and 15, g[14] and g[15] are
  // controls 19 and 20. Reordering this list means changing those reads too.
  g.g = {c[6], c[7], c[5] + in[4] * c[26], c[21], c[8] + in[5], c[16], c[9] + in[6], c[15],
         c[10], c[11], c[17], c[12] + in[9], c[13], c[14], c[19], c[20]};
  g.seed = sync::sat_cast<std::uint32_t>(c[25]);
  // Values above 3 fold onto 3 before the cast, so a large control can't produce a kind past the
  // fourth.
  g.window_kind = static_cast<GrainWindowKind>(std::min<std::uint8_t>(3, stepped_byte(c[18])));
  const std::uint8_t boundary = stepped_byte(c[24]);
  g.boundary = boundary == 0 ? GrainBoundary::Clamp : boundary == 1 ? GrainBoundary::Wrap : GrainBoundary::Reflect;
  g.restart = c[22] >= 0.5f;
  g.freeze = c[23] >= 0.5f || in[10] >= 0.5f;
  return g;
}

void GranularNode::render(std::span<const float> in, std::span<const float> c, std::span<float> out) noexcept {
  sync::ensure(c.size() >= 27 && in.size() >= 12 && out.size() >= 5,
               "index out of bounds: the granular node needs 27 controls, 12 inputs and 5 outputs");
  const GrainControls raw = raw_controls(in, c);
  const float f = tuning_law::frequency_hz(tuning, in, c);
  // The ±4 limit covers control plus offset, before the pitch ratio is applied. A speed of 1 at
  // 880 Hz with a 440 Hz root steps the cloud at 2.0.
  const double speed = static_cast<double>(sync::min_num(4.0f, sync::max_num(-4.0f, c[4] + in[3])));
  const GrainFrame frame =
      GrainCloud::step(cloud, raw, in[7] >= 0.5f, in[8] >= 0.5f, speed * (static_cast<double>(f) / root_frequency));
  const float g = c[3] * in[11];
  out[0] = frame.left * g;
  out[1] = g * frame.right;
  out[2] = static_cast<float>(frame.active);
  out[3] = frame.dropped ? 1.0f : 0.0f;
  out[4] = static_cast<float>(frame.scan_base);
}

void GranularNode::copy_state(GranularNode& target, const GranularNode& source) noexcept {
  GrainCloud& t = target.cloud;
  const GrainCloud& s = source.cloud;
  // Equal sizes keep the three copies below within the target's storage, so nothing has to grow on
  // the audio thread.
  sync::ensure(t.slots.size() == s.slots.size() && t.cache.keys.size() == s.cache.keys.size() &&
                   t.cache.values.size() == s.cache.values.size(),
               "granular state copy between different storage plans");
  std::copy(s.slots.begin(), s.slots.end(), t.slots.begin());
  std::copy(s.cache.keys.begin(), s.cache.keys.end(), t.cache.keys.begin());
  std::copy(s.cache.values.begin(), s.cache.values.end(), t.cache.values.begin());
  t.cache.pinned = s.cache.pinned;
  t.cache.mask = s.cache.mask;
  t.cache.cursor = s.cache.cursor;
  t.cache.counter = s.cache.counter;
  t.controls = s.controls;
  t.levels = s.levels;
  t.output_rate = s.output_rate;
  t.rate_ratio = s.rate_ratio;
  t.launch_sum = s.launch_sum;
  t.launch_carry = s.launch_carry;
  t.launch_interval = s.launch_interval;
  t.scan_phase = s.scan_phase;
  t.scan_base = s.scan_base;
  t.stats = s.stats;
  t.identity = s.identity;
  t.last_seed = s.last_seed;
  t.rng = s.rng;
  t.positioned = s.positioned;
  t.note_pending = s.note_pending;
  t.prev_gate = s.prev_gate;
  t.prev_trigger = s.prev_trigger;
  target.root_frequency = source.root_frequency;
  target.tuning = source.tuning;
}

std::optional<GrainWindowKey> GranularNode::plan_window(std::uint64_t capacity, std::span<const float> controls,
                                                        float output_rate) noexcept {
  float zeros[12] = {};
  sync::ensure(controls.size() >= 27, "index out of bounds: the granular node needs 27 controls");
  const GrainControls c = GrainControls::sanitize(raw_controls(zeros, controls));
  const double rate = sample_output_rate(output_rate);
  const auto& g = c.g;
  if (g[5] == 0.0f && g[7] == 0.0f && g[4] > 0.0f) {
    sync::ensure(capacity >= 1 && capacity <= 64, "compiled grain capacity is valid");
    // The frames needed to launch `capacity` grains at g[4] per second: 32 grains at 100 per
    // second and 48000 Hz take 15360. A cache with at least that many value entries needs no
    // pinned window.
    const double full_cloud = static_cast<double>(capacity) * rate / g[4];
    if (static_cast<double>(grain_cache_dimensions(capacity).value_entries) >= full_cloud) return std::nullopt;
  }
  if (g[7] != 0.0f || c.window_kind == GrainWindowKind::Triangle) return std::nullopt;
  // The length rounds up to whole frames and is at least 2: 2.5 ms at 44100 Hz is 110.25, hence
  // 111. The two shape values enter the key as raw bits, so keys match on exact bits.
  const std::uint64_t length = sync::sat_cast<std::uint64_t>(sync::max_num(2.0, std::ceil(rate * g[6] / 1000.0)));
  return GrainWindowKey{length, std::bit_cast<std::uint32_t>(g[14]), std::bit_cast<std::uint32_t>(g[15]),
                        static_cast<std::uint8_t>(c.window_kind)};
}

}  // namespace corvina::synth
