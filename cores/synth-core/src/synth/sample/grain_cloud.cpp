/*
 * Renders one stereo frame per call to step. Gate and trigger edges decide on a restart and a
 * birth, then the sample is read for the active grains, and each is windowed, panned, summed and
 * moved on. Birth comes before the reads, so a new grain takes part in the same frame at age 0. A
 * grain's draws and window are fixed at birth, so later control changes shape only later grains.
 * The active count in the stats must stay equal to the number of slots marked active.
 */
#include "synth/sample/grain_cloud.hpp"

#include <cmath>

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"
#include "sync/saturating.hpp"
#include "synth/unit_wrap.hpp"
#include "synth/sample/sample_playback.hpp"

namespace corvina::synth {

namespace {

constexpr GrainControls kDefaults{};
// Limits by index of g. Entries 14 and 15 stay away from 0, and 15 also from 1, because the window
// divides by the width, the peak and 1 - peak.
constexpr std::array<float, 16> kLow{0, 0, 0, -4, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0.05f, 0.05f};
constexpr std::array<float, 16> kHigh{1, 1, 1, 4, 1000, 1, 2000, 1, 1, 2400, 1, 1, 1, 24, 1, 0.95f};

void count(std::uint64_t& counter, std::uint64_t n = 1) noexcept { counter = sync::sat_add(counter, n); }

// One xorshift step, updating x in place. Zero maps to zero and would stick, so the state must
// start non-zero; it then stays non-zero.
std::uint32_t next(std::uint32_t& x) noexcept {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}
// Maps a word to 0 up to but not including 1: 0x80000000 gives 0.5, which bipolar turns into 0.
double unit(std::uint32_t x) noexcept { return static_cast<double>(x) * 0x1p-32; }
double bipolar(std::uint32_t x) noexcept { return 2.0 * unit(x) - 1.0; }

std::uint32_t reseed(std::uint32_t identity, std::uint32_t seed) noexcept {
  const std::uint32_t x = identity ^ seed;
  return x == 0 ? 1 : x;
}

// Kahan step: the launch progress keeps its average period over long runs.
void compensated_add(double& sum, double& carry, double x) noexcept {
  const double y = x - carry;
  const double t = sum + y;
  // The part of y lost or gained in rounding, taken off the next addend. Letting the compiler
  // reassociate this arithmetic would reduce it to zero.
  carry = (t - sum) - y;
  sum = t;
}

void advance(GrainSlot& s, double inc) noexcept {
  switch (s.boundary) {
    case GrainBoundary::Reflect: {
      // A one-frame region has a period of 0, and fmod by 0 would give NaN.
      if (s.extent == 0.0) {
        s.position = s.start;
        return;
      }
      double phase = s.offset + inc;
      if (!(phase >= 0.0 && phase < s.period)) {
        phase = std::fmod(phase, s.period);
        // fmod keeps the sign of its first argument, so a backward step can leave a negative
        // remainder.
        if (phase < 0.0) phase += std::fabs(s.period);
      }
      s.offset = phase;
      // The second half of the period runs backwards: with start 10, extent 4 and period 8, phase
      // 6 reads at 12.
      s.position = phase <= s.extent ? s.start + phase : s.start + (s.period - phase);
      return;
    }
    case GrainBoundary::Wrap: {
      // With start 100, extent 50 and position 148, a step of 5 gives q = 53, which wraps to 3 and
      // position 103.
      double q = s.position + inc - s.start;
      if (!(q >= 0.0 && q < s.extent)) {
        q = std::fmod(q, s.extent);
        if (q < 0.0) q += std::fabs(s.extent);
      }
      s.position = s.start + q;
      return;
    }
    case GrainBoundary::Clamp:
      // Here extent is an absolute frame, not a length. A grain that reaches an edge stays there
      // until its age runs out.
      s.position = sync::min_num(s.extent, sync::max_num(s.start, s.position + inc));
      return;
  }
}

// Reads of every active grain at its current position, eight or four lanes
// at a time where whole groups are active.
void read_grains(const GrainCloud& cloud, double step, dsp::SincStereo* reads) noexcept {
  const std::size_t n = cloud.slots.size();
  const SampleLevels& levels = *cloud.levels;
  auto active_run = [&](std::size_t from, std::size_t count) {
    if (from + count > n) return false;
    for (std::size_t i = from; i < from + count; ++i)
      if (!cloud.slots[i].active) return false;
    return true;
  };
  auto batch = [&](std::size_t from, auto lanes, auto read) {
    double positions[decltype(lanes)::value], steps[decltype(lanes)::value];
    for (std::size_t i = 0; i < lanes; ++i) {
      positions[i] = cloud.slots[from + i].position;
      steps[i] = step * cloud.slots[from + i].ratio;
    }
    read(levels, positions, steps, reads + from);
  };
  // Tries eight slots, then each half, then single slots. With slots 0 to 3 and 5 active, one
  // four-lane read and one single read are made. Entries of inactive slots are not written, so the
  // caller must skip them.
  for (std::size_t group = 0; group < n; group += 8) {
    if (active_run(group, 8)) {
      batch(group, std::integral_constant<std::size_t, 8>{}, SampleLevels::read_x8);
      continue;
    }
    const std::size_t group_end = group + 8 < n ? group + 8 : n;
    for (std::size_t sub = group; sub < group_end; sub += 4) {
      if (sub + 4 <= group_end && active_run(sub, 4)) {
        batch(sub, std::integral_constant<std::size_t, 4>{}, SampleLevels::read_x4);
        continue;
      }
      const std::size_t sub_end = sub + 4 < group_end ? sub + 4 : group_end;
      for (std::size_t i = sub; i < sub_end; ++i) {
        const GrainSlot& s = cloud.slots[i];
        if (s.active) reads[i] = SampleLevels::read(levels, s.position, step * s.ratio);
      }
    }
  }
}

}  // namespace

GrainControls GrainControls::sanitize(const GrainControls& raw) noexcept {
  GrainControls c = raw;
  for (std::size_t i = 0; i < c.g.size(); ++i) {
    float v = std::isfinite(raw.g[i]) ? raw.g[i] : kDefaults.g[i];
    v = v < kLow[i] ? kLow[i] : v;
    c.g[i] = v > kHigh[i] ? kHigh[i] : v;
  }
  return c;
}

GrainPlan GrainPlan::for_capacity(std::uint64_t grains) {
  return {grains, std::vector<GrainSlot>(grains), grain_cache_dimensions(grains)};
}

GrainCloud GrainCloud::make(SharedSampleLevels levels, GrainPlan plan, std::uint32_t identity,
                            std::optional<PinnedGrainWindow> pinned, float output_rate) {
  sync::ensure(plan.slots.size() == plan.grains, "consumed grain storage layout");
  GrainCloud cloud;
  cloud.cache = GrainWindowCache::make(std::move(pinned), plan.cache);
  cloud.controls = GrainControls::sanitize(GrainControls{});
  cloud.slots = std::move(plan.slots);
  for (GrainSlot& s : cloud.slots) s.active = false;
  cloud.output_rate = sample_output_rate(output_rate);
  // Source frames per output frame: a 44100 Hz sample at 48000 Hz gives 0.91875. This must be
  // computed before levels is moved from below.
  cloud.rate_ratio = levels && levels->base ? static_cast<double>(levels->base->sample_rate()) / cloud.output_rate : 1.0;
  cloud.levels = std::move(levels);
  cloud.identity = identity;
  cloud.rng = identity == 0 ? 1 : identity;
  return cloud;
}

// Makes seven draws in a fixed order, before looking for a slot, so a dropped birth uses up as
// many random words as a successful one. Reordering the draws would change the grains a seed
// produces.
std::pair<bool, double> GrainCloud::birth(GrainCloud& cloud, const GrainControls& c) noexcept {
  const auto& g = c.g;
  std::uint32_t x = cloud.rng;
  // Measured in mean launch intervals: full spread runs from 0.25 to just under 1.75.
  const double interval = 1.0 + (0.75 * g[5]) * bipolar(next(x));
  double duration = (1.0 + bipolar(next(x)) * (0.75 * g[7])) * g[6];
  double p = bipolar(next(x)) * g[8] + cloud.scan_base;
  p = sync::max_num(0.0, p);
  duration = sync::max_num(1.0, duration);
  p = p > 1.0 ? 1.0 : p;
  duration = duration > 2000.0 ? 2000.0 : duration;
  double ratio = std::exp2(bipolar(next(x)) * g[9] / 1200.0);
  // unit stays below 1, so a probability of 1 reverses every grain and 0 reverses none.
  if (unit(next(x)) < g[10]) ratio = -ratio;
  const double pan = sync::min_num(1.0, sync::max_num(-1.0, bipolar(next(x)) * g[12] + g[11]));
  const std::uint32_t seventh = next(x);
  cloud.rng = seventh;

  GrainSlot* slot = nullptr;
  // Taking the lowest free slot tends to keep active grains adjacent, which suits the grouped
  // reads.
  for (GrainSlot& s : cloud.slots) {
    if (!s.active) {
      slot = &s;
      break;
    }
  }
  if (!slot) {
    count(cloud.stats.dropped);
    // The interval is returned even for a dropped grain, so the launch schedule carries on.
    return {true, interval};
  }
  const double gain = std::pow(10.0, g[13] * bipolar(seventh) / 20.0);
  sync::ensure(cloud.levels && cloud.levels->base && cloud.levels->base->frame_count() > 0,
               "prepared sample has frames");
  const SampleRegion region = sample_region(g[0], g[1], cloud.levels->base->frame_count());
  const double start = static_cast<double>(region.start), end = static_cast<double>(region.end);
  slot->boundary = c.boundary;
  slot->start = start;
  // p = 1 lands on the last frame, end - 1: for a region from 100 to 200, p = 0.5 gives 149.5.
  slot->position = start + (end - start - 1.0) * p;
  slot->offset = slot->position - start;
  switch (c.boundary) {
    case GrainBoundary::Clamp: slot->extent = end - 1.0; break;
    case GrainBoundary::Wrap: slot->extent = end - start; break;
    case GrainBoundary::Reflect:
      // The distance from first to last frame, one less than the length, so a turn does not play
      // the edge frame twice.
      slot->extent = end - start - 1.0;
      slot->period = 2.0 * slot->extent;
      break;
  }
  const std::uint64_t length = sync::sat_cast<std::uint64_t>(sync::max_num(2.0, std::ceil(duration * cloud.output_rate / 1000.0)));
  const double width = g[14];
  const GrainWindowParams params{width, static_cast<double>(g[15]), std::exp(-0.5 / (width * width)), g[14], g[15],
                                 c.window_kind};
  // The last argument is the gap to the next birth in frames: 48000 Hz, interval 1 and density 40
  // give 1200.
  slot->window = GrainWindowCache::lookup(cloud.cache, length, params, cloud.output_rate * interval / g[4]);
  slot->age = 0;
  slot->ratio = ratio;
  slot->gain = gain;
  // The squares of the two pan gains sum to 2, so both are 1 at the centre.
  slot->pan_left = std::sqrt(1.0 - pan);
  slot->pan_right = std::sqrt(1.0 + pan);
  slot->active = true;
  count(cloud.stats.births);
  ++cloud.stats.active;
  return {false, interval};
}

GrainFrame GrainCloud::step(GrainCloud& cloud, const GrainControls& raw, bool gate, bool trigger, double rate) noexcept {
  // Controls already in range and unchanged skip the work; a NaN word never compares equal, so it
  // is sanitised on each call.
  if (!(raw == cloud.controls)) cloud.controls = GrainControls::sanitize(raw);
  const GrainControls& c = cloud.controls;
  const auto& g = c.g;
  if (c.seed != cloud.last_seed) {
    cloud.last_seed = c.seed;
    cloud.rng = reseed(cloud.identity, c.seed);
  }
  // A pending note counts as a start without a gate edge, and is cleared below so that it starts
  // only once.
  const bool start = cloud.note_pending || (gate && !cloud.prev_gate);
  const bool rising_trigger = trigger && !cloud.prev_trigger;
  cloud.note_pending = false;
  cloud.prev_gate = gate;
  cloud.prev_trigger = trigger;

  if (start && c.restart) {
    count(cloud.stats.cancelled, cloud.stats.active);
    for (GrainSlot& s : cloud.slots) s.active = false;
    cloud.stats.active = 0;
    // Returning the generator to its seeded state lets each restarted note draw the same sequence
    // again.
    cloud.rng = reseed(cloud.identity, cloud.last_seed);
    cloud.launch_sum = cloud.launch_carry = 0.0;
    cloud.launch_interval = 1.0;
    cloud.scan_phase = 0.0;
    cloud.scan_base = g[2];
    cloud.positioned = true;
  } else if (!(c.freeze && cloud.positioned)) {
    // A scan position of 1 with no phase stays 1; only a moved scan wraps.
    cloud.scan_base = cloud.scan_phase == 0.0 ? g[2] : wrap_unit(g[2] + cloud.scan_phase);
    // Freeze holds the scan base only once it has been placed; until then it still follows g2.
    cloud.positioned = true;
  }

  GrainFrame frame;
  bool born = false;
  // A trigger launches even with the gate low or the density at 0; a note start needs a density
  // above 0.
  if (rising_trigger || (start && g[4] > 0.0f)) {
    born = true;
    cloud.launch_sum = cloud.launch_carry = 0.0;
  } else if (gate) {
    compensated_add(cloud.launch_sum, cloud.launch_carry, g[4] / cloud.output_rate);
    if (cloud.launch_sum >= cloud.launch_interval) {
      // Subtracting the interval, not clearing the sum, carries the overshoot into the next
      // launch. At most one grain is born per frame.
      compensated_add(cloud.launch_sum, cloud.launch_carry, -cloud.launch_interval);
      born = true;
    }
  }
  if (born) {
    const auto [dropped, interval] = birth(cloud, c);
    frame.dropped = dropped;
    cloud.launch_interval = interval;
  }
  if (!c.freeze) cloud.scan_phase = wrap_unit(cloud.scan_phase + g[3] / cloud.output_rate);

  // A non-finite rate stops the grains' movement, but they still age and finish.
  const double step = std::isfinite(rate) ? sync::clamp_keep_nan(rate, -1e6, 1e6) * cloud.rate_ratio : 0.0;
  // Taken before the loop, which lowers the count as grains end, so all grains of this frame get
  // the same count.
  const std::uint64_t active_at_start = cloud.stats.active;
  dsp::SincStereo reads[64];
  sync::ensure(cloud.slots.size() <= 64, "compiled grain capacity is valid");
  read_grains(cloud, step, reads);
  double left = 0.0, right = 0.0;
  for (std::size_t i = 0; i < cloud.slots.size(); ++i) {
    GrainSlot& s = cloud.slots[i];
    if (!s.active) continue;
    const double w = GrainWindowCache::value_at(cloud.cache, s.window, s.age, active_at_start);
    const double a = w * s.gain;
    left += s.pan_left * (static_cast<double>(reads[i].left) * a);
    right += s.pan_right * (static_cast<double>(reads[i].right) * a);
    // Moves after the read, so a grain's first frame is read at its birth position.
    advance(s, step * s.ratio);
    if (++s.age >= s.window.length) {
      s.active = false;
      --cloud.stats.active;
      count(cloud.stats.completed);
    }
  }
  frame.active = cloud.stats.active;
  frame.scan_base = cloud.scan_base;
  frame.left = static_cast<float>(left);
  frame.right = static_cast<float>(right);
  return frame;
}

}  // namespace corvina::synth
