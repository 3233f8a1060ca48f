/*
 * Turns a position and step into a kernel row, a phase fraction and a 64-frame window per channel,
 * then passes them to the evaluator of the kernel set. The order is fixed: the source is checked,
 * the position sanitised against its length, the address computed, and the windows fetched from
 * the start it gives. Single and batch reads share these helpers, and windows that cross an edge
 * are assembled in stack scratch that has to outlive the evaluator call.
 */
#include "dsp/sample_sinc/reader.hpp"

#include <cmath>

#include "sync/fatal.hpp"
#include "sync/float_rules.hpp"
#include "sync/saturating.hpp"

namespace corvina::dsp {

namespace {

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo53 = 9007199254740992.0;

// The caller's prepared sample refuses empty and unequal channels; meeting
// one here is a broken invariant.
void check_source(const SincKernelSet& kernels, std::span<const float> channel0,
                  std::span<const float> channel1) noexcept {
  sync::ensure(kernels.table.size() >= kSincTableFloats,
               "internal error: entered unreachable code: sinc kernel table too short");
  sync::ensure(!channel0.empty(), "internal error: entered unreachable code: sinc source without frames");
  sync::ensure(channel0.size() == channel1.size(),
               "internal error: entered unreachable code: sinc source channels of unequal length");
}

// The 64 frames of one channel from `start`: in place when they lie in the
// source, else copied into `scratch` with the edge rule.
const float* window(std::span<const float> source, std::int64_t start, SincEdgeMode mode, float* scratch) noexcept {
  const auto length = static_cast<std::int64_t>(source.size());
  // With 100 frames, starts 0 to 36 are read in place; a source shorter than 64 frames makes the
  // bound negative and takes the copying paths.
  if (start >= 0 && start <= length - static_cast<std::int64_t>(kSincTaps)) return source.data() + start;
  if (mode == SincEdgeMode::Clamp) {
    for (std::size_t i = 0; i < kSincTaps; ++i) {
      // The saturating sum keeps a start near the integer limits from overflowing before it is
      // clamped to an edge frame.
      const std::int64_t at = sync::sat_add(start, static_cast<std::int64_t>(i));
      scratch[i] = source[static_cast<std::size_t>(at < 0 ? 0 : at >= length ? length - 1 : at)];
    }
    return scratch;
  }
  // The remainder takes the sign of start, so a negative one is lifted by one period: start -5 in
  // 48 frames becomes 43.
  std::int64_t at = start % length;
  if (at < 0) at += length;
  std::size_t filled = 0;
  // Copies run by run, wrapping to frame 0 after each. Ten frames from at = 7 fill the window as
  // 3, then six runs of 10, then 1.
  while (filled < kSincTaps) {
    const auto from = static_cast<std::size_t>(at);
    std::size_t take = source.size() - from;
    if (take > kSincTaps - filled) take = kSincTaps - filled;
    for (std::size_t i = 0; i < take; ++i) scratch[filled + i] = source[from + i];
    filled += take;
    at = 0;
  }
  return scratch;
}

struct LaneWindows {
  float scratch0[kSincTaps];
  float scratch1[kSincTaps];
};

// use_hook may be true only for N = 8, because the hook fills eight addresses and starts.
template <std::size_t N>
void read_batch(SincStereo* out, const SincKernelSet& kernels, const SincLane* given, SincEdgeMode mode,
                SincEvaluate4 evaluate, bool use_hook) noexcept {
  SincLane lanes[N];
  for (std::size_t i = 0; i < N; ++i) {
    // The check comes first because sanitising a periodic position divides by the length.
    check_source(kernels, given[i].channel0, given[i].channel1);
    lanes[i] = given[i];
    lanes[i].position = SampleSincReader::sanitise(given[i].position, given[i].channel0.size(), mode);
  }
  SincAddress addresses[N];
  std::int64_t starts[N];
  const bool hooked = use_hook && kernels.address_hook_x8 &&
                      kernels.address_hook_x8(kernels.context, kernels.table, lanes, addresses, starts);
  // A missing hook and one that answers false both end in the scalar addressing.
  if (!hooked) {
    for (std::size_t i = 0; i < N; ++i) {
      const SincPlacement p = SampleSincReader::address(kernels.table, lanes[i].position, lanes[i].step);
      addresses[i] = p.address;
      starts[i] = p.window_start;
    }
  }
  LaneWindows scratch[N];
  const float* windows0[N];
  const float* windows1[N];
  for (std::size_t i = 0; i < N; ++i) {
    windows0[i] = window(lanes[i].channel0, starts[i], mode, scratch[i].scratch0);
    windows1[i] = window(lanes[i].channel1, starts[i], mode, scratch[i].scratch1);
  }
  evaluate(kernels.context, addresses, windows0, windows1, out);
}

}  // namespace

double SampleSincReader::sanitise(double position, std::size_t length, SincEdgeMode mode) noexcept {
  // NaN and infinities pass through unchanged, as do magnitudes an int64 can hold.
  if (!std::isfinite(position) || std::fabs(position) < kTwo63) return position;
  const double len = static_cast<double>(length);
  // 64 frames outside is far enough that the whole window repeats one edge frame: -64 starts it at
  // -95 and ends it at -32.
  if (mode == SincEdgeMode::Clamp) return position < 0.0 ? -64.0 : len + 64.0;
  const double r = std::fmod(position, len);
  return r < 0.0 ? r + len : r;
}

SincPlacement SampleSincReader::address(std::span<const float> table, double p, double s) noexcept {
  // Truncation equals floor for positive p, so the floor and saturating cast are left to the
  // remaining positions.
  const std::int64_t n =
      (p > 0.0 && p < kTwo53) ? static_cast<std::int64_t>(p) : sync::sat_cast<std::int64_t>(std::floor(p));
  const double x = (p - static_cast<double>(n)) * 512.0;
  // Capped at 511 so that row r + 1 exists; a NaN fails both comparisons and becomes row 0, which
  // keeps the integer conversion defined.
  const double r = x >= 511.0 ? 511.0 : x > 0.0 ? std::trunc(x) : 0.0;
  const double m = sync::clamp_keep_nan(sync::max_num(s, 1.0) - 1.0, 0.0, 1.0);
  // Step 1.5 gives y = 16 and level 16; steps of 1 or less give level 0, and 2 or more give level
  // 31 with a level fraction of 1.
  const double y = m * 32.0;
  const double t = y >= 31.0 ? 31.0 : y > 0.0 ? std::trunc(y) : 0.0;
  const auto level = static_cast<std::uint32_t>(t);
  const auto row = static_cast<std::uint32_t>(r);
  SincPlacement out;
  out.address.row = table.data() + (static_cast<std::size_t>(level) * kSincRows + row) * kSincTaps;
  out.address.phase_fraction = x - r;
  out.address.level_fraction = y - t;
  out.address.level = level;
  out.address.phase_row = row;
  // Tap 31 thus falls on frame n: position 10.75 gives n = 10, row 384 and a window from frame
  // -21.
  out.window_start = sync::sat_sub(n, std::int64_t{31});
  return out;
}

SincStereo SampleSincReader::read_one(const SincKernelSet& kernels, std::span<const float> channel0,
                                      std::span<const float> channel1, SincEdgeMode mode, double position,
                                      double step) noexcept {
  check_source(kernels, channel0, channel1);
  const SincPlacement p = address(kernels.table, sanitise(position, channel0.size(), mode), step);
  LaneWindows scratch;
  const float* w0 = window(channel0, p.window_start, mode, scratch.scratch0);
  const float* w1 = window(channel1, p.window_start, mode, scratch.scratch1);
  return kernels.evaluate_one(kernels.context, p.address, w0, w1);
}

void SampleSincReader::read_x4(SincStereo* out, const SincKernelSet& kernels, const SincLane* lanes,
                               SincEdgeMode mode) noexcept {
  read_batch<4>(out, kernels, lanes, mode, kernels.evaluate_x4, false);
}

void SampleSincReader::read_x8(SincStereo* out, const SincKernelSet& kernels, const SincLane* lanes,
                               SincEdgeMode mode) noexcept {
  read_batch<8>(out, kernels, lanes, mode, kernels.evaluate_x8, true);
}

}  // namespace corvina::dsp
