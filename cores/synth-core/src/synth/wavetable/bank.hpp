#pragma once
// A wavetable at several band-limited levels, from the most harmonics (low
// notes) to the fewest, and its point reads: Catmull-Rom along the phase,
// linear between neighbouring frames, and a linear crossfade towards the
// next narrower level as the frequency nears a level's limit. The bank is
// built on the control side and only read on the audio thread (no alloc, no
// lock, at most 16 sample reads per call).
#include <cstdint>
#include <span>
#include <vector>

namespace corvina::synth {

struct WavetableLevel {
  // Each frame holds one period; its length is a power of two (not 0).
  // The frames stand for table positions 0 to 1, evenly spaced.
  std::vector<std::vector<float>> frames;
  std::uint64_t harmonics = 0;  // the highest harmonic the level holds
};

struct WavetableBank {
  std::vector<WavetableLevel> levels;  // never empty

  // An empty level or frame is fatal.
  static float read_interpolated(std::span<const std::vector<float>> frames, double phase, float position) noexcept;
  // An empty bank is fatal; NaN inputs give NaN.
  static float read_band_limited(const WavetableBank& bank, double phase, float position, float frequency,
                                 float rate) noexcept;
};

}  // namespace corvina::synth
