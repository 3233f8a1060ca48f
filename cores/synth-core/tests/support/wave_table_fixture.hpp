#pragma once
// One-level wavetables bound at 32 x 48 kHz, built by the geometry builder
// from frames given by their harmonics (f = sum of 2 Re((c + i s)
// e^(2 pi i k phase)), harmonic 0 first), and the mixed waveform in binary128.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <memory>
#include <vector>

#include "support/harmonic_table_fixture.hpp"
#include "support/quad_gauss.hpp"

namespace corvina::synth::testfix {

inline constexpr double kSampleRate = 48000.0;
inline constexpr double kRate = kSampleRate * 32.0;

// Three significant digits, for recorded test properties.
inline std::string short_figure(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", x);
  return text;
}

inline bool contains(Interval v, Quad q) { return static_cast<Quad>(v.lo) <= q && q <= static_cast<Quad>(v.hi); }

using Harmonics = std::vector<HarmonicCoefficients>;

inline Harmonics sine_wave() { return {{0.0, 0.0}, {0.0, -0.5}}; }

// sin-series saw: Σ (2/π)(-1)^(k+1) sin(2πkφ)/k.
inline Harmonics saw_wave(int n) {
  Harmonics h(n + 1);
  for (int k = 1; k <= n; ++k) h[k] = {0.0, -((k % 2 == 1) ? 1.0 : -1.0) / (M_PI * k)};
  return h;
}

// A constant term is no part of a table (the geometry holds none).
inline Harmonics square_ish() { return {{0.0, 0.0}, {0.25, 0.0}, {0.0, 0.0}, {0.0, 0.1}}; }

// Frames by their harmonics, harmonic 0 first (zero), built by the geometry
// builder as one level of `harmonics` (see HarmonicTable).
struct WaveTable {
  std::vector<Harmonics> frames;
  std::shared_ptr<MixtureGeometry> geometry;
  RateBoundGeometry bound;

  explicit WaveTable(std::vector<Harmonics> f, std::uint64_t harmonics = 64, TableRoute route = TableRoute::Cells)
      : frames(std::move(f)) {
    std::vector<Frame> spectral;
    for (const Harmonics& h : frames) {
      EXPECT_TRUE(h.empty() || (h[0].cosine == 0.0 && h[0].sine == 0.0)) << "a table has no constant term";
      spectral.emplace_back(h.empty() ? h.begin() : h.begin() + 1, h.end());
    }
    HarmonicTable built(std::move(spectral), harmonics, route, kRate);
    geometry = std::move(built.geometry);
    bound = std::move(built.bound);
  }

  // The mixed waveform in binary128 at a position between frames.
  Quad value(Quad phase, double position, double amplitude) const {
    const std::size_t n = frames.size();
    std::vector<Quad> w(n, 0);
    if (n == 1) {
      w[0] = 1;
    } else {
      const Quad t = static_cast<Quad>(position) * (n - 1);
      const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(t), n - 2);
      w[k] = 1 - (t - k);
      w[k + 1] = t - k;
    }
    Quad sum = 0;
    for (std::size_t f = 0; f < n; ++f) {
      if (w[f] == 0) continue;
      for (std::size_t k = 0; k < frames[f].size(); ++k) {
        const Quad a = 2 * qpi() * k * phase;
        sum += w[f] * 2 * (frames[f][k].cosine * cosq(a) - frames[f][k].sine * sinq(a));
      }
    }
    return amplitude * sum;
  }
};

}  // namespace corvina::synth::testfix
