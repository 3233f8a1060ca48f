#pragma once
// Wavetables as a patch gets them: one level of frames given by their
// harmonics (entry k - 1 holds harmonic k; f = sum of 2 Re((c + i s)
// e^(2 pi i k phase))), built by the geometry builder and bound at a node's
// internal rate (32 x 48 kHz unless given). Shared by the moment bench and
// the render digests, so that the digests cover what the bench times.
// With the spectral-sum route the built cells are dropped from the frame
// entries: the carrier's reader declines and a steady sample takes the
// spectral sum, while everything else the certified paths read is the
// builder's. Needs no test framework (the bench includes it), only
// libquadmath for the saw's coefficients.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "support/quad_gauss.hpp"
#include "synth/phase_reconstruction/geometry/mixture_geometry.hpp"
#include "synth/wavetable/reconstruction/mixture/geometry_builder.hpp"

namespace corvina::synth::testfix {

using Frame = std::vector<HarmonicCoefficients>;  // harmonic 1 first

inline constexpr double kInternalRate = 48000.0 * 32.0;

enum class TableRoute : std::uint8_t { Cells, SpectralSum };

struct HarmonicTable {
  std::vector<Frame> frames;
  std::shared_ptr<MixtureGeometry> geometry;  // the builder's, copied so that a test may edit it
  RateBoundGeometry bound;

  HarmonicTable(std::vector<Frame> f, std::uint64_t harmonics, TableRoute route = TableRoute::Cells,
                double rate = kInternalRate)
      : frames(std::move(f)) {
    SpectralLevel level{{}, harmonics};
    for (const Frame& h : frames) level.frames.push_back({h});
    const std::vector<SpectralLevel> levels{level};
    auto built = build_mixture_geometry(levels);
    if (!built) stop(text(built.error()).data());
    geometry = std::make_shared<MixtureGeometry>(**built);  // shares the builder's store
    if (route == TableRoute::SpectralSum)
      for (auto& row : geometry->frame_store)
        for (MixtureFrameEntry& entry : row) entry = {};
    const std::uint64_t count = geometry->levels.size();
    auto b = MixtureGeometry::bind_rate({geometry, rate, count, count * sizeof(RateBinding)}, {});
    if (!b) stop("the built geometry did not bind");
    bound = std::move(*b);
  }

 private:
  [[noreturn]] static void stop(const char* why) {
    std::fprintf(stderr, "harmonic table fixture: %s\n", why);
    std::abort();
  }
};

inline Frame sine_frame() { return {{0.0, -0.5}}; }

// sin-series saw: sum of (2/pi)(-1)^(k+1) sin(2 pi k phase)/k, each
// coefficient correctly rounded.
inline Frame saw_frame(int n) {
  Frame f;
  for (int k = 1; k <= n; ++k) f.push_back({0.0, static_cast<double>((k % 2 ? -1.0 : 1.0) / (qpi() * k))});
  return f;
}

}  // namespace corvina::synth::testfix
