#pragma once
// A one-level table of frames given by harmonics (f = sum of 2 Re((c + i s)
// e^(2 pi i k phase)), harmonic 0 first), bound at 32 x 48 kHz as the
// geometry builder would hand it over, but with no cells: every sample goes
// through the spectral sum. Shared by the moment bench and the render
// digests, so that the digests cover what the bench times.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "dsp/periodic/cell_polynomial.hpp"
#include "synth/phase_reconstruction/geometry/mixture_geometry.hpp"

namespace corvina::synth::testfix {

struct HarmonicTable {
  std::vector<std::vector<HarmonicCoefficients>> frames;
  RateBoundGeometry bound;

  // With cells, one frame of them whose values lie within [-1, 1] and change
  // by at most 2 per turn, read by the cell reader instead.
  explicit HarmonicTable(std::vector<std::vector<HarmonicCoefficients>> f,
                         const std::vector<dsp::CellPolynomial>* cells = nullptr)
      : frames(std::move(f)) {
    auto g = std::make_shared<MixtureGeometry>();
    MixtureLevel level;
    level.frame_count = frames.size();
    level.harmonics = 64;
    for (const auto& h : frames) {
      double m = 0.0;
      for (const auto& c : h) m += 2.0 * (std::fabs(c.cosine) + std::fabs(c.sine));
      FrameRecord r;
      r.harmonics = {h.data(), h.size()};
      r.bounds.fill(m * (1.0 + 1e-12));
      r.scale = r.bounds[0];
      g->carrier_scale = std::max(g->carrier_scale, r.bounds[0]);
      level.frames.push_back(r);
    }
    g->levels.push_back(level);
    g->step_bounds.push_back(0.0);
    g->frame_store.emplace_back(frames.size(), MixtureFrameEntry{});
    g->phase_slope_bound = 2.0 * M_PI * 64.0 * g->carrier_scale;
    g->frame_step_bound = g->carrier_scale;
    if (cells != nullptr) {
      g->frame_store[0][0] = {cells->data(), cells->size(), nullptr};
      g->levels[0].frames[0].bounds.fill(1.0);
      g->levels[0].frames[0].scale = 1.0;
      g->carrier_scale = 1.0;
      g->phase_slope_bound = 2.0;
    }
    auto b = MixtureGeometry::bind_rate({g, 48000.0 * 32.0, 1, sizeof(RateBinding)}, {});
    if (!b) std::abort();
    bound = std::move(*b);
  }
};

}  // namespace corvina::synth::testfix
