#pragma once
// Level-blended stereo reads of a prepared sample: the base sample (level 0)
// and reduced copies of it (levels 1..n, each spanning `factor` base frames
// per frame) read through the windowed-sinc readers. A read picks the level
// at which the per-level step lies near [1, 2) and fades towards the next
// coarser level as the step grows, so fast playback stays band-limited.
// Immutable once built and shared by every voice through a counted handle;
// reads are audio thread; no alloc, no lock.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dsp/sample_sinc/reader.hpp"
#include "synth/modular/patch/precision.hpp"
#include "synth/sample/prepared_sample.hpp"

namespace corvina::synth {

struct SampleLevel {
  std::vector<float> left;
  std::vector<float> right;
  double factor = 2.0;  // base frames per frame of this level
};

struct SampleLevels {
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

}  // namespace corvina::synth
