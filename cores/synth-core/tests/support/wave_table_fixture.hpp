#pragma once
// Hand-built one-level wavetable geometries bound at 32 x 48 kHz: frames given
// by their harmonics (f = sum of 2 Re((c + i s) e^(2 pi i k phase))), bounds
// from the coefficient magnitudes, and the mixed waveform in binary128.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <memory>
#include <vector>

#include "support/quad_gauss.hpp"
#include "synth/phase_reconstruction/geometry/mixture_geometry.hpp"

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

inline Harmonics square_ish() { return {{0.1, 0.0}, {0.25, 0.0}, {0.0, 0.0}, {0.0, 0.1}}; }

inline double magnitude_sum(const Harmonics& h) {
  double s = 0.0;
  for (const auto& c : h) s += 2.0 * (std::fabs(c.cosine) + std::fabs(c.sine));
  return s * (1.0 + 1e-12);
}

struct WaveTable {
  std::vector<Harmonics> frames;
  std::shared_ptr<MixtureGeometry> geometry;
  RateBoundGeometry bound;

  explicit WaveTable(std::vector<Harmonics> f, std::uint64_t harmonics = 64) : frames(std::move(f)) {
    geometry = std::make_shared<MixtureGeometry>();
    MixtureLevel level;
    level.frame_count = frames.size();
    level.harmonics = harmonics;
    double scale = 0.0;
    for (const Harmonics& h : frames) {
      FrameRecord r;
      r.harmonics = std::span<const HarmonicCoefficients>(h.data(), h.size());
      r.bounds[0] = magnitude_sum(h);
      for (std::size_t k = 1; k < 24; ++k) r.bounds[k] = r.bounds[0];
      r.scale = r.bounds[0];
      scale = std::max(scale, r.bounds[0]);
      level.frames.push_back(r);
    }
    geometry->levels.push_back(level);
    geometry->step_bounds.push_back(0.0);
    geometry->frame_store.emplace_back(frames.size(), MixtureFrameEntry{});
    geometry->carrier_scale = scale;
    geometry->phase_slope_bound = 2.0 * M_PI * 64.0 * scale;
    geometry->frame_step_bound = scale;
    geometry->base_bound = 0.0;
    auto b = MixtureGeometry::bind_rate({geometry, kRate, 1, sizeof(RateBinding)}, {});
    EXPECT_TRUE(b);
    bound = std::move(*b);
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
