#pragma once
// Certified ranges of a wavetable's value over a box of conditions (phase
// and table-position intervals, a frequency interval at an internal rate):
// per mip level the hull over the frames the position meets, interpolated
// between neighbouring frames, crossfaded with the next level as the level
// selection does, and the hull over every level the frequency can select.
// Exact zeros are structural. Read-only shared structures; audio thread; no
// alloc, no lock.
#include <cstdint>
#include <optional>
#include <span>

#include "dsp/interval/interval.hpp"
#include "dsp/periodic/frames/grid.hpp"

namespace corvina::synth {

struct EnclosureLevel {
  dsp::FrameGrid grid;
  std::uint64_t frame_count = 0;
  std::uint64_t harmonics = 0;
};

struct EnclosureSource {
  std::span<const EnclosureLevel> levels;                 // level 0 first
  std::span<const std::span<const dsp::Interval>> fallbacks;  // per level, one range per frame

  static std::optional<dsp::Interval> level_range(const EnclosureSource& source, double p0, double p1, double q0,
                                                  double q1, std::uint64_t level) noexcept;
  static std::optional<dsp::Interval> mixture_range(const EnclosureSource& source, dsp::Interval phase,
                                                    dsp::Interval position, dsp::Interval frequency,
                                                    double rate) noexcept;
};

}  // namespace corvina::synth
