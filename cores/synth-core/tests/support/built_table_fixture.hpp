#pragma once
// Wavetables built by the geometry builder from their harmonics (one level),
// bound to the internal rate, with their binary128 waveform.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/wave_table_fixture.hpp"
#include "synth/wavetable/reconstruction/mixture/geometry_builder.hpp"

namespace corvina::synth::testfix {

using Frame = std::vector<HarmonicCoefficients>;  // harmonic 1 first

inline Frame sine_frame() { return {{0.0, -0.5}}; }
inline Frame saw_frame(int n) {
  Frame f;
  for (int k = 1; k <= n; ++k) f.push_back({0.0, static_cast<double>((k % 2 ? -1.0 : 1.0) / (qpi() * k))});
  return f;
}

struct BuiltTable {
  const char* name;
  std::vector<Frame> frames;
  std::shared_ptr<const MixtureGeometry> geometry;
  RateBoundGeometry bound;

  BuiltTable(const char* n, std::vector<Frame> f, std::uint64_t harmonics) : name(n), frames(std::move(f)) {
    SpectralLevel level{{}, harmonics};
    for (const Frame& h : frames) level.frames.push_back({h});
    const std::vector<SpectralLevel> levels{level};
    auto g = build_mixture_geometry(levels);
    EXPECT_TRUE(g) << n;
    geometry = *g;
    auto b = MixtureGeometry::bind_rate({geometry, kRate, 1, sizeof(RateBinding)}, {});
    EXPECT_TRUE(b) << n;
    bound = std::move(*b);
  }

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
