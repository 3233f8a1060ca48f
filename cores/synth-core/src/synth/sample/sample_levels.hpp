#pragma once
// Level-blended stereo reads of a prepared sample: the base sample (level 0)
// and reduced copies of it (levels 1..n, each spanning `factor` base frames
// per frame) read through the windowed-sinc readers. A read picks the level
// at which the per-level step lies near [1, 2) and fades towards the next
// coarser level as the step grows, so fast playback stays band-limited.
// Immutable once built and shared by every voice through a counted handle;
// reads are audio thread; no alloc, no lock.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dsp/memory/resources.hpp"
#include "dsp/sample_sinc/reader.hpp"
#include "synth/precision.hpp"
#include "synth/sample/prepared_sample.hpp"
#include "synth/simd_level.hpp"

namespace corvina::synth {

struct SampleLevel {
  std::vector<float> left;
  std::vector<float> right;
  double factor = 2.0;  // base frames per frame of this level
};

struct SampleLevels {
  // Pays for this record's block and its reduced levels when they were
  // built inside a budget; released after them (first member, last to go).
  std::optional<dsp::SynthesisReservation> reservation;
  std::vector<SampleLevel> reduced;  // level 1 first, factors increasing above 1
  SharedPreparedSample base;
  dsp::SincKernelSet kernels;
  SampleEdge edge = SampleEdge::Clamp;

  std::size_t level_count() const noexcept { return reduced.size(); }
  double factor(std::size_t level) const noexcept;

  // Audio thread; no alloc, no lock. One read of level k at a base-frame
  // position; `step` is a magnitude in base frames.
  static dsp::SincStereo read_level(const SampleLevels& levels, std::size_t k, double position,
                                    double step) noexcept;
  // Audio thread; no alloc, no lock. The blended read; only |step| counts.
  static dsp::SincStereo read(const SampleLevels& levels, double position, double step) noexcept;
  // Audio thread; no alloc, no lock. Lane i equals read(positions[i], steps[i]).
  static void read_x8(const SampleLevels& levels, const double* positions, const double* steps,
                      dsp::SincStereo* out) noexcept;
  static void read_x4(const SampleLevels& levels, const double* positions, const double* steps,
                      dsp::SincStereo* out) noexcept;
};

using SharedSampleLevels = std::shared_ptr<const SampleLevels>;

// How a sample asset's reduced levels are made. Level k (factor 2^k) is
// level k - 1 through a lowpass whose stopband starts at the coarser
// level's Nyquist frequency, every second frame kept: frame i of level k
// weighs the frames around frame 2i of level k - 1, so it stands at base
// frame 2^k i. Ends follow the edge rule (repeated end frames, or the
// sample's wrap). Levels are added while the previous one holds at least
// 2 x kMinLevelFrames frames, at most kMaxReducedLevels of them.
// `reduction` is the order in which each filtered frame's products are
// summed in binary64: tap by tap (ordered_f64) or as a balanced pairwise
// tree (balanced_f64); the sum is rounded once to binary32.
namespace sample_reduction {
inline constexpr std::size_t kHalfWidth = 31;  // 63 taps
inline constexpr double kCutoff = 0.21;        // cycles per frame of the finer level
inline constexpr std::size_t kMinLevelFrames = 64;
inline constexpr std::size_t kMaxReducedLevels = 16;

// The 63 taps, DC gain 1.
const std::array<double, 2 * kHalfWidth + 1>& taps() noexcept;
// Control thread; allocates. One level down from `finer`, on the widest
// path the host runs; every path gives the same bits.
std::vector<float> reduce(std::span<const float> finer, SampleEdge edge, SampleReduction reduction);
// The same on `path` (a path the host lacks is fatal).
std::vector<float> reduce(std::span<const float> finer, SampleEdge edge, SampleReduction reduction, SimdLevel path);
// Control thread; allocates. The levels of `base` read with `kernels`; a
// given reservation (exactly `levels_storage` of the base's frames) is kept
// in the record.
SharedSampleLevels prepare(SharedPreparedSample base, SampleEdge edge, SampleReduction reduction,
                           const dsp::SincKernelSet& kernels,
                           std::optional<dsp::SynthesisReservation> reservation = std::nullopt);
// What `prepare` allocates for a base of that many frames: the shared
// record and its reduced levels (the base is the sample's own).
dsp::StorageSize levels_storage(std::uint64_t frames) noexcept;
}  // namespace sample_reduction

}  // namespace corvina::synth
