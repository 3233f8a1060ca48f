#pragma once
// Frames of a periodic waveform (one cycle cut into n polynomial cells) and
// the hull of a frame over a phase interval, in cycles, that spans at most
// two neighbouring cycles and four cells per cycle.
// any thread; no alloc, no lock (read-only shared data).
#include <cstdint>
#include <optional>
#include <span>

#include "dsp/periodic/cell_polynomial.hpp"

namespace corvina::dsp {

struct WaveFrame {
  std::span<const CellPolynomial> cells;  // cell k covers [k/n, (k+1)/n]
};

struct FrameGrid {
  std::span<const WaveFrame> frames;

  // The frame's hull over [x0, x1], or the fallback; a frame index beyond
  // the grid is fatal.
  static Interval enclose(const FrameGrid& grid, std::uint64_t frame, double x0, double x1,
                          Interval fallback) noexcept;
};

struct FrameHull {
  static std::optional<Interval> enclose(const WaveFrame& frame, double x0, double x1) noexcept;
  static std::optional<Interval> enclose_in_cycle(const WaveFrame& frame, double x0, double x1, double base) noexcept;
};

// A count word and 31 slots of three words; a reset zeroes the count and
// the first word of every slot.
struct TaylorRing {
  std::uint64_t count = 0;
  std::uint64_t slots[31][3] = {};

  static void clear(TaylorRing& ring) noexcept;
};

}  // namespace corvina::dsp
