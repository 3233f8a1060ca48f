#pragma once
// Wavetables built by the geometry builder from their harmonics (one level),
// bound to the internal rate, with their binary128 waveform.
#include <algorithm>
#include <vector>

#include "support/harmonic_table_fixture.hpp"
#include "support/wave_table_fixture.hpp"

namespace corvina::synth::testfix {

struct BuiltTable : HarmonicTable {
  const char* name;

  BuiltTable(const char* n, std::vector<Frame> f, std::uint64_t harmonics, TableRoute route = TableRoute::Cells)
      : HarmonicTable(std::move(f), harmonics, route), name(n) {}

  // The harmonic waveform, crossfaded linearly between neighbouring frames.
  Quad value(Quad phase, Quad position) const {
    const std::size_t n = frames.size();
    auto wave = [&](const Frame& h) {
      Quad s = 0;
      for (std::size_t k = 0; k < h.size(); ++k) {
        const Quad a = 2 * qpi() * static_cast<Quad>(k + 1) * phase;
        s += 2 * (h[k].cosine * cosq(a) - h[k].sine * sinq(a));
      }
      return s;
    };
    if (n == 1) return wave(frames[0]);
    const Quad t = position * (n - 1);
    const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(t), n - 2);
    return (1 - (t - k)) * wave(frames[k]) + (t - k) * wave(frames[k + 1]);
  }
};

}  // namespace corvina::synth::testfix
